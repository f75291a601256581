// A module that floods its standard output, beside the agent's session for
// it: the CPU each spends, as a share of one core, and the lines the agent
// logs, over a run that crosses budget windows. Three messages, each in two
// floods: a `log` message ({"type":"log","level":"info","message":"x"}),
// an event proposal of a kind the module is granted (into an outbox that
// nothing delivers, so it fills up and evicts), and a health report
// ({"type":"health","healthy":true,"detail":"ok"}); each as fast as the
// pipe takes it, and 10,000 messages a second. Then floods of big lines,
// as fast as the pipe takes them: a `log` message of 200 KB, a health
// report with a detail of 200 KB, and event proposals with a payload just
// under the admission's bound while the outbox's delivery runs against an
// event route that refuses every connection (a gateway outage); for these
// the agent's peak memory (the bench's own, reset before each flood) and
// the bytes the agent logs a second too. Goal: the agent at most 2% of a
// core (big lines: a few percent, paced by the session's byte budget) and
// at most some tens of MiB whatever the module writes. A missed goal never
// fails the run.
//
// Then the floods that cost the agent more than their bytes say, each over
// a minute (cost_floods.h): lines dense with zeros, ten modules proposing
// payloads of zeros while the event route is down, one module flooding its
// log, its keys and its error stream against a gateway that settles its
// events at once, and a coding tool that writes without end; each prints
// the agent's CPU and the log bytes a second beside the goals (a few
// percent of a core, a few tens of KiB of log a second a module).
//
//   vesk_bench_module_log_flood [--seconds 25] [--cost-seconds 60] [--cost-only]
//                               [--cost-floods dense,outage,keys,tool]
//
// The agent's side is this process, which runs nothing but the module's
// session (on its own runtime, on the real clock); its log lines go to a
// sink that only counts them. The module's is read from /proc. The paced
// module is this program again, started with --write-per-second N --message M.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/subscriber.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "base/runtime/wake.h"
#include "base/time/clock.h"
#include "bench/agent/proc_usage.h"
#include "bench/args.h"
#include "bench/module_log_flood/cost_floods.h"
#include "bench/module_log_flood/supervised.h"
#include "bench/module_log_flood/counting_sink.h"
#include "bench/module_log_flood/peak_memory.h"
#include "client-core/module-supervisor/in_flight.h"
#include "client-core/module-supervisor/line_protocol.h"
#include "client-core/module-supervisor/message_budget.h"
#include "client-core/module-supervisor/session.h"
#include "client-core/module-supervisor/supervisor.h"
#include "client-core/outbox/delivery.h"
#include "client-core/outbox/event_outbox.h"
#include "client-core/transport/transport.h"
#include "platform/process/async_child.h"

namespace vesk::bench {
namespace {

constexpr double kGoalShare = 0.02;

struct Message {
  const char* name;
  std::string_view line;
};
constexpr Message kMessages[] = {
    {"log", R"({"type":"log","level":"info","message":"x"})"},
    {"event_proposal",
     R"({"type":"event_proposal","event_kind":"vesk:bench.tick","payload":{"n":1},"idempotency_key":"k",)"
     R"("captured_at_unix_ms":1})"},
    {"health", R"({"type":"health","healthy":true,"detail":"ok"})"},
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "vesk_bench_module_log_flood: %s\nusage: vesk_bench_module_log_flood [--seconds N] [--cost-seconds N] "
               "[--cost-only] [--cost-floods dense,outage,keys,tool]\n",
               why);
  std::exit(2);
}

constexpr std::size_t kBigLineBytes = 200 * 1000;

// One line of the big-line module: a message of about 200 KB, or an event
// proposal whose payload is just under the admission's bound.
std::string big_line(std::string_view kind) {
  if (kind == "log") {
    return R"({"type":"log","level":"info","message":")" + std::string(kBigLineBytes, 'x') + R"("})";
  }
  if (kind == "health") {
    return R"({"type":"health","healthy":false,"detail":")" + std::string(kBigLineBytes, 'd') + R"("})";
  }
  // An array of numbers, as the outage's attack sent, kept under the bound.
  std::string payload = "[";
  while (payload.size() + 12 < outbox::kMaxPayloadBytes) payload += "123456789,";
  payload += "1]";
  return R"({"type":"event_proposal","event_kind":"vesk:bench.tick","payload":)" + payload +
         R"(,"idempotency_key":"k","captured_at_unix_ms":1})";
}

// The module of big lines: writes `line` as fast as the pipe takes it,
// until the pipe breaks.
int write_big_lines(const std::string& kind) {
  ::signal(SIGPIPE, SIG_DFL);
  const std::string line = big_line(kind) + "\n";
  while (true) {
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
      if (n <= 0) return 0;
      done += static_cast<std::size_t>(n);
    }
  }
}

// The paced module: `per_second` copies of `message` a second on standard
// output, in a batch every 10 ms, until the pipe breaks.
int write_paced(std::uint64_t per_second, const std::string& message) {
  ::signal(SIGPIPE, SIG_DFL);
  const std::uint64_t per_batch = per_second / 100 == 0 ? 1 : per_second / 100;
  std::string batch;
  for (std::uint64_t i = 0; i < per_batch; ++i) {
    batch += message;
    batch += '\n';
  }
  auto next = std::chrono::steady_clock::now();
  while (true) {
    for (std::size_t done = 0; done < batch.size();) {
      const ssize_t n = ::write(STDOUT_FILENO, batch.data() + done, batch.size() - done);
      if (n <= 0) return 0;
      done += static_cast<std::size_t>(n);
    }
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}

struct Figures {
  double agent_share = 0;
  double module_share = 0;
  double lines_per_second = 0;
  double log_bytes_per_second = 0;
  std::uint64_t evicted = 0;
  std::uint64_t peak_rss_kb = 0;
  std::uint64_t outbox_held_bytes = 0;
};

// Runs the module `options` starts, with a session reading its output, for
// `seconds`; then kills it and lets the session see the end.
// With `deliver`, the outbox's delivery task runs too, against an event
// route that refuses every connection.
bool run(const platform::process::SpawnOptions& options, std::chrono::seconds seconds, CountingSink& sink,
         Figures& out, bool deliver = false) {
  namespace asio = boost::asio;
  asio::io_context io;
  runtime::BlockingPool pool(1);
  // An outbox as the agent has one; without delivery, proposals fill it.
  runtime::StopRequest stop_delivery;
  auto wired = supervised(io, pool, deliver, stop_delivery);
  if (!wired) return false;
  auto& [outbox, supervisor] = *wired;
  auto child = platform::process::AsyncChild::spawn(io.get_executor(), options);
  if (!child.ok()) {
    std::fprintf(stderr, "cannot start the flooding module: %s\n", child.error().message().c_str());
    return false;
  }
  const pid_t pid = child->pid();
  module_supervisor::OutputReader reader(child->take_stdout());
  const records::DesiredModule module = flood_module("bench.flood");
  auto shutdown = std::make_shared<runtime::WakeSignal>();
  auto in_flight = std::make_shared<module_supervisor::InFlightTable>();
  auto budget = std::make_shared<module_supervisor::LogBudget>(module.module_id, system_clock());
  asio::co_spawn(io,
                 module_supervisor::module_session_task(supervisor, std::move(*child), std::move(reader), module,
                                                        shutdown, in_flight, budget),
                 asio::detached);
  const auto module_before = read_usage(pid);
  const auto lines_before = sink.lines.load();
  const auto log_bytes_before = sink.bytes.load();
  reset_peak_rss();
  const auto cpu_before = process_cpu();
  const auto wall_before = std::chrono::steady_clock::now();
  io.run_for(seconds);
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  const auto cpu = process_cpu() - cpu_before;
  const auto lines = sink.lines.load() - lines_before;
  const auto log_bytes = sink.bytes.load() - log_bytes_before;
  out.peak_rss_kb = peak_rss_kb();
  out.outbox_held_bytes = outbox->held_bytes();
  const auto module_after = read_usage(pid);
  // The session sees the exit and ends; the delivery stops after its pass;
  // the runtime then runs out of work.
  ::kill(pid, SIGKILL);
  stop_delivery.request();
  io.restart();
  io.run_for(std::chrono::seconds(10));
  if (!module_before || !module_after) {
    std::fprintf(stderr, "cannot read the flooding module's CPU time\n");
    return false;
  }
  const double wall_ms = std::chrono::duration<double, std::milli>(wall).count();
  out.agent_share = std::chrono::duration<double, std::milli>(cpu).count() / wall_ms;
  out.module_share = (module_after->stat_cpu_ms - module_before->stat_cpu_ms) / wall_ms;
  out.lines_per_second = static_cast<double>(lines) * 1000 / wall_ms;
  out.log_bytes_per_second = static_cast<double>(log_bytes) * 1000 / wall_ms;
  out.evicted = outbox->evicted_total();
  return true;
}

int main_(int argc, char** argv) {
  if (int status = 0; run_cost_helper(argc, argv, status)) return status;
  std::chrono::seconds seconds(25);
  std::chrono::seconds cost_seconds(60);
  bool cost_only = false;
  std::vector<std::string> cost_floods;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--write-per-second" && i + 3 < argc && std::string(argv[i + 2]) == "--message") {
      const auto n = number(argv[i + 1]);
      if (!n || *n == 0) usage("--write-per-second takes a positive whole number");
      return write_paced(*n, argv[i + 3]);
    }
    if (arg == "--big-lines" && i + 1 < argc) return write_big_lines(argv[i + 1]);
    if (arg == "--seconds" && i + 1 < argc) {
      const auto n = number(argv[++i]);
      if (!n || *n == 0) usage("--seconds takes a positive whole number");
      seconds = std::chrono::seconds(*n);
    } else if (arg == "--cost-seconds" && i + 1 < argc) {
      const auto n = number(argv[++i]);
      if (!n || *n == 0) usage("--cost-seconds takes a positive whole number");
      cost_seconds = std::chrono::seconds(*n);
    } else if (arg == "--cost-only") {
      cost_only = true;
    } else if (arg == "--cost-floods" && i + 1 < argc) {
      // Names separated by commas: dense, outage, keys, tool.
      std::string names = argv[++i];
      for (std::size_t at = 0; at <= names.size();) {
        const std::size_t comma = std::min(names.find(',', at), names.size());
        const std::string name = names.substr(at, comma - at);
        if (std::find(std::begin(kCostFloods), std::end(kCostFloods), name) == std::end(kCostFloods)) {
          usage(("no cost flood " + name).c_str());
        }
        cost_floods.push_back(name);
        at = comma + 1;
      }
    } else {
      usage(("unknown argument " + arg).c_str());
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The agent's log lines are counted, not written: what a flood costs the
  // log is their number, and formatting them is part of the agent's work.
  auto sink = std::make_shared<CountingSink>();
  log::SubscriberOptions counted;
  counted.color = false;
  (void)log::install(counted, sink);

  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "cannot find this program's own path: %s\n", error.message().c_str());
    return 1;
  }

  bool all_ran = true;
  if (cost_only) return run_cost_floods(self, cost_seconds, *sink, cost_floods) ? 0 : 1;

  std::printf("module floods: a module writing one message on its standard output, %lld s per flood; message "
              "budget %zu burst, one per %lld ms; log budget %zu KiB per %lld s; outbox %zu events\n",
              static_cast<long long>(seconds.count()), module_supervisor::kMessageBurst,
              static_cast<long long>(module_supervisor::kMessageInterval.count()), module_supervisor::kLogBudgetBytes >> 10,
              static_cast<long long>(module_supervisor::kLogBudgetWindow.count()), outbox::kCapacity);
  platform::process::SpawnOptions base(platform::process::StartKind::Attended);
  base.stdin_mode = platform::process::Stdio::Null;
  base.stdout_mode = platform::process::Stdio::Pipe;
  base.stderr_mode = platform::process::Stdio::Null;
  for (const Message& message : kMessages) {
    std::printf("  %s: %s\n", message.name, std::string(message.line).c_str());
    struct Flood {
      const char* name;
      platform::process::SpawnOptions options;
    };
    Flood floods[] = {{"full speed", base}, {"10,000/s", base}};
    floods[0].options.program = "/usr/bin/yes";
    floods[0].options.args = {std::string(message.line)};
    floods[1].options.program = self.string();
    floods[1].options.args = {"--write-per-second", "10000", "--message", std::string(message.line)};
    for (const Flood& flood : floods) {
      Figures f;
      if (!run(flood.options, seconds, *sink, f)) {
        all_ran = false;
        continue;
      }
      std::printf("    %-10s  agent %6.2f%% of a core (goal <= %.0f%%: %s)  module %6.2f%%  log %.1f lines/s",
                  flood.name, f.agent_share * 100, kGoalShare * 100, f.agent_share <= kGoalShare ? "met" : "MISSED",
                  f.module_share * 100, f.lines_per_second);
      if (f.evicted > 0) std::printf("  %llu events evicted", static_cast<unsigned long long>(f.evicted));
      std::printf("\n");
    }
  }

  std::printf("big lines: a module writing one kind of line as fast as its output takes it, %lld s per flood; "
              "byte budget %lld KiB burst, %lld KiB per %lld ms; outbox %zu MiB, payloads up to %zu KiB\n",
              static_cast<long long>(seconds.count()),
              static_cast<long long>(module_supervisor::kByteBurst >> 10),
              static_cast<long long>(module_supervisor::kBytesPerInterval >> 10),
              static_cast<long long>(module_supervisor::kByteInterval.count()), outbox::kByteBudget >> 20,
              outbox::kMaxPayloadBytes >> 10);
  const struct {
    const char* kind;
    const char* what;
    bool deliver;
  } big_floods[] = {
      {"log", "log, a 200 KB message", false},
      {"health", "health, a 200 KB detail", false},
      {"event_proposal", "event_proposal, a 64 KB array payload, event route down", true},
  };
  for (const auto& flood : big_floods) {
    platform::process::SpawnOptions options = base;
    options.program = self.string();
    options.args = {"--big-lines", flood.kind};
    Figures f;
    if (!run(options, seconds, *sink, f, flood.deliver)) {
      all_ran = false;
      continue;
    }
    std::printf("  %-56s agent %6.2f%% of a core  module %6.2f%%  log %.1f lines/s, %.1f KiB/s  peak %.1f MiB",
                flood.what, f.agent_share * 100, f.module_share * 100, f.lines_per_second,
                f.log_bytes_per_second / 1024, static_cast<double>(f.peak_rss_kb) / 1024);
    if (flood.deliver) {
      std::printf("  outbox %.1f MiB held, %llu evicted", static_cast<double>(f.outbox_held_bytes) / (1 << 20),
                  static_cast<unsigned long long>(f.evicted));
    }
    std::printf("\n");
  }
  all_ran = run_cost_floods(self, cost_seconds, *sink, cost_floods) && all_ran;
  return all_ran ? 0 : 1;
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::main_(argc, argv); }
