// A module that floods its standard error, beside the agent's error relay
// for it: the CPU each spends, as a share of one core, over a run that
// crosses budget windows. Two floods, each written as fast as the pipe
// takes it: line feeds only, and lines of text. Goal: the agent at most 2%
// of a core whatever the module writes. A missed goal never fails the run.
//
//   vesk_bench_stderr_flood [--seconds 25]
//
// The agent's side is this process, which runs nothing but the relay (on its
// own runtime, on the real clock); the module's is read from /proc.

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/log/subscriber.h"
#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "bench/agent/proc_usage.h"
#include "bench/args.h"
#include "client-core/module-supervisor/line_protocol.h"
#include "platform/process/async_child.h"

namespace vesk::bench {
namespace {

constexpr double kGoalShare = 0.02;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "vesk_bench_stderr_flood: %s\nusage: vesk_bench_stderr_flood [--seconds N]\n", why);
  std::exit(2);
}

struct Figures {
  double agent_share = 0;
  double module_share = 0;
  std::uint64_t bytes_decoded = 0;
  std::uint64_t bytes_dropped = 0;
};

// Runs a module that writes `line` and a line feed over and over on its
// standard error for `seconds`, with the relay reading it.
bool run(const std::string& line, std::chrono::seconds seconds, Figures& out) {
  namespace asio = boost::asio;
  asio::io_context io;
  platform::process::SpawnOptions options(platform::process::StartKind::Attended);
  // yes writes to its standard output; the shell puts that on the error pipe.
  options.program = "/bin/sh";
  options.args = {"-c", "exec /usr/bin/yes \"$0\" >&2", line};
  options.stdout_mode = platform::process::Stdio::Null;
  options.stderr_mode = platform::process::Stdio::Pipe;
  auto child = platform::process::AsyncChild::spawn(io.get_executor(), options);
  if (!child.ok()) {
    std::fprintf(stderr, "cannot start the flooding module: %s\n", child.error().message().c_str());
    return false;
  }
  const pid_t pid = child->pid();
  auto work = std::make_shared<module_supervisor::StderrRelayWork>();
  auto budget = std::make_shared<module_supervisor::LogBudget>("bench.flood", system_clock());
  asio::co_spawn(io,
                 module_supervisor::stderr_relay_task("bench.flood", child->take_stderr(), runtime::real_sleeper(),
                                                      budget, work),
                 asio::detached);
  const auto module_before = read_usage(pid);
  const auto cpu_before = process_cpu();
  const auto wall_before = std::chrono::steady_clock::now();
  io.run_for(seconds);
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  const auto cpu = process_cpu() - cpu_before;
  const auto module_after = read_usage(pid);
  if (!module_before || !module_after) {
    std::fprintf(stderr, "cannot read the flooding module's CPU time\n");
    return false;
  }
  const double wall_ms = std::chrono::duration<double, std::milli>(wall).count();
  out.agent_share = std::chrono::duration<double, std::milli>(cpu).count() / wall_ms;
  out.module_share = (module_after->stat_cpu_ms - module_before->stat_cpu_ms) / wall_ms;
  out.bytes_decoded = work->bytes_decoded;
  out.bytes_dropped = work->bytes_dropped;
  return true;
}

int main_(int argc, char** argv) {
  std::chrono::seconds seconds(25);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      const auto n = number(argv[++i]);
      if (!n || *n == 0) usage("--seconds takes a positive whole number");
      seconds = std::chrono::seconds(*n);
    } else {
      usage(("unknown argument " + arg).c_str());
    }
  }
  // The relay's own log lines (at most a window's budget) are not what is measured.
  log::SubscriberOptions quiet;
  quiet.filter = *log::Filter::parse("off");
  quiet.color = false;
  (void)log::install(quiet);

  std::printf("stderr flood: a module writing as fast as its error pipe takes, %lld s per flood, budget %zu KiB "
              "of log per %lld s\n",
              static_cast<long long>(seconds.count()), module_supervisor::kLogBudgetBytes >> 10,
              static_cast<long long>(module_supervisor::kLogBudgetWindow.count()));
  struct Flood {
    const char* name;
    std::string line;
  };
  bool all_ran = true;
  const Flood floods[] = {{"line feeds", ""}, {"text lines", "flood line of a module that writes too much"}};
  for (const Flood& flood : floods) {
    Figures f;
    if (!run(flood.line, seconds, f)) {
      all_ran = false;
      continue;
    }
    std::printf("  %-10s  agent %5.2f%% of a core (goal <= %.0f%%: %s)  module %5.2f%%  relay read %llu bytes, "
                "decoded %llu\n",
                flood.name, f.agent_share * 100, kGoalShare * 100, f.agent_share <= kGoalShare ? "met" : "MISSED",
                f.module_share * 100, static_cast<unsigned long long>(f.bytes_decoded + f.bytes_dropped),
                static_cast<unsigned long long>(f.bytes_decoded));
  }
  return all_ran ? 0 : 1;
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::main_(argc, argv); }
