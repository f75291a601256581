#include "platform/process/async_child.h"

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
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/sleep.h"
#include "tests/support/proc_stat.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::process {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

// Runs `body` on `io` (with `threads` threads) and fails the test instead of
// hanging when it takes longer than `limit`.
void drive(asio::io_context& io, awaitable<void> body, int threads = 1, std::chrono::milliseconds limit = 10s) {
  bool done = false;
  std::exception_ptr failure;
  asio::steady_timer guard(io, limit);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    guard.cancel();
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  ASSERT_TRUE(done) << "timed out";
  if (failure) std::rethrow_exception(failure);
}

// Opened and held as the agent holds a module's entry point: without
// following a link.
HeldProgram open_entry_point(const std::filesystem::path& path) {
  fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
  Result<HeldProgram> held = hold_opened(path, fd.get(), ::geteuid());
  if (!held.ok()) throw std::runtime_error(held.error().message());
  return std::move(held).value();
}

// System programs are often links ("/bin/sh"): resolved first.
HeldProgram open_system(const char* path) { return open_entry_point(std::filesystem::canonical(path)); }

// A start of a held program with no inherited environment, as the agent
// starts a module.
SpawnOptions by_descriptor(const HeldProgram& held, std::string program, std::vector<std::string> args = {}) {
  SpawnOptions o(StartKind::Attended);
  o.program = std::move(program);
  o.args = std::move(args);
  o.held = held;
  o.env = std::vector<std::string>{};
  o.stdin_mode = Stdio::Pipe;
  return o;
}

// True once `pid` has no live process: gone, or a zombie waiting for its
// new parent to reap it.
bool dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool dies_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!dead(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::usleep(5000);
  }
  return true;
}

awaitable<std::string> read_to_end(AsyncPipe& pipe) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = co_await pipe.read_some(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  co_return out;
}

class ChildTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  // No test may leave a child of this process behind, running or unreaped.
  void TearDown() override {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
};

// --- The start by descriptor -------------------------------------------------

TEST_F(ChildTest, RunsTheOpenedFileNotWhatThePathNamesLater) {
  vesk::testing::TempDir dir;
  const auto program = dir / "module";
  std::filesystem::copy_file("/bin/echo", program);
  auto fd = open_entry_point(program);
  // The path now names another program; the descriptor still holds the first.
  std::filesystem::copy_file("/bin/false", dir / "other");
  std::filesystem::rename(dir / "other", program);

  auto o = by_descriptor(fd, program.string(), {"checked", "and run"});
  o.stdin_mode = Stdio::Null;
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "checked and run\n");
  EXPECT_EQ(r->status.code, 0);
}

// A script is started by its judged name, so that its interpreter reads it
// by that name: one that finds its files beside "$0" works, no descriptor
// of it is left open in the child, and once its name leads elsewhere it is
// not started at all.
TEST_F(ChildTest, AScriptRunsByItsNameAndOnlyWhileThatNameLeadsToTheHeldFile) {
  vesk::testing::TempDir dir;
  const auto script = dir / "module";
  {
    // The shell's descriptors of the script, listed by a child of it: the
    // one it reads the script from, and no other.
    std::ofstream(script) << "#!/bin/sh\necho \"beside $1\" > \"$(dirname \"$0\")/note\"\necho \"$0\"\n"
                             "ls -l /proc/$$/fd | grep -c '/module$'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms(0750), std::filesystem::perm_options::replace);
  auto held = open_entry_point(script);
  auto o = by_descriptor(held, script.string(), {"ran"});
  o.stdin_mode = Stdio::Null;
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, script.string() + "\n1\n") << r->err;
  EXPECT_EQ(vesk::testing::TempDir::read(dir / "note"), "beside ran\n");

  {
    std::ofstream(dir / "other") << "#!/bin/sh\necho swapped\n";
  }
  std::filesystem::permissions(dir / "other", std::filesystem::perms(0750), std::filesystem::perm_options::replace);
  std::filesystem::rename(dir / "other", script);
  auto swapped = run(o);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().message(), "cannot start " + script.string() + ": replaced since it was judged");
}

TEST_F(ChildTest, SeesOnlyTheGivenEnvironmentFolderAndStreams) {
  vesk::testing::TempDir dir;
  testing::ScopedEnv leaked("VESK_PROCESS_TEST_TOKEN", "secret");
  // A descriptor the agent forgot to mark close-on-exec must not reach it.
  fd::UniqueFd forgotten(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(forgotten);

  auto env_fd = open_system("/usr/bin/env");
  auto o = by_descriptor(env_fd, "/usr/bin/env");
  o.env = std::vector<std::string>{"VESK_MODULE_ID=acme.scale", "VESK_MODULE_VERSION=1.2.0"};
  o.stdin_mode = Stdio::Null;
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "VESK_MODULE_ID=acme.scale\nVESK_MODULE_VERSION=1.2.0\n");

  auto sh_fd = open_system("/bin/sh");
  auto script = "pwd; if [ -e /proc/$$/fd/" + std::to_string(forgotten.get()) +
                " ]; then echo leaked; else echo clean; fi";
  auto s = by_descriptor(sh_fd, "/bin/sh", {"-c", script});
  s.cwd = dir.path();
  s.stdin_mode = Stdio::Null;
  auto shown = run(s);
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  EXPECT_EQ(shown->out, std::filesystem::canonical(dir.path()).string() + "\nclean\n");
}

TEST_F(ChildTest, AFailedStartIsAnErrorWithTheSystemText) {
  vesk::testing::TempDir dir;
  const auto text = dir.write("not-a-program", "hello\n");
  auto fd = open_entry_point(text);
  auto r = spawn(by_descriptor(fd, text.string()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ProcessErrc::Spawn));
  EXPECT_EQ(r.error().message(), "cannot start " + text.string() + ": Permission denied");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "Permission denied");
}

// --- AsyncChild ----------------------------------------------------------------

TEST_F(ChildTest, ReportsAnExitCodeOrTheSignalThatEndedIt) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 3", 3, std::nullopt},
      {"exit 0", 0, std::nullopt},
      {"kill -KILL $$", std::nullopt, SIGKILL},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  auto sh = open_system("/bin/sh");
  for (const Case& c : cases) {
    asio::io_context io;
    ExitStatus status;
    const SpawnOptions options = by_descriptor(sh, "/bin/sh", {"-c", c.script});
    auto body = [&]() -> awaitable<void> {
      auto child = AsyncChild::spawn(co_await asio::this_coro::executor, options);
      EXPECT_TRUE(child.ok());
      if (!child.ok()) co_return;
      status = co_await child->wait();
      EXPECT_TRUE(child->try_status().has_value());
    };
    drive(io, body());
    EXPECT_EQ(status.code, c.code) << c.script;
    EXPECT_EQ(status.signal, c.signal) << c.script;
  }
}

TEST_F(ChildTest, PipesCarryLargeDataBothWaysAtOnce) {
  auto cat = open_system("/bin/cat");
  const std::string big(300000, 'm');  // far beyond a pipe's buffer
  asio::io_context io;
  std::string echoed;
  std::string err;
  ExitStatus status;
  const auto options = by_descriptor(cat, "/bin/cat");
  drive(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto child = AsyncChild::spawn(ex, options);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) co_return;
    AsyncPipe in = child->take_stdin();
    AsyncPipe out = child->take_stdout();
    AsyncPipe err_pipe = child->take_stderr();
    EXPECT_FALSE(child->take_stdout().is_open());  // taken once
    asio::co_spawn(ex, [&, in = std::move(in)]() mutable -> awaitable<void> {
      auto w = co_await in.write_all(big);
      EXPECT_TRUE(w.ok());
      in.close();
    }, asio::detached);
    echoed = co_await read_to_end(out);
    err = co_await read_to_end(err_pipe);
    status = co_await child->wait();
  }());
  EXPECT_EQ(echoed.size(), big.size());
  EXPECT_EQ(echoed, big);
  EXPECT_EQ(err, "");
  EXPECT_EQ(status.code, 0);
}

TEST_F(ChildTest, WritingToAChildThatClosedItsInputIsAnError) {
  auto sh = open_system("/bin/sh");
  asio::io_context io;
  const auto options = by_descriptor(sh, "/bin/sh", {"-c", "exec 0<&-; exit 0"});
  drive(io, [&]() -> awaitable<void> {
    auto child = AsyncChild::spawn(co_await asio::this_coro::executor, options);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) co_return;
    AsyncPipe in = child->take_stdin();
    co_await child->wait();
    auto w = co_await in.write_all("anyone?\n");
    EXPECT_FALSE(w.ok());
    if (w.ok()) co_return;
    EXPECT_TRUE(w.error().is(ProcessErrc::Io));
    EXPECT_EQ(w.error().message(), "Broken pipe");
  }());
}

TEST_F(ChildTest, DroppingTheOwnerKillsTheWholeGroupAndReapsTheChild) {
  auto sh = open_system("/bin/sh");
  asio::io_context io;
  pid_t child_pid = -1;
  pid_t grandchild = -1;
  const auto options = by_descriptor(sh, "/bin/sh", {"-c", "sleep 30 & echo $!; exec sleep 30"});
  drive(io, [&]() -> awaitable<void> {
    auto child = AsyncChild::spawn(co_await asio::this_coro::executor, options);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) co_return;
    child_pid = child->pid();
    AsyncPipe out = child->take_stdout();
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      auto n = co_await out.read_some(&c, 1);
      if (!n.ok() || *n == 0) break;
      line += c;
    }
    grandchild = testing::seen_here(std::stoi(line), ::getpid());
    EXPECT_GT(grandchild, 0);
    EXPECT_FALSE(dead(grandchild));
  }());  // the child is dropped here, still running
  ASSERT_GT(grandchild, 0);
  errno = 0;
  EXPECT_EQ(::waitpid(child_pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(dies_within(grandchild, 2s));
}

TEST_F(ChildTest, WhatIsLeftOfTheGroupEndsWithTheChild) {
  auto sh = open_system("/bin/sh");
  asio::io_context io;
  pid_t grandchild = -1;
  ExitStatus status;
  // A moment between the line and the end, to find the grandchild by the
  // number this process knows it by.
  const auto options = by_descriptor(sh, "/bin/sh", {"-c", "sleep 30 >/dev/null & echo $!; sleep 0.5; exit 5"});
  drive(io, [&]() -> awaitable<void> {
    auto child = AsyncChild::spawn(co_await asio::this_coro::executor, options);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) co_return;
    AsyncPipe out = child->take_stdout();
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      auto n = co_await out.read_some(&c, 1);
      if (!n.ok() || *n == 0) break;
      line += c;
    }
    grandchild = testing::seen_here(std::stoi(line), ::getpid());
    EXPECT_GT(grandchild, 0);
    co_await read_to_end(out);
    status = co_await child->wait();
    EXPECT_TRUE(dies_within(grandchild, 2s));  // before the owner is dropped
  }());
  EXPECT_EQ(status.code, 5);
}

TEST_F(ChildTest, AWaitCanBeGivenUpAndTakenAgain) {
  auto sleep = open_system("/bin/sleep");
  asio::io_context io;
  std::optional<std::size_t> winner;
  ExitStatus status;
  const auto options = by_descriptor(sleep, "/bin/sleep", {"30"});
  drive(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto child = AsyncChild::spawn(ex, options);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) co_return;
    auto r = co_await runtime::first_of(child->wait(), runtime::real_sleeper().sleep_for(50ms));
    winner = r.index();
    EXPECT_FALSE(child->try_status().has_value());
    child->kill();
    status = co_await child->wait();
    auto again = co_await child->wait();  // an ended child stays ended
    EXPECT_EQ(again.signal, SIGKILL);
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(status.signal, SIGKILL);
}

// A child that ends before its wait is queued, on any thread of the loop,
// must still be seen: each of these ends at once and is awaited only later.
TEST_F(ChildTest, EndsThatComeBeforeTheWaitAreNotLost) {
  auto program = open_system("/bin/true");
  asio::io_context io(4);
  int seen = 0;
  std::mutex mu;
  auto quiet = by_descriptor(program, "/bin/true");
  quiet.stdin_mode = Stdio::Null;
  quiet.stdout_mode = Stdio::Null;
  quiet.stderr_mode = Stdio::Null;
  drive(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<AsyncChild> children;
    for (int i = 0; i < 16; ++i) {
      auto child = AsyncChild::spawn(ex, quiet);
      EXPECT_TRUE(child.ok());
      if (child.ok()) children.push_back(std::move(*child));
    }
    co_await runtime::real_sleeper().sleep_for(100ms);
    for (auto& child : children) {
      auto status = co_await child.wait();
      std::lock_guard lock(mu);
      if (status.code == 0) ++seen;
    }
  }(), 4);
  EXPECT_EQ(seen, 16);
}

}  // namespace
}  // namespace vesk::platform::process
