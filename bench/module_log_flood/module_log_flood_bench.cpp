// A module that floods its standard output with `log` messages, beside the
// agent's session for it: the CPU each spends, as a share of one core, over
// a run that crosses log budget windows. Two floods of the same message
// ({"type":"log","level":"info","message":"x"}): as fast as the pipe takes
// it, and 10,000 messages a second. Goal: the agent at most 2% of a core
// whatever the module writes. A missed goal never fails the run.
//
//   vesk_bench_module_log_flood [--seconds 25]
//
// The agent's side is this process, which runs nothing but the module's
// session (on its own runtime, on the real clock); the module's is read
// from /proc. The paced module is this program again, started with
// --write-per-second N.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/log/subscriber.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "base/runtime/wake.h"
#include "base/time/clock.h"
#include "bench/agent/proc_usage.h"
#include "bench/args.h"
#include "client-core/module-supervisor/in_flight.h"
#include "client-core/module-supervisor/line_protocol.h"
#include "client-core/module-supervisor/session.h"
#include "client-core/module-supervisor/supervisor.h"
#include "platform/process/async_child.h"

namespace vesk::bench {
namespace {

constexpr double kGoalShare = 0.02;
constexpr std::string_view kMessage = R"({"type":"log","level":"info","message":"x"})";

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "vesk_bench_module_log_flood: %s\nusage: vesk_bench_module_log_flood [--seconds N]\n", why);
  std::exit(2);
}

// The paced module: `per_second` messages a second on standard output, in
// a batch every 10 ms, until the pipe breaks.
int write_paced(std::uint64_t per_second) {
  ::signal(SIGPIPE, SIG_DFL);
  const std::uint64_t per_batch = per_second / 100 == 0 ? 1 : per_second / 100;
  std::string batch;
  for (std::uint64_t i = 0; i < per_batch; ++i) {
    batch += kMessage;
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
};

// Runs the module `options` starts, with a session reading its output, for
// `seconds`; then kills it and lets the session see the end.
bool run(const platform::process::SpawnOptions& options, std::chrono::seconds seconds, Figures& out) {
  namespace asio = boost::asio;
  asio::io_context io;
  runtime::BlockingPool pool(1);
  module_supervisor::SupervisorConfig config;
  config.modules_root = std::filesystem::temp_directory_path() / "vesk-bench-module-log-flood";
  auto supervisor = module_supervisor::new_supervisor(module_supervisor::SupervisorDeps{
      std::move(config), std::make_shared<session::SharedDevicePolicyState>(),
      std::make_shared<module_supervisor::SharedModuleHealth>(), std::make_shared<runtime::WakeSignal>(),
      std::nullopt, runtime::real_sleeper(), pool, nullptr});
  auto child = platform::process::AsyncChild::spawn(io.get_executor(), options);
  if (!child.ok()) {
    std::fprintf(stderr, "cannot start the flooding module: %s\n", child.error().message().c_str());
    return false;
  }
  const pid_t pid = child->pid();
  module_supervisor::OutputReader reader(child->take_stdout());
  records::DesiredModule module;
  module.module_id = "bench.flood";
  module.version = "1.0.0";
  module.origin = "platform";
  module.project_id = "p1";
  auto shutdown = std::make_shared<runtime::WakeSignal>();
  auto in_flight = std::make_shared<module_supervisor::InFlightTable>();
  auto budget = std::make_shared<module_supervisor::LogBudget>(module.module_id, system_clock());
  asio::co_spawn(io,
                 module_supervisor::module_session_task(supervisor, std::move(*child), std::move(reader), module,
                                                        shutdown, in_flight, budget),
                 asio::detached);
  const auto module_before = read_usage(pid);
  const auto cpu_before = process_cpu();
  const auto wall_before = std::chrono::steady_clock::now();
  io.run_for(seconds);
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  const auto cpu = process_cpu() - cpu_before;
  const auto module_after = read_usage(pid);
  // The session sees the exit and ends; the runtime then runs out of work.
  ::kill(pid, SIGKILL);
  io.restart();
  io.run_for(std::chrono::seconds(10));
  if (!module_before || !module_after) {
    std::fprintf(stderr, "cannot read the flooding module's CPU time\n");
    return false;
  }
  const double wall_ms = std::chrono::duration<double, std::milli>(wall).count();
  out.agent_share = std::chrono::duration<double, std::milli>(cpu).count() / wall_ms;
  out.module_share = (module_after->stat_cpu_ms - module_before->stat_cpu_ms) / wall_ms;
  return true;
}

int main_(int argc, char** argv) {
  std::chrono::seconds seconds(25);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--write-per-second" && i + 1 < argc) {
      const auto n = number(argv[++i]);
      if (!n || *n == 0) usage("--write-per-second takes a positive whole number");
      return write_paced(*n);
    }
    if (arg == "--seconds" && i + 1 < argc) {
      const auto n = number(argv[++i]);
      if (!n || *n == 0) usage("--seconds takes a positive whole number");
      seconds = std::chrono::seconds(*n);
    } else {
      usage(("unknown argument " + arg).c_str());
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The session's own log lines (at most a window's budget) are not what is measured.
  log::SubscriberOptions quiet;
  quiet.filter = *log::Filter::parse("off");
  quiet.color = false;
  (void)log::install(quiet);

  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "cannot find this program's own path: %s\n", error.message().c_str());
    return 1;
  }

  std::printf("module log flood: a module writing %s on its standard output, %lld s per flood, log budget %zu "
              "lines per %lld s\n",
              std::string(kMessage).c_str(), static_cast<long long>(seconds.count()),
              module_supervisor::kLogBudgetLines,
              static_cast<long long>(module_supervisor::kLogBudgetWindow.count()));
  struct Flood {
    const char* name;
    platform::process::SpawnOptions options;
  };
  platform::process::SpawnOptions base;
  base.stdin_mode = platform::process::Stdio::Null;
  base.stdout_mode = platform::process::Stdio::Pipe;
  base.stderr_mode = platform::process::Stdio::Null;
  base.parent_death_signal = SIGKILL;
  Flood floods[] = {{"full speed", base}, {"10,000/s", base}};
  floods[0].options.program = "/usr/bin/yes";
  floods[0].options.args = {std::string(kMessage)};
  floods[1].options.program = self.string();
  floods[1].options.args = {"--write-per-second", "10000"};
  bool all_ran = true;
  for (const Flood& flood : floods) {
    Figures f;
    if (!run(flood.options, seconds, f)) {
      all_ran = false;
      continue;
    }
    std::printf("  %-10s  agent %6.2f%% of a core (goal <= %.0f%%: %s)  module %6.2f%%\n", flood.name,
                f.agent_share * 100, kGoalShare * 100, f.agent_share <= kGoalShare ? "met" : "MISSED",
                f.module_share * 100);
  }
  return all_ran ? 0 : 1;
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::main_(argc, argv); }
