// The project drive at rest: one recursive watch root of many small images,
// every one already shipped (its state file says so), scanned by the real
// reconciler task on the real clock and the real sleeper. Prints, beside
// their goals:
//   - CPU (user + system, all threads) per scan and per idle minute
//     (goal: at most 20 ms per idle minute with 10,000 files);
//   - wake-ups between scans, thread by thread (goal: none beyond the task's
//     own timer, i.e. no polling).
// A missed goal never fails the run.
//
//   vesk_bench_drive_idle [--dir DIR] [--files 10000] [--dirs 100] [--minutes 10] [--interval-s 60]
//                         [--inotify on|off]
//
// `--inotify off` runs the scan alone: every scan walks the whole tree.
// `--interval-s` shortens the wait between scans (the task's 60 s) so that
// a short run still sees several scans; CPU per idle minute is then counted
// as one scan plus the idle rate for the rest of a 60 s minute.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/digest/digest.h"
#include "base/log/subscriber.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "bench/args.h"
#include "client-core/http/http_client.h"
#include "client-core/project-drive/capture.h"
#include "client-core/project-drive/journal.h"
#include "client-core/project-drive/reconciler_task.h"
#include "client-core/project-drive/uploader.h"
#include "client-core/session/state.h"
#include "json/core/reader.h"
#include "platform/fs/held_folder.h"

namespace vesk::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kCpuGoalMsPerMinute = 20.0;

struct Options {
  fs::path dir = fs::temp_directory_path();
  std::uint64_t files = 10000;
  std::uint64_t dirs = 100;
  std::uint64_t minutes = 10;
  std::uint64_t interval_s = 60;
  bool inotify = true;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "vesk_bench_drive_idle: %s\n", why);
  std::fprintf(stderr,
               "usage: vesk_bench_drive_idle [--dir DIR] [--files N] [--dirs N] [--minutes N] [--interval-s N]"
               " [--inotify on|off]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage("missing value");
    const std::string value = argv[++i];
    if (flag == "--dir") {
      o.dir = value;
      continue;
    }
    if (flag == "--inotify") {
      if (value != "on" && value != "off") usage("--inotify takes on or off");
      o.inotify = value == "on";
      continue;
    }
    const auto n = number(value);
    if (!n || *n == 0) usage("values are positive whole numbers");
    if (flag == "--files") {
      o.files = *n;
    } else if (flag == "--dirs") {
      o.dirs = *n;
    } else if (flag == "--minutes") {
      o.minutes = *n;
    } else if (flag == "--interval-s") {
      o.interval_s = *n;
    } else {
      usage("unknown option");
    }
  }
  return o;
}

// CPU and context switches of the whole process (every thread).
struct Usage {
  std::chrono::steady_clock::time_point at;
  double cpu_ms = 0;
  std::map<long, long> switches_by_thread;  // thread id -> voluntary context switches
};

double ms_of(const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; }

std::map<long, long> thread_switches() {
  std::map<long, long> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream status(entry.path() / "status");
    long total = 0;
    for (std::string line; std::getline(status, line);) {
      // A thread that blocks and is woken again switches voluntarily; being
      // preempted by other work on the machine is no wake-up.
      if (line.starts_with("voluntary_ctxt_switches:")) {
        total += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
    out[std::atol(entry.path().filename().c_str())] = total;
  }
  return out;
}

// `threads_first`: read the per-thread counts before the process's figures
// (at the end of a measured window), else after them (at its start), so the
// reading itself stays outside the window.
Usage usage_now(bool threads_first) {
  Usage u;
  if (threads_first) u.switches_by_thread = thread_switches();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  u.at = std::chrono::steady_clock::now();
  u.cpu_ms = ms_of(ru.ru_utime) + ms_of(ru.ru_stime);
  if (!threads_first) u.switches_by_thread = thread_switches();
  return u;
}

// The real sleeper, with a reading of the process's usage when each wait
// starts (a scan ended) and ends (the next scan starts).
class MeteredSleeper final : public runtime::Sleeper {
 public:
  const Clock& clock() const override { return system_clock(); }
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) override {
    scan_ends.push_back(usage_now(true));
    co_await runtime::real_sleeper().sleep_for(duration);
    scan_starts.push_back(usage_now(false));
  }
  std::vector<Usage> scan_ends;
  std::vector<Usage> scan_starts;
};

// The tree, and a state file that lists every file as shipped at its
// present size and time.
// The journal folder as the agent reaches it: the folder it lies in held.
platform::fs::HeldFolder held_journal(const fs::path& journal) {
  auto above = platform::fs::HeldFolder::open_by_name(journal.parent_path(), true);
  if (!above.ok()) usage("cannot open the folder of the journal");
  return above->below(journal.filename().string());
}

void make_tree(const fs::path& root, const fs::path& journal, const Options& o) {
  project_drive::WatchState state;
  for (std::uint64_t i = 0; i < o.files; ++i) {
    char folder[32];
    char name[32];
    std::snprintf(folder, sizeof folder, "d%04llu", static_cast<unsigned long long>(i % o.dirs));
    std::snprintf(name, sizeof name, "img%06llu.jpg", static_cast<unsigned long long>(i));
    fs::create_directories(root / folder);
    const fs::path path = root / folder / name;
    const std::string bytes = "jpeg-" + std::to_string(i);
    std::ofstream(path, std::ios::binary) << bytes;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) usage("cannot write the tree");
    project_drive::record_shipped(state, std::string(folder) + "/" + name, sha256_hex(bytes),
                                  static_cast<std::uint64_t>(st.st_size), project_drive::mtime_ms(st.st_mtim),
                                  system_clock());
  }
  const std::string text = project_drive::serialize_watch_state(state);
  if (!project_drive::store_watch_state(held_journal(journal), project_drive::state_file_id("bench", "photos"), text)
           .ok()) {
    usage("cannot write the state file");
  }
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
  using namespace vesk;
  using namespace vesk::bench;
  const Options o = parse(argc, argv);
  log::SubscriberOptions log_options;
  log_options.filter = *log::Filter::parse("warn");
  (void)log::install(log_options);

  const fs::path base = o.dir / ("vesk-drive-idle-" + std::to_string(::getpid()));
  const fs::path root = base / "photos";
  const fs::path journal = base / "journal";
  fs::remove_all(base);
  make_tree(root, journal, o);

  records::DesiredModule carrier;
  carrier.module_id = "vesk.file-watch";
  carrier.project_id = "bench";
  carrier.module_config = *json::parse(R"({"roots":[{"rootId":"photos","path":")" + root.string() +
                                       R"(","permissions":["watch"],"recursive":true}]})");
  session::DevicePolicyState modules;
  modules.admitted_modules = {carrier};
  modules.set_revision = 1;
  auto live = std::make_shared<session::SharedDevicePolicyState>(std::move(modules));

  // Nothing is uploaded: the uploader only has to exist.
  auto client = project_drive::new_uploader_http_client("0.0.0");
  if (!client.ok()) usage("cannot build the HTTP client");
  auto uploader = project_drive::new_uploader("bench-device", "http://127.0.0.1:9", "http://127.0.0.1:9",
                                              std::move(client).value(), session::make_gateway_session("bench-device"),
                                              system_clock());

  project_drive::ProjectDriveReconciler reconciler =
      project_drive::set_journal_dir(project_drive::new_reconciler(), held_journal(journal));
  reconciler.scan_interval = std::chrono::seconds(o.interval_s);

  boost::asio::io_context io;
  runtime::BlockingPool pool(4);
  MeteredSleeper sleeper;
  const Usage start = usage_now(false);
  boost::asio::co_spawn(io, project_drive::run(std::move(reconciler), {live, uploader, pool, sleeper, o.inotify}),
                        [](std::exception_ptr) {});
  // One timer ends the run (io_context::run_for would wake every second).
  boost::asio::steady_timer end(io, std::chrono::minutes(o.minutes) + 200ms);
  end.async_wait([&io](const boost::system::error_code&) { io.stop(); });
  std::printf("project drive at rest, inotify %s: %llu shipped images in %llu folders of one recursive root, "
              "%llu min, scans every %llu s\n",
              o.inotify ? "on" : "off", static_cast<unsigned long long>(o.files),
              static_cast<unsigned long long>(o.dirs), static_cast<unsigned long long>(o.minutes),
              static_cast<unsigned long long>(o.interval_s));
  std::fflush(stdout);
  io.run();
  pool.stop();
  pool.join();

  // Scan k runs from scan_starts[k-1] to scan_ends[k] (the first from the
  // start; it reads the state file and is reported apart); wait k from
  // scan_ends[k] to scan_starts[k]. A cycle is one scan and the wait after it.
  const auto& ends = sleeper.scan_ends;
  const auto& starts = sleeper.scan_starts;
  if (ends.size() < 3 || starts.size() < 2) usage("too short: fewer than three scans");
  const long main_tid = ::getpid();
  auto others = [main_tid](const Usage& from, const Usage& to) {
    long n = 0;
    for (const auto& [tid, count] : to.switches_by_thread) {
      if (tid == main_tid) continue;
      const auto it = from.switches_by_thread.find(tid);
      n += count - (it == from.switches_by_thread.end() ? 0 : it->second);
    }
    return n;
  };
  auto executor = [main_tid](const Usage& from, const Usage& to) {
    const auto a = from.switches_by_thread.find(main_tid);
    const auto b = to.switches_by_thread.find(main_tid);
    return (b == to.switches_by_thread.end() ? 0 : b->second) - (a == from.switches_by_thread.end() ? 0 : a->second);
  };
  std::vector<double> scan_cpu, wait_cpu, cycle_cpu;
  long total_wait_executor = 0, total_wait_others = 0;
  double waited_s = 0;
  // Cycles after the first scan: scan k (k >= 1) and the wait after it.
  for (std::size_t k = 1; k < ends.size() && k < starts.size(); ++k) {
    scan_cpu.push_back(ends[k].cpu_ms - starts[k - 1].cpu_ms);
    wait_cpu.push_back(starts[k].cpu_ms - ends[k].cpu_ms);
    cycle_cpu.push_back(starts[k].cpu_ms - starts[k - 1].cpu_ms);
    total_wait_executor += executor(ends[k], starts[k]);
    total_wait_others += others(ends[k], starts[k]);
    waited_s += std::chrono::duration<double>(starts[k].at - ends[k].at).count();
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto maximum = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  const std::size_t cycles = cycle_cpu.size();
  // At the task's 60 s there is one cycle per minute.
  const double per_minute = median(cycle_cpu);
  const double whole_run_per_minute =
      (starts[cycles].cpu_ms - starts[0].cpu_ms) /
      std::chrono::duration<double>(starts[cycles].at - starts[0].at).count() * 60.0;

  std::printf("  first scan (reads the state file, walks the tree): %.1f ms CPU\n", ends[0].cpu_ms - start.cpu_ms);
  std::printf("  %zu later cycles (scan + wait), CPU median / max:\n", cycles);
  std::printf("    scan %.2f / %.2f ms, wait %.2f / %.2f ms, cycle %.2f / %.2f ms\n", median(scan_cpu),
              maximum(scan_cpu), median(wait_cpu), maximum(wait_cpu), median(cycle_cpu), maximum(cycle_cpu));
  std::printf("  CPU per idle minute (one cycle per minute at the task's 60 s): %.2f ms  (goal <= %.0f ms: %s)\n",
              per_minute, kCpuGoalMsPerMinute, per_minute <= kCpuGoalMsPerMinute ? "met" : "MISSED");
  if (o.interval_s == 60) std::printf("    whole run: %.2f ms per minute\n", whole_run_per_minute);
  std::printf("  wake-ups during %zu waits (%.0f s): task's executor %ld (its timer: %zu), other threads %ld\n",
              cycles, waited_s, total_wait_executor, cycles, total_wait_others);
  std::printf("    (blocking-pool threads end after 10 s idle; one that ended during a wait is not counted)\n");
  const long beyond = total_wait_executor - static_cast<long>(cycles);
  std::printf("  executor wake-ups beyond the task's timer: %ld  (goal 0: %s)\n", beyond,
              beyond <= 0 ? "met" : "MISSED");
  fs::remove_all(base);
  return 0;
}
