#include "bench/module_log_flood/cost_floods.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "base/runtime/wake.h"
#include "base/time/clock.h"
#include "bench/agent/proc_usage.h"
#include "bench/args.h"
#include "bench/module_log_flood/peak_memory.h"
#include "bench/module_log_flood/supervised.h"
#include "client-core/module-supervisor/in_flight.h"
#include "client-core/module-supervisor/line_protocol.h"
#include "client-core/module-supervisor/log_budget.h"
#include "client-core/module-supervisor/message_budget.h"
#include "client-core/module-supervisor/module_key.h"
#include "client-core/module-supervisor/session.h"
#include "client-core/module-supervisor/supervisor.h"
#include "client-core/outbox/delivery.h"
#include "client-core/outbox/event_outbox.h"
#include "client-core/transport/transport.h"
#include "host-agent/agentic-turn/runner.h"
#include "host-agent/coding-agent/config.h"
#include "host-agent/console-interrupt/interrupt_channel.h"
#include "platform/fd/write_all.h"
#include "platform/process/async_child.h"
#include "platform/process/process.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-gateway/session_routes.h"

namespace vesk::bench {
namespace {

namespace asio = boost::asio;

// The goals: no peer's stream drives the agent past a few percent of a core
// sustained, and no module writes more than a few tens of KiB of log a
// second.
constexpr double kGoalShare = 0.03;
constexpr double kGoalLogKiBPerModule = 30;

// Where the coding tool stand-in writes its process id; its presence in the
// environment is what starts this program as the tool.
constexpr const char* kToolPidVariable = "VESK_BENCH_TOOL_PID";

// --- the module and helper sides -------------------------------------------

// Writes `line` (LF included) as one write: lines under PIPE_BUF from two
// threads never interleave. False once the pipe broke.
bool write_line(int fd, const std::string& line) {
  return platform::fd::write_all(fd, line.data(), line.size()) == 0;
}

std::string zeros(std::size_t bytes) {
  std::string out = "0";
  while (out.size() + 2 <= bytes) out += ",0";
  return out;
}

// Health reports of about `bytes`, their zeros in a member the protocol
// does not know, without end.
int write_dense_lines(std::size_t bytes) {
  const std::string head = R"({"type":"health","healthy":true,"detail":"ok","zeros":[)";
  const std::string line = head + zeros(bytes - head.size() - 3) + "]}\n";
  while (write_line(STDOUT_FILENO, line)) {
  }
  return 0;
}

// Event proposals with a payload of zeros just under the admission's bound
// and a key of their own each, without end.
int write_dense_proposals() {
  const std::string payload = "[" + zeros(outbox::kMaxPayloadBytes - 16) + "]";
  for (std::uint64_t n = 0;; ++n) {
    const std::string line = R"({"type":"event_proposal","event_kind":"vesk:bench.tick","payload":)" + payload +
                             R"(,"idempotency_key":"k)" + std::to_string(n) + R"(","captured_at_unix_ms":1})" + "\n";
    if (!write_line(STDOUT_FILENO, line)) return 0;
  }
}

// Three threads, each as fast as its pipe takes: `log` messages of 2,000
// DEL characters (each a four-byte escape in the log), proposals with keys
// of 1,012 bytes (under the 1,024-byte bound, each its own), and lines of
// 8,000 bytes on standard error.
int write_keys_and_logs() {
  std::thread logs([] {
    const std::string line =
        R"({"type":"log","level":"info","message":")" + std::string(2000, '\x7f') + R"("})" + "\n";
    while (write_line(STDOUT_FILENO, line)) {
    }
  });
  std::thread errors([] {
    const std::string line = std::string(7999, 'e') + "\n";
    while (write_line(STDERR_FILENO, line)) {
    }
  });
  for (std::uint64_t n = 0;; ++n) {
    std::string key = "key-" + std::to_string(n) + "-";
    key += std::string(1012 - key.size(), 'k');
    const std::string line = R"({"type":"event_proposal","event_kind":"vesk:bench.tick","payload":{"n":1},)"
                             R"("idempotency_key":")" + key + R"(","captured_at_unix_ms":1})" + "\n";
    if (!write_line(STDOUT_FILENO, line)) break;
  }
  // The pipes broke: the agent is done with this module.
  std::_Exit(0);
}

// The gateway double as a process of its own, so its work is not counted
// as the agent's: events are acknowledged as accepted (TCP_NODELAY, in a
// millisecond or so); the port is written on standard output; it serves
// until its standard input ends.
int serve_gateway() {
  testing::FakeGateway gateway;
  testing::SessionRoutes routes(gateway);
  std::printf("%u\n", static_cast<unsigned>(gateway.port()));
  std::fflush(stdout);
  std::atomic<bool> done{false};
  std::thread clearing([&] {
    // The double records every request; a minute of events is let go.
    while (!done) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      gateway.clear_requests();
    }
  });
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  done = true;
  clearing.join();
  return 0;
}

// Health reports on the output and error text on the error stream, each a
// byte per write, without end (the error stream from a thread of its own),
// `pause` after each byte: none, as fast as the pipes take them; a few
// microseconds, slower than the agent reads, so that each read brings a
// byte or two.
int write_bytewise(std::chrono::microseconds pause) {
  std::thread errors([pause] {
    const std::string text = "error text\n";
    for (;;) {
      for (const char& byte : text) {
        if (platform::fd::write_all(STDERR_FILENO, &byte, 1) != 0) return;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    }
  });
  errors.detach();
  const std::string line = R"({"type":"health","healthy":true})" "\n";
  for (;;) {
    for (const char& byte : line) {
      if (platform::fd::write_all(STDOUT_FILENO, &byte, 1) != 0) return 0;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
}

// The coding tool that writes without end: it reads its input line, then
// writes partial-message records as fast as its output takes them.
int write_tool_stream(const char* pid_file) {
  ::signal(SIGPIPE, SIG_DFL);
  std::ofstream(pid_file) << ::getpid() << "\n";
  char buffer[4096];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  const std::string line =
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
      R"("text":")" + std::string(120, 'w') + R"("}}})" + "\n";
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += line;
  while (write_line(STDOUT_FILENO, batch)) {
  }
  return 0;
}

// --- the agent's side --------------------------------------------------------

struct Figures {
  double agent_share = 0;
  double module_share = 0;  // all the modules together
  double log_bytes_per_second = 0;
  double lines_per_second = 0;
  std::uint64_t evicted = 0;
  std::uint64_t peak_rss_kb = 0;
  int sessions_ended = 0;  // quarantined or otherwise ended before the time was up
};

void print(const char* what, const Figures& f, int modules) {
  const double log_kib = f.log_bytes_per_second / 1024;
  const double per_module = log_kib / modules;
  std::printf("  %-58s agent %6.2f%% of a core (goal <= %.0f%% a module: %s)  module%s %6.1f%%  log %7.1f KiB/s"
              " (%.1f a module, goal <= %.0f: %s), %.1f lines/s  peak %.1f MiB",
              what, f.agent_share * 100, kGoalShare * 100, f.agent_share <= kGoalShare * modules ? "met" : "MISSED",
              modules > 1 ? "s" : "", f.module_share * 100, log_kib, per_module, kGoalLogKiBPerModule,
              per_module <= kGoalLogKiBPerModule ? "met" : "MISSED", f.lines_per_second,
              static_cast<double>(f.peak_rss_kb) / 1024);
  if (f.evicted > 0) std::printf("  %llu evicted", static_cast<unsigned long long>(f.evicted));
  if (f.sessions_ended > 0) std::printf("  %d session(s) ended (quarantined)", f.sessions_ended);
  std::printf("\n");
}

// The agent's sessions (and, with `relay_stderr`, error relays) for the
// modules `modules` start, sharing one supervisor and its outbox, for
// `seconds`. With `deliver`, the outbox's delivery runs against
// `gateway_url` (empty: an event route that refuses every connection).
bool run_sessions(const std::vector<platform::process::SpawnOptions>& modules, bool relay_stderr, bool deliver,
                  const std::string& gateway_url, std::chrono::seconds seconds, CountingSink& sink, Figures& out) {
  asio::io_context io;
  runtime::BlockingPool pool(1);
  runtime::StopRequest stop_delivery;
  auto wired = supervised(io, pool, deliver, stop_delivery, gateway_url);
  if (!wired) return false;
  auto& [outbox, supervisor] = *wired;
  std::vector<pid_t> pids;
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (std::size_t i = 0; i < modules.size(); ++i) {
    auto child = platform::process::AsyncChild::spawn(io.get_executor(), modules[i]);
    if (!child.ok()) {
      std::fprintf(stderr, "cannot start a flooding module: %s\n", child.error().message().c_str());
      return false;
    }
    pids.push_back(child->pid());
    const records::DesiredModule module = flood_module("bench.flood" + std::to_string(i));
    auto budget = supervisor->log_shares->budget_for(module_supervisor::ModuleKey::of(module).text());
    if (relay_stderr) {
      asio::co_spawn(io,
                     module_supervisor::stderr_relay_task(module.module_id, child->take_stderr(),
                                                          runtime::real_sleeper(), budget),
                     asio::detached);
    }
    module_supervisor::OutputReader reader(child->take_stdout());
    asio::co_spawn(io,
                   module_supervisor::module_session_task(supervisor, std::move(*child), std::move(reader), module,
                                                          std::make_shared<runtime::WakeSignal>(),
                                                          std::make_shared<module_supervisor::InFlightTable>(),
                                                          budget),
                   [ended](std::exception_ptr) { ++*ended; });
  }
  std::vector<std::optional<ProcessUsage>> before;
  for (pid_t pid : pids) before.push_back(read_usage(pid));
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
  out.sessions_ended = ended->load();
  double module_ms = 0;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    const auto after = read_usage(pids[i]);
    // A module whose session quarantined it was killed and reaped: its CPU
    // until then is not counted.
    if (before[i] && after) module_ms += after->stat_cpu_ms - before[i]->stat_cpu_ms;
  }
  out.evicted = outbox->evicted_total();
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  stop_delivery.request();
  io.restart();
  io.run_for(std::chrono::seconds(10));
  const double wall_ms = std::chrono::duration<double, std::milli>(wall).count();
  out.agent_share = std::chrono::duration<double, std::milli>(cpu).count() / wall_ms;
  out.module_share = module_ms / wall_ms;
  out.lines_per_second = static_cast<double>(lines) * 1000 / wall_ms;
  out.log_bytes_per_second = static_cast<double>(log_bytes) * 1000 / wall_ms;
  return true;
}

// The gateway double in a process of its own; its port, or 0.
struct GatewayProcess {
  std::optional<platform::process::Child> child;
  unsigned port = 0;
};

GatewayProcess start_gateway(const std::filesystem::path& self) {
  platform::process::SpawnOptions options(platform::process::StartKind::Attended);
  options.program = self.string();
  options.args = {"--gateway"};
  options.stdin_mode = platform::process::Stdio::Pipe;
  options.stdout_mode = platform::process::Stdio::Pipe;
  options.stderr_mode = platform::process::Stdio::Null;
  GatewayProcess out;
  auto child = platform::process::spawn(options);
  if (!child.ok()) {
    std::fprintf(stderr, "cannot start the gateway double: %s\n", child.error().message().c_str());
    return out;
  }
  out.child.emplace(std::move(child).value());
  std::string port;
  char c = 0;
  while (::read(out.child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') port += c;
  out.port = static_cast<unsigned>(number(port).value_or(0));
  return out;
}

// One coding-agent turn of a tool that writes without end, for `seconds`,
// then ended by the interrupt.
bool run_tool_flood(const std::filesystem::path& self, std::chrono::seconds seconds, CountingSink& sink,
                    Figures& out) {
  std::error_code error;
  const auto workspace = std::filesystem::temp_directory_path() / ("vesk-bench-tool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(workspace / "projects" / "app", error);
  if (error) {
    std::fprintf(stderr, "cannot make the workspace: %s\n", error.message().c_str());
    return false;
  }
  const auto pid_file = workspace / "tool.pid";
  auto config = coding_agent::read_config(workspace, {}, nullptr,
                                          [](const std::string&) -> std::optional<std::string> { return {}; });
  config.claude_bin = self.string();
  config.turn_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(seconds) + std::chrono::minutes(1);
  auto interrupt = console_interrupt::interrupt_channel_new();
  llm_agentic::TurnContext context;
  context.config = &config;
  context.interrupt = interrupt.get();
  context.environment = {"PATH=/usr/bin:/bin", std::string(kToolPidVariable) + "=" + pid_file.string()};
  context.sleeper = &runtime::real_sleeper();
  llm_agentic::LlmAgenticTurnPayload payload;
  payload.request_id = "bench";
  payload.project_id = "app";
  payload.model = "bench";
  payload.user_message = "flood";

  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, llm_agentic::run_turn(context, payload, "bench-1"),
                 [&](std::exception_ptr, handlers::HandlerOutput) { done = true; });
  // Started, and writing.
  for (int i = 0; i < 500 && !std::filesystem::exists(pid_file); ++i) io.run_for(std::chrono::milliseconds(10));
  io.run_for(std::chrono::milliseconds(200));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  const auto before = pid > 0 ? read_usage(pid) : std::nullopt;
  const auto log_bytes_before = sink.bytes.load();
  const auto lines_before = sink.lines.load();
  reset_peak_rss();
  const auto cpu_before = process_cpu();
  const auto wall_before = std::chrono::steady_clock::now();
  io.run_for(seconds);
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  const auto cpu = process_cpu() - cpu_before;
  const auto after = pid > 0 ? read_usage(pid) : std::nullopt;
  out.peak_rss_kb = peak_rss_kb();
  const double wall_ms = std::chrono::duration<double, std::milli>(wall).count();
  out.agent_share = std::chrono::duration<double, std::milli>(cpu).count() / wall_ms;
  out.module_share = before && after ? (after->stat_cpu_ms - before->stat_cpu_ms) / wall_ms : 0;
  out.log_bytes_per_second = static_cast<double>(sink.bytes.load() - log_bytes_before) * 1000 / wall_ms;
  out.lines_per_second = static_cast<double>(sink.lines.load() - lines_before) * 1000 / wall_ms;
  interrupt->interrupt();
  for (int i = 0; i < 1000 && !done; ++i) io.run_for(std::chrono::milliseconds(10));
  std::filesystem::remove_all(workspace, error);
  if (!done) std::fprintf(stderr, "the turn did not end on the interrupt\n");
  return done && pid > 0;
}

}  // namespace

bool run_cost_helper(int argc, char** argv, int& status) {
  if (const char* pid_file = std::getenv(kToolPidVariable)) {
    status = write_tool_stream(pid_file);
    return true;
  }
  if (argc < 2) return false;
  const std::string mode = argv[1];
  ::signal(SIGPIPE, SIG_DFL);
  if (mode == "--dense-lines" && argc > 2) {
    status = write_dense_lines(number(argv[2]).value_or(200000));
    return true;
  }
  if (mode == "--dense-proposals") {
    status = write_dense_proposals();
    return true;
  }
  if (mode == "--bytewise") {
    status = write_bytewise(std::chrono::microseconds(argc > 2 ? number(argv[2]).value_or(0) : 0));
    return true;
  }
  if (mode == "--keys-and-logs") {
    status = write_keys_and_logs();
    return true;
  }
  if (mode == "--gateway") {
    status = serve_gateway();
    return true;
  }
  ::signal(SIGPIPE, SIG_IGN);
  return false;
}

bool run_cost_floods(const std::filesystem::path& self, std::chrono::seconds seconds, CountingSink& sink,
                     const std::vector<std::string>& only) {
  const auto wanted = [&](std::string_view name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  std::printf("cost floods: what a module's stream costs the agent beyond its bytes, %lld s each; session budget "
              "%lld values a second after a burst of %lld, at most %zu a line; log budget %zu KiB per %lld s a "
              "module; a coding tool's output read at %lld KiB/s after %lld MiB\n",
              static_cast<long long>(seconds.count()),
              static_cast<long long>(module_supervisor::kValuesPerInterval * 1000 /
                                     module_supervisor::kValueInterval.count()),
              static_cast<long long>(module_supervisor::kValueBurst), module_supervisor::kMaxLineValues,
              module_supervisor::kLogBudgetBytes >> 10,
              static_cast<long long>(module_supervisor::kLogBudgetWindow.count()),
              static_cast<long long>(llm_agentic::kOutputBytesPerInterval * 1000 /
                                     llm_agentic::kOutputInterval.count() / 1024),
              static_cast<long long>(llm_agentic::kOutputBurstBytes >> 20));
  platform::process::SpawnOptions base(platform::process::StartKind::Attended);
  base.program = self.string();
  base.stdin_mode = platform::process::Stdio::Null;
  base.stdout_mode = platform::process::Stdio::Pipe;
  base.stderr_mode = platform::process::Stdio::Null;
  bool all_ran = true;

  // Lines of zeros: under the bound on values they are paced by them; past
  // it each is a protocol violation, and the fifth quarantines the module.
  for (const auto& [bytes, what] : {std::pair<std::size_t, const char*>{190000, "dense lines, 190 KB of zeros"},
                                    std::pair<std::size_t, const char*>{248000, "dense lines, 248 KB of zeros"}}) {
    if (!wanted("dense")) break;
    platform::process::SpawnOptions options = base;
    options.args = {"--dense-lines", std::to_string(bytes)};
    Figures f;
    if (!run_sessions({options}, false, false, "", seconds, sink, f)) {
      all_ran = false;
      continue;
    }
    print(what, f, 1);
  }

  // Ten modules proposing payloads of zeros while the event route is down:
  // every pass retries what the outbox holds, and each retry's line is its
  // module's.
  if (wanted("outage")) {
    platform::process::SpawnOptions options = base;
    options.args = {"--dense-proposals"};
    Figures f;
    if (run_sessions(std::vector<platform::process::SpawnOptions>(10, options), false, true, "", seconds, sink, f)) {
      print("ten modules, 64 KB payloads of zeros, event route down", f, 10);
    } else {
      all_ran = false;
    }
  }

  // One module flooding its log, its keys and its error stream while a
  // gateway settles its events in a millisecond or so.
  if (wanted("keys")) {
    GatewayProcess gateway = start_gateway(self);
    platform::process::SpawnOptions options = base;
    options.args = {"--keys-and-logs"};
    options.stderr_mode = platform::process::Stdio::Pipe;
    Figures f;
    if (gateway.port != 0 &&
        run_sessions({options}, true, true, "http://127.0.0.1:" + std::to_string(gateway.port), seconds, sink, f)) {
      print("log of DEL, 1,012-byte keys, 8,000-byte stderr, gateway up", f, 1);
    } else {
      all_ran = false;
    }
    if (gateway.child) {
      gateway.child->stdin_pipe().reset();
      (void)gateway.child->wait();
    }
  }

  // One module writing its output and its error stream a byte per write,
  // as fast as the pipes take them and then slower than the agent reads:
  // every read is charged at least a floor, so the agent reads some tens of
  // times a second, not once per byte, and between its reads the module's
  // writes wake nothing in it.
  for (const auto& [pause, what] :
       {std::pair<const char*, const char*>{"0", "one module, output and errors a byte per write"},
        std::pair<const char*, const char*>{"20", "the same, 20 us after each byte"}}) {
    if (!wanted("bytewise")) break;
    platform::process::SpawnOptions options = base;
    options.args = {"--bytewise", pause};
    options.stderr_mode = platform::process::Stdio::Pipe;
    Figures f;
    if (run_sessions({options}, true, false, "", seconds, sink, f)) {
      print(what, f, 1);
    } else {
      all_ran = false;
    }
  }

  // A coding tool writing partial-message records without end.
  if (wanted("tool")) {
    Figures f;
    if (run_tool_flood(self, seconds, sink, f)) {
      print("coding tool writing records without end", f, 1);
    } else {
      all_ran = false;
    }
  }
  return all_ran;
}

}  // namespace vesk::bench
