// The fake module, driven the way the agent drives a module: started by
// descriptor with a cleared environment through the process layer, its
// first line read with the line reader, then start, commands, health checks
// and stop through the input queue and writer task, its error stream through
// the relay.

#include "tests/fake-module/fake_module.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/sleep.h"
#include "client-core/module-supervisor/line_protocol.h"
#include "json/core/reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/proc_stat.h"
#include "tests/support/temp_dir.h"

namespace vesk::module_supervisor {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using module_protocol::HostCommand;
using module_protocol::HostHealthCheck;
using module_protocol::HostStart;
using module_protocol::HostStop;
using module_protocol::ModuleCommandResult;
using module_protocol::ModuleHealth;
using module_protocol::ModuleLog;
using module_protocol::ModuleManifest;
using platform::fd::UniqueFd;
using platform::process::AsyncChild;
using platform::process::ExitStatus;
using platform::process::SpawnOptions;
using platform::process::Stdio;

// ASSERT_TRUE can't be used in a function that returns a value, so a text that won't parse is
// recorded as a failure and a default json::Value goes back to the caller.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Runs `body` on `io`, failing the test instead of hanging past `limit`.
void drive(asio::io_context& io, awaitable<void> body, std::chrono::milliseconds limit = 20s) {
  bool done = false;
  std::exception_ptr failure;
  asio::steady_timer guard(io, limit);
  // Cancelling the timer also calls this handler, but with an error set, so the loop is stopped
  // just when the limit has really passed.
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    // A pending timer counts as work for run(); left alone it would hold a finished test until the
    // limit. run() also waits for tasks the body has detached on `io`, so those are run to their
    // end here too.
    guard.cancel();
  });
  io.run();
  // This returns from drive() alone: after a timeout the calling test goes on to its own checks
  // with whatever the body had stored. An exception from the body is thrown again below, outside
  // the loop, where gtest reports it.
  ASSERT_TRUE(done) << "timed out";
  if (failure) std::rethrow_exception(failure);
}

// A started fake module, its streams not yet handed to any task.
struct Module {
  AsyncChild child;
  OutputReader output;
  // handshake() moves `input` and `error` out into their tasks. After it, a test reaches the
  // module's input through the returned queue, while `child` and `output` stay usable here.
  AsyncPipe input;
  AsyncPipe error;
};

// Starts the fake module as the agent starts a module: its file opened once
// without following links and run by that descriptor, the environment
// cleared, the install folder as working folder, three pipes.
std::optional<Module> start_module(const asio::any_io_executor& ex, const std::string& id,
                                   const std::filesystem::path& folder, std::vector<std::string> extra_env = {}) {
  const auto program = vesk::testing::fake_module_program();
  // O_NOFOLLOW makes the open fail if the program path ends in a symbolic link, and O_CLOEXEC
  // keeps this descriptor from passing through an exec. `fd` stays the owner, as hold_opened() is
  // given the bare number, and closes it on return, after the spawn.
  UniqueFd fd(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  EXPECT_TRUE(fd) << program;
  SpawnOptions o(platform::process::StartKind::Attended);
  o.program = program.string();
  auto held = platform::process::hold_opened(program, fd.get(), ::geteuid());
  EXPECT_TRUE(held.ok()) << (held.ok() ? "" : held.error().message());
  // The failure is already recorded, so an empty result just tells the test's body to leave early;
  // each body checks for it before it touches the module.
  if (!held.ok()) return std::nullopt;
  o.held = std::move(held).value();
  // This list is the whole environment the module should see:
  // SeesOnlyItsVariablesItsFolderAndNoArguments compares the module's own report with these two
  // entries plus `extra_env`.
  o.env = std::vector<std::string>{"VESK_MODULE_ID=" + id, "VESK_MODULE_VERSION=1.0.0"};
  for (auto& e : extra_env) o.env->push_back(std::move(e));
  o.cwd = folder;
  o.stdin_mode = Stdio::Pipe;
  auto child = AsyncChild::spawn(ex, o);
  // gtest evaluates the streamed text only when the check fails, so error() is not called for a
  // child that did start.
  EXPECT_TRUE(child.ok()) << child.error().message();
  if (!child.ok()) return std::nullopt;
  // The pipes have to be taken before the child is moved into the Module below.
  AsyncPipe out = child->take_stdout();
  AsyncPipe in = child->take_stdin();
  AsyncPipe err = child->take_stderr();
  return Module{std::move(*child), OutputReader(std::move(out)), std::move(in), std::move(err)};
}

// Reads the manifest, writes start with `config`, then hands input and error
// stream to their tasks; returns the input queue.
awaitable<InputQueueSender> handshake(Module& m, const std::string& id, json::Value config) {
  // The module speaks first, so its manifest is read before anything is written. Its type alone is
  // checked here; TheIdPicksWhatComesFirst compares the fields.
  auto first = co_await read_module_line(m.output);
  const auto* message = std::get_if<ModuleToHost>(&first);
  EXPECT_TRUE(message != nullptr && std::holds_alternative<ModuleManifest>(*message));
  const HostToModule start = HostStart{std::move(config)};
  // Start is written straight to the pipe while this coroutine still owns it. Handing the pipe to
  // the writer task first would leave the order of start and the queued messages to that task.
  EXPECT_TRUE((co_await write_host_to_module(m.input, start)).ok());
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = make_input_queue();
  asio::co_spawn(ex, stdin_writer_task(std::move(m.input), std::move(rx)), asio::detached);
  asio::co_spawn(ex, stderr_relay_task(id, std::move(m.error), runtime::real_sleeper()), asio::detached);
  // The caller has to keep the sender for as long as the module's input should stay open. Tests
  // that want the input to end assign an empty InputQueueSender over it.
  co_return std::move(tx);
}

// Looks through two variants: the outcome must hold a message, and the message must hold a T. The
// pointer leads into `outcome`, so the outcome has to outlive it; with a temporary, it may be used
// only within the same full expression.
template <typename T>
const T* message_of(const LineOutcome& outcome) {
  const auto* m = std::get_if<ModuleToHost>(&outcome);
  return m != nullptr ? std::get_if<T>(m) : nullptr;
}

// Copies the text out, which is why a temporary outcome can be passed. The placeholder makes a
// comparison with the expected text fail readably when another kind of line arrived.
std::string log_text(const LineOutcome& outcome) {
  const auto* log = message_of<ModuleLog>(outcome);
  return log != nullptr ? log->message : "<no log message>";
}

std::string error_text(const LineOutcome& outcome) {
  const auto* e = std::get_if<LineError>(&outcome);
  return e != nullptr ? e->text : "<no error>";
}

// Counts a process as dead when its stat file is gone or its state is Z, killed but not yet
// reaped. The state letter stands two places after the last ')': in "42 (sleep) Z 1" that bracket
// is at 9 and the Z at 11. The search runs from the end because a process name may itself contain
// ')'. An empty read gives false, leaving the answer to the next call.
bool dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class FakeModuleTest : public ::testing::Test {
 protected:
  // With the signal ignored, a write to a module that has already exited comes back as an error
  // instead of ending the whole test process.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override {
    // With WNOHANG, waitpid gives 0 for a child still running and a pid for one that ended
    // unreaped; -1 with ECHILD means there are no children at all. So every test must leave its
    // module both ended and reaped. errno is cleared first so that an old ECHILD can't pass the
    // second check.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a module process was left behind";
    EXPECT_EQ(errno, ECHILD);
  }
  vesk::testing::TempDir folder_;
};

TEST_F(FakeModuleTest, TheIdPicksWhatComesFirst) {
  struct Case {
    const char* id;
    const char* first;  // what read_module_line gives first
  };
  const Case cases[] = {
      {"acme.scale", "manifest acme.scale 1.0.0 []"},
      {"handshake-claims-vesk-x", "manifest handshake-claims-vesk-x 1.0.0 [vesk:x]"},
      {"handshake-wrong-id.a", "manifest handshake-wrong-id.a-other 1.0.0 []"},
      {"handshake-wrong-version", "manifest handshake-wrong-version 1.0.0-other []"},
      {"handshake-log-first", "log hello before the manifest"},
      {"handshake-garbled", "error"},
      {"handshake-exit", "end"},
      {"handshake-silent", "nothing"},
  };
  for (const Case& c : cases) {
    // A context whose run() has returned is stopped and would need a restart, so each case gets
    // its own.
    asio::io_context io;
    std::string first;
    auto body = [&]() -> awaitable<void> {
      auto m = start_module(co_await asio::this_coro::executor, c.id, folder_.path());
      if (!m) co_return;
      // A module that says nothing is given a short look only.
      const auto limit = std::string_view(c.first) == "nothing" ? 300ms : 10000ms;
      // The awaitable operators flatten a variant result: the sleep's end is
      // the alternative after the three of LineOutcome.
      auto r = co_await runtime::first_of(read_module_line(m->output), runtime::real_sleeper().sleep_for(limit));
      // Index 3 means the sleep only while LineOutcome has three alternatives; if it gained one,
      // this would stop the build instead of letting the indexes below be misread.
      static_assert(std::variant_size_v<decltype(r)> == 4);
      if (r.index() == 3) {
        first = "nothing";
        co_return;
      }
      // Puts the flattened alternative back into a LineOutcome, which the helpers take. Moving the
      // value out leaves r.index() as it was, so just one of the three lines runs.
      LineOutcome outcome;
      if (r.index() == 0) outcome = std::get<0>(std::move(r));
      if (r.index() == 1) outcome = std::get<1>(std::move(r));
      if (r.index() == 2) outcome = std::get<2>(std::move(r));
      if (const auto* manifest = message_of<ModuleManifest>(outcome)) {
        std::string kinds;
        // The kinds are joined without a separator, which is enough for the table: one kind gives
        // "[vesk:x]" and none gives "[]".
        for (const auto& k : manifest->event_kinds) kinds += module_manifest::format_module_ref(k);
        first = "manifest " + manifest->id + " " + manifest->version + " [" + kinds + "]";
      } else if (message_of<ModuleLog>(outcome) != nullptr) {
        first = "log " + log_text(outcome);
      } else if (std::holds_alternative<LineError>(outcome)) {
        first = "error";
      } else if (std::holds_alternative<EndOfStream>(outcome)) {
        first = "end";
        EXPECT_EQ((co_await m->child.wait()).code, 0);
      }
    };  // the module is dropped with the body: killed, whatever it was doing
    drive(io, body());
    EXPECT_EQ(first, c.first) << c.id;
  }
}

TEST_F(FakeModuleTest, SeesOnlyItsVariablesItsFolderAndNoArguments) {
  asio::io_context io;
  std::vector<std::string> reports;
  const std::vector<std::string> temp{"TEMP=/tmp"};
  auto body = [&]() -> awaitable<void> {
    auto m = start_module(co_await asio::this_coro::executor, "acme.scale", folder_.path(), temp);
    if (!m) co_return;
    auto tx = co_await handshake(*m, "acme.scale",
                                 parsed(R"({"script":[{"report":"env"},{"report":"cwd"},{"report":"args"}]})"));
    // The script's steps report in order on one output stream, so the index in `reports` matches
    // the step's place in the script.
    for (int i = 0; i < 3; ++i) reports.push_back(log_text(co_await read_module_line(m->output)));
  };
  drive(io, body());
  ASSERT_EQ(reports.size(), 3u);
  // TEMP is expected first although start_module() appends it last: the comparison is with the
  // names in sorted order.
  EXPECT_EQ(reports[0], "TEMP=/tmp\nVESK_MODULE_ID=acme.scale\nVESK_MODULE_VERSION=1.0.0");
  // A process is told its working folder with symbolic links resolved, so the temporary path has
  // to be resolved in the same way before comparing.
  EXPECT_EQ(reports[1], std::filesystem::canonical(folder_.path()).string());
  EXPECT_EQ(reports[2], "");
}

TEST_F(FakeModuleTest, AnswersCommandsAndHealthChecksAndExitsOnStop) {
  asio::io_context io;
  // These stay empty if a line of another type arrives, and the ASSERTs after drive() then stop
  // the test before they are dereferenced. Values are copied here because the body's locals are
  // gone by then.
  std::optional<ModuleCommandResult> result;
  std::optional<ModuleHealth> health;
  bool ended = false;
  ExitStatus status;
  auto body = [&]() -> awaitable<void> {
    auto m = start_module(co_await asio::this_coro::executor, "acme.orders", folder_.path());
    if (!m) co_return;
    auto tx = co_await handshake(*m, "acme.orders",
                                 parsed(R"({"exit_code":4,"on_health_check":{"healthy":false,"detail":"paper out"}})"));
    const HostToModule command = HostCommand{"c-1", "data.query", "project:acme:orders.list", std::nullopt,
                                             parsed(R"({"limit":2})"), 1};
    const HostToModule health_check = HostHealthCheck{};
    const HostToModule stop = HostStop{"no_longer_desired"};
    EXPECT_TRUE(co_await tx.send(command));
    // Each answer is read before the next message is sent, so every reply on the single output
    // stream can be matched to its request.
    const LineOutcome answer = co_await read_module_line(m->output);
    if (const auto* r = message_of<ModuleCommandResult>(answer)) result = *r;
    EXPECT_TRUE(co_await tx.send(health_check));
    const LineOutcome report = co_await read_module_line(m->output);
    if (const auto* h = message_of<ModuleHealth>(report)) health = *h;
    EXPECT_TRUE(co_await tx.send(stop));
    // The next outcome after stop must be the end of the stream, so an extra line written on the
    // way out would fail the test too.
    ended = std::holds_alternative<EndOfStream>(co_await read_module_line(m->output));
    status = co_await m->child.wait();
  };
  drive(io, body());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->command_id, "c-1");
  // The config has no on_command, and the expected answer is then ok with the command's own
  // arguments, {"limit":2}, handed back.
  EXPECT_EQ(result->outcome, module_protocol::ModuleCommandOutcome(module_protocol::OutcomeOk{parsed(R"({"limit":2})")}));
  ASSERT_TRUE(health.has_value());
  EXPECT_FALSE(health->healthy);
  EXPECT_EQ(health->detail, "paper out");
  EXPECT_TRUE(ended);
  EXPECT_EQ(status.code, 4);
}

TEST_F(FakeModuleTest, ScriptedBadOutputReachesTheFramingAndTheLog) {
  // Has to be in place before the module starts, since the relay task logs while drive() is
  // running.
  vesk::testing::LogCapture log;
  asio::io_context io;
  std::vector<LineOutcome> outcomes;
  const std::string x64(64, 'x');
  // Inside the raw literals \n stays two characters, and the JSON parser turns it into a newline.
  // The x step writes 64 * 4096 = 262144 bytes with no newline, the very number in the expected
  // error, so the health message sent next continues the same line. The 65 bare newlines should
  // come back as one outcome, not 65.
  const std::string config = R"({"script":[)"
                             R"({"raw":"not json\n"},)"
                             R"({"raw":"\n","repeat":65},)"
                             R"({"raw":")" + x64 + R"(","repeat":4096},)"
                             R"({"send":{"type":"health","healthy":true}},)"
                             R"({"stderr":"e","repeat":20000},{"stderr":"\n"},)"
                             R"({"exit":3}]})";
  ExitStatus status;
  auto body = [&]() -> awaitable<void> {
    auto m = start_module(co_await asio::this_coro::executor, "acme.noisy", folder_.path());
    if (!m) co_return;
    auto tx = co_await handshake(*m, "acme.noisy", parsed(config));
    for (int i = 0; i < 5; ++i) outcomes.push_back(co_await read_module_line(m->output));
    status = co_await m->child.wait();
  };
  drive(io, body());
  ASSERT_EQ(outcomes.size(), 5u);
  // rfind with position 0 tests for a prefix; the rest of the text, the detail of the error, is
  // left open.
  EXPECT_EQ(error_text(outcomes[0]).rfind("bad message: ", 0), 0u) << error_text(outcomes[0]);
  EXPECT_EQ(error_text(outcomes[1]), "blank-line flooding");
  EXPECT_EQ(error_text(outcomes[2]), "line exceeds 262144 bytes");
  EXPECT_NE(message_of<ModuleHealth>(outcomes[3]), nullptr);  // the rest of the long line
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(outcomes[4]));
  EXPECT_EQ(status.code, 3);
  // The 20000 bytes would fill ten pieces of 2000, yet three are expected: the relay must cut a
  // long line into pieces and also limit how much of it reaches the log.
  EXPECT_EQ(log.count("[module stderr] " + std::string(2000, 'e') + " module=acme.noisy"), 3) << log.text();
}

TEST_F(FakeModuleTest, AModuleThatIgnoresStopRunsUntilKilled) {
  asio::io_context io;
  std::optional<std::size_t> first_to_end;
  ExitStatus status;
  auto body = [&]() -> awaitable<void> {
    auto m = start_module(co_await asio::this_coro::executor, "acme.stubborn", folder_.path());
    if (!m) co_return;
    auto tx = co_await handshake(*m, "acme.stubborn", parsed(R"({"on_stop":"ignore","on_input_end":"wait"})"));
    const HostToModule stop = HostStop{"version_change"};
    EXPECT_TRUE(co_await tx.send(stop));
    tx = InputQueueSender();  // its input is closed too
    // Index 1 means that the sleep ended first, so the module was still running 300 ms after stop
    // and the end of its input. wait() is then called again after the kill, so it has to stand
    // being abandoned once.
    auto r = co_await runtime::first_of(m->child.wait(), runtime::real_sleeper().sleep_for(300ms));
    first_to_end = r.index();
    m->child.kill();
    status = co_await m->child.wait();
  };
  drive(io, body());
  EXPECT_EQ(first_to_end, 1u);
  EXPECT_EQ(status.signal, SIGKILL);
  // A process ended by a signal has no exit code, so exactly one of the two fields is set.
  EXPECT_FALSE(status.code.has_value());
}

TEST_F(FakeModuleTest, EndsScriptedAfterCommandsOrByASignal) {
  struct Case {
    const char* config;
    int commands;
    std::optional<int> code;
    std::optional<int> signal;
    int answers;
  };
  // In the first case two unanswered commands lead to exit code 5. In the second the command is
  // answered before the signal, hence one answer. In the third a refusal still counts as an
  // answer, and the module ends with code 0 because its input does.
  const Case cases[] = {
      {R"({"on_command":"ignore","after_commands":{"count":2,"script":[{"exit":5}]}})", 2, 5, std::nullopt, 0},
      {R"({"after_commands":{"count":1,"script":[{"signal":9}]}})", 1, std::nullopt, SIGKILL, 1},
      {R"({"on_command":{"status":"refused","code":"BUSY","detail":"later"}})", 1, 0, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    int answers = 0;
    ExitStatus status;
    auto body = [&]() -> awaitable<void> {
      auto m = start_module(co_await asio::this_coro::executor, "acme.scripted", folder_.path());
      if (!m) co_return;
      auto tx = co_await handshake(*m, "acme.scripted", parsed(c.config));
      for (int i = 0; i < c.commands; ++i) {
        const HostToModule command = HostCommand{"c" + std::to_string(i), "data.mutate", std::nullopt, std::nullopt,
                                                 nullptr, 1};
        EXPECT_TRUE(co_await tx.send(command));
      }
      // Commands already queued must still reach the module after the sender is gone: the first
      // case gets its exit code 5 only once both have arrived.
      tx = InputQueueSender();  // input ends: a module still running exits with its code
      while (true) {
        auto outcome = co_await read_module_line(m->output);
        // Anything but a command result ends the count, normally the end of the stream.
        if (message_of<ModuleCommandResult>(outcome) == nullptr) break;
        ++answers;
      }
      status = co_await m->child.wait();
    };
    drive(io, body());
    EXPECT_EQ(answers, c.answers) << c.config;
    EXPECT_EQ(status.code, c.code) << c.config;
    EXPECT_EQ(status.signal, c.signal) << c.config;
  }
}

TEST_F(FakeModuleTest, WhatAModuleStartedGoesWhenItIsDropped) {
  asio::io_context io;
  pid_t sleeper = -1;
  auto body = [&]() -> awaitable<void> {
    auto m = start_module(co_await asio::this_coro::executor, "acme.forker", folder_.path());
    if (!m) co_return;
    auto tx = co_await handshake(*m, "acme.forker", parsed(R"({"script":[{"spawn_sleeper":true}]})"));
    const std::string text = log_text(co_await read_module_line(m->output));
    EXPECT_EQ(text.rfind("sleeper ", 0), 0u) << text;
    // The module names the sleeper by its number in the module's own
    // process namespace; this process knows it by another.
    if (text.rfind("sleeper ", 0) == 0) sleeper = testing::seen_here(std::stoi(text.substr(8)), ::getpid());
    EXPECT_GT(sleeper, 0);
    // Shows that the sleeper is alive while the module is held, so that its death further down can
    // be put down to dropping the module.
    EXPECT_FALSE(dead(sleeper));
  };
  drive(io, body());
  // Without this the test could pass with no sleeper at all, since dead(-1) finds no stat file and
  // returns true.
  ASSERT_GT(sleeper, 0);
  // The module was dropped when the body ended, but a kill takes effect a little later, so the
  // state is polled every 5 ms for up to 2 s. The check after the loop decides, as the loop may
  // also end by time.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (!dead(sleeper) && std::chrono::steady_clock::now() < until) ::usleep(5000);
  EXPECT_TRUE(dead(sleeper));
}

}  // namespace
}  // namespace vesk::module_supervisor
