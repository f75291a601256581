#include "platform/process/capped_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/loop_harness.h"
#include "tests/support/proc_stat.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::process {
namespace {

using namespace std::chrono_literals;

SpawnOptions shell(std::string script) {
  SpawnOptions o(StartKind::Attended);
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class CappedRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  Result<CappedRun> run(SpawnOptions o, OutputCaps caps) {
    return testing::run_async(run_capped(std::move(o), caps, runtime::real_sleeper(), 30s));
  }
};

TEST_F(CappedRunTest, KeepsTheFirstBytesOfEachStreamAndDrainsTheRest) {
  struct Case {
    std::size_t out_bytes;
    std::size_t err_bytes;
  };
  // Above the caps, and far above a pipe's buffer (within the read burst):
  // a program that could not write on would never end.
  for (const Case c : {Case{200000, 10}, Case{4u << 20, 300000}, Case{5, 0}}) {
    const std::string script = "head -c " + std::to_string(c.out_bytes) + " /dev/zero | tr '\\0' a; head -c " +
                               std::to_string(c.err_bytes) + " /dev/zero | tr '\\0' b >&2; exit 3";
    Result<CappedRun> r = run(shell(script), OutputCaps{100000, 50000});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_FALSE(r->timed_out());
    const CappedOutput& o = *r->output;
    EXPECT_EQ(o.status.code, 3);
    EXPECT_EQ(o.out, std::string(std::min<std::size_t>(c.out_bytes, 100000), 'a'));
    EXPECT_EQ(o.err, std::string(std::min<std::size_t>(c.err_bytes, 50000), 'b'));
    EXPECT_EQ(o.out_cut, c.out_bytes > 100000);
    EXPECT_EQ(o.err_cut, c.err_bytes > 50000);
  }
}

// A program that writes more than the read burst, on either stream, is
// read at the budget's pace: with the clock standing still the run reads
// the burst and then leaves the pipe full, so the program waits on it and
// the agent does no work for it; each second of the clock lets a second's
// bytes in, and the program then ends as it would have, its output cut.
//
// The program writes whole pipe-fuls (dd, 64 KiB a write, a pipe's default
// size): a write that fits is copied under the pipe's lock, so every read
// finds the pipe empty or full, and a second's allowance buys a second's
// bytes however the machine schedules the writer. A writer of smaller
// pieces (head writes 8 KiB at a time) is caught one or two pieces a read
// when it runs late, and each such read costs the read floor: the count of
// seconds would then measure the machine, not the pace.
TEST_F(CappedRunTest, AProgramWritingPastTheBurstIsReadAtABoundedPace) {
  constexpr std::int64_t kBlock = 64 * 1024;
  constexpr std::int64_t kPerSecond = kReadBytesPerInterval * (1000ms / kReadInterval);
  static_assert(kReadBurstBytes % kBlock == 0 && kPerSecond % kBlock == 0 && kBlock >= kReadFloorBytes);
  constexpr std::int64_t kBlocks = (kReadBurstBytes + 3 * kPerSecond) / kBlock;
  for (const char* redirect : {"", " >&2"}) {
    SCOPED_TRACE(*redirect == '\0' ? "standard output" : "standard error");
    testing::LoopHarness bench;
    std::optional<Result<CappedRun>> got;
    const SpawnOptions o = shell("dd if=/dev/zero bs=" + std::to_string(kBlock) + " count=" + std::to_string(kBlocks) +
                                " status=none" + redirect + "; exit 5");
    bench.spawn([&]() -> boost::asio::awaitable<void> {
      auto running = run_capped(o, OutputCaps{100, 100}, bench.sleeper(), 60000ms);
      got.emplace(co_await std::move(running));
    });
    // The limit sleeps from the start; the reader sleeps beside it once its
    // allowance is spent. Until the last second the program cannot have
    // ended (it has more left than a pipe holds), so the second sleeper is
    // the reader, not the grace after the program's end.
    const auto paused = [&] { return bench.run_until([&] { return got || bench.sleeper().sleeping() >= 2; }, 20s); };
    ASSERT_TRUE(paused());
    ASSERT_FALSE(got.has_value()) << "the program's output was read without pause";
    bench.run_until([] { return false; }, 100ms);  // nothing more is read while the clock stands still
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(bench.sleeper().sleeping(), 2u);
    for (int second = 1; second <= 2; ++second) {
      bench.advance(1s);
      ASSERT_TRUE(paused());
      ASSERT_FALSE(got.has_value()) << "read faster than the pace after " << second << " s";
    }
    // The third second's allowance covers the rest: the program ends, and
    // the run with it, with no more time. Whether the reader has paused
    // again by then is the scheduler's, so this waits for the end alone.
    bench.advance(1s);
    ASSERT_TRUE(bench.run_until([&] { return got.has_value(); }, 20s)) << "the third second did not let the rest in";
    ASSERT_TRUE(got->ok()) << got->error().message();
    ASSERT_FALSE((*got)->timed_out());
    const CappedOutput& output = *(*got)->output;
    EXPECT_EQ(output.status.code, 5);
    EXPECT_EQ(*redirect == '\0' ? output.out_cut : output.err_cut, true);
  }
}

TEST_F(CappedRunTest, StartFailureCarriesTheSystemText) {
  SpawnOptions o(StartKind::Attended);
  o.program = "/nonexistent/probe";
  Result<CappedRun> r = run(o, OutputCaps{10, 10});
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "not found");
}

TEST_F(CappedRunTest, AtTheLimitTheWholeGroupIsKilled) {
  testing::TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  testing::LoopHarness bench;
  std::optional<Result<CappedRun>> got;
  // The background sleeper keeps the pipes open after its parent is killed.
  SpawnOptions o = shell("sleep 30 & echo $! > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file +
                         "; exec sleep 30");
  bench.spawn([&]() -> boost::asio::awaitable<void> {
    auto running = run_capped(o, OutputCaps{10, 10}, bench.sleeper(), 5000ms);
    got.emplace(co_await std::move(running));
  });
  ASSERT_TRUE(bench.run_until([&] { return std::filesystem::exists(pid_file); }));
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  grandchild = vesk::testing::seen_here(grandchild, ::getpid());
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(gone(grandchild));
  bench.advance(4999ms);
  EXPECT_FALSE(got.has_value());
  bench.advance(1ms);
  ASSERT_TRUE(bench.run_until([&] { return got.has_value(); }));
  ASSERT_TRUE(got->ok());
  EXPECT_TRUE((*got)->timed_out());
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (!gone(grandchild) && std::chrono::steady_clock::now() < until) ::usleep(5000);
  EXPECT_TRUE(gone(grandchild));
}

// The child ends at once, having left a grandchild in a session of its own
// that holds both pipes open: the run ends kPipeGrace after the child with
// what the child wrote, whether or not the child had a group of its own.
// Started as an identity of its own (so not apart from this process, where
// what the child leaves would end with its namespace as the child ends).
TEST_F(CappedRunTest, AGrandchildInItsOwnSessionHoldsTheRunOnlyForTheGrace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a start as an identity of its own needs root's rights";
  for (const bool own_group : {false, true}) {
    SCOPED_TRACE(own_group ? "own group" : "no group of its own");
    testing::TempDir dir;
    const std::string pid_file = (dir.path() / "pid").string();
    const std::string ready = (dir.path() / "ready").string();
    testing::LoopHarness bench;
    std::optional<Result<CappedRun>> got;
    // The child waits on the FIFO until the grandchild is in its session:
    // before that, the child's end would kill it with the group.
    SpawnOptions o = shell("mkfifo " + ready + "; echo marker; setsid -f sh -c 'echo $$ > " + pid_file + ".tmp; mv " +
                           pid_file + ".tmp " + pid_file + "; echo > " + ready + "; exec sleep 30'; read x < " +
                           ready + "; exit 0");
    o.new_process_group = own_group;
    o.run_as = RunAs{::getuid(), ::getgid(), {}};
    bench.spawn([&]() -> boost::asio::awaitable<void> {
      auto running = run_capped(o, OutputCaps{100, 100}, bench.sleeper(), 30000ms);
      got.emplace(co_await std::move(running));
    });
    // The child has ended: the grace runs beside the limit.
    ASSERT_TRUE(bench.run_until([&] { return bench.sleeper().sleeping() == 2 && std::filesystem::exists(pid_file); }));
    struct Reaper {
      pid_t pid = 0;
      ~Reaper() {
        if (pid > 0) ::kill(pid, SIGKILL);  // it is init's to reap, not ours
      }
    } grandchild;
    std::ifstream(pid_file) >> grandchild.pid;
    ASSERT_GT(grandchild.pid, 0);
    EXPECT_FALSE(got.has_value());
    bench.advance(kPipeGrace);
    ASSERT_TRUE(bench.run_until([&] { return got.has_value(); }));
    ASSERT_TRUE(got->ok()) << got->error().message();
    ASSERT_FALSE((*got)->timed_out());
    EXPECT_EQ((*got)->output->status.code, 0);
    EXPECT_EQ((*got)->output->out, "marker\n");
  }
}

}  // namespace
}  // namespace vesk::platform::process
