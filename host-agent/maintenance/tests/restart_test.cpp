/*
 * Checks how an agent restart is answered, recorded and carried out. Each fixture test runs the
 * handler on a private event loop, reads its answer, then moves a fake clock and signals that the
 * answer was posted, in varying order, to see when the exit fires. The exit is a counter, so the
 * test process survives and one test can go through several restarts. A restart whose nonce
 * reaches the disk is answered as deferred; one whose nonce does not is answered as unconfirmable,
 * yet still exits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>

#include "host-agent/maintenance/restart.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vesk::maintenance {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RestartNonce, RandomBytesOrTheClockAsLittleEndian) {
  const RandomFill counting = [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
    return true;
  };
  const RandomFill failing = [](std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(restart_nonce(counting, 5), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  // The low byte comes first: 0x0102030405060708 gives 08 07 ... 01, and eight zero bytes fill up
  // the 16. The true return above is what keeps the clock out of the first case.
  EXPECT_EQ(restart_nonce(failing, 0x0102030405060708), "08070605040302010000000000000000");
  // A negative clock counts as zero; its two's complement bytes would have begun with f9ff.
  EXPECT_EQ(restart_nonce(failing, -7), std::string(32, '0'));
  const std::string real = restart_nonce(system_random, 0);
  EXPECT_EQ(real.size(), 32u);
  EXPECT_EQ(real.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Runs the handler and the exit task it starts on a private loop whose
// sleeps end only when the test advances the fake clock.
class RestartRun : public ::testing::Test {
 protected:
  RestartRun() {
    ctx_.nonce_folder = *platform::fs::HeldFolder::open_by_name(dir_ / "state/deep", true);
    ctx_.random = [this](std::span<std::uint8_t> out) {
      // The counter runs on across calls, so the first nonce is 00 to 0f and the next 10 to 1f,
      // which lets a test tell them apart.
      for (auto& b : out) b = next_byte_++;
      return true;
    };
    ctx_.system_info = [] { return *json::parse(R"({"hostname":"pos-1"})"); };
    ctx_.outcome_posted = posted_;
    ctx_.sleeper = &sleeper_;
    ctx_.exit_process = [this] { ++exits_; };
  }

  // Returns the handler's result once a single settle has finished it. The coroutine holds
  // references to the locals here, so the handler must answer without waiting on the fake clock;
  // only the exit task may stay parked afterwards.
  json::Value run(const std::string& id, std::string_view payload) {
    command::DeviceCommand cmd;
    cmd.id = id;
    cmd.kind = command::DeviceCommandKind::AgentRestart;
    cmd.payload = *json::parse(payload);
    std::optional<handlers::HandlerOutput> out;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { out.emplace(co_await agent_restart_run(ctx_, cmd)); },
                   asio::detached);
    settle();
    EXPECT_TRUE(out.has_value());
    auto* done = std::get_if<handlers::Completed>(&*out);
    EXPECT_NE(done, nullptr);
    return done ? done->result : json::Value();
  }
  void settle() {
    // A loop that ran out of work is stopped and would ignore later polls until restarted.
    io_.restart();
    io_.poll();
  }
  void advance(std::chrono::milliseconds by) {
    sleeper_.advance(by);
    settle();
  }

  testing::TempDir dir_;
  FakeClock clock_;
  // Built on clock_, so it must be declared after it.
  runtime::FakeSleeper sleeper_{clock_};
  asio::io_context io_;
  handlers::SharedOutcomePosted posted_ = std::make_shared<handlers::OutcomePostedSignals>();
  RestartContext ctx_;
  std::uint8_t next_byte_ = 0;
  int exits_ = 0;
};

TEST_F(RestartRun, WritesTheNonceAnswersAndExitsOnceTheAnswerIsPosted) {
  testing::LogCapture logs;
  const json::Value result = run("r1", R"({"reason":"update"})");
  const std::string nonce = "000102030405060708090a0b0c0d0e0f";
  // The whole text is compared, so key order counts too. The handler runs in this process, hence
  // its own pid.
  EXPECT_EQ(json::write_compact(result),
            R"({"code":"agent.restart.scheduled","outcome":"deferred","result":{"exitInMs":500,"pidBefore":)" +
                std::to_string(::getpid()) + R"(,"restartNonce":")" + nonce +
                R"(","systemInfoBefore":{"hostname":"pos-1"}},"retry":"none"})");
  EXPECT_EQ(testing::TempDir::read(dir_ / "state/deep/restart-nonce.txt"), nonce);  // no line end
  EXPECT_NE(logs.text().find("reason=update"), std::string::npos);

  // The answer is posted at once: the exit comes at 500 ms, not before.
  posted_->posted("r1");
  advance(499ms);
  EXPECT_EQ(exits_, 0);
  advance(1ms);
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(logs.count("exiting process for service-manager respawn"), 1);

  // A second restart replaces the nonce.
  run("r2", "null");
  EXPECT_EQ(testing::TempDir::read(dir_ / "state/deep/restart-nonce.txt"), "101112131415161718191a1b1c1d1e1f");
  posted_->posted("r2");
  advance(500ms);
  EXPECT_EQ(exits_, 2);
}

TEST_F(RestartRun, AHeldAnswerDelaysTheExitUpToTheCap) {
  run("held", "{}");
  // Well past the 500 ms delay, so the post alone releases the exit below, with no further clock
  // movement.
  advance(3000ms);
  EXPECT_EQ(exits_, 0);  // the post is still in flight
  posted_->posted("held");
  settle();
  EXPECT_EQ(exits_, 1);

  run("lost", "\"now\"");
  // Ends the fixed delay first, so the task is already waiting for the post when the clock moves
  // on: 500 + 9499 is 9999 ms, one short of the cap.
  advance(500ms);
  advance(9499ms);
  EXPECT_EQ(exits_, 1);
  advance(1ms);  // never posted: the cap ends the wait, 10 s after the answer
  EXPECT_EQ(exits_, 2);
}

TEST_F(RestartRun, AnUnwritableNonceFileMakesTheRestartUnconfirmable) {
  // A read-only folder refuses the write; as root it would not, so a folder
  // stands in the file's place there.
  const auto target = dir_ / "ro/restart-nonce.txt";
  // Creates the parent folder as well, with a directory under the nonce file's own name.
  std::filesystem::create_directories(target);
  ctx_.nonce_folder = *platform::fs::HeldFolder::open_by_name(dir_ / "ro");
  if (::geteuid() != 0) {
    std::filesystem::remove(target);
    ::chmod((dir_ / "ro").c_str(), 0555);
  }
  testing::LogCapture logs;
  // A reason that is not a string does not stop the restart.
  const std::string out = json::write_compact(run("r3", R"({"reason":5})"));
  // Only the start is compared, since the pid that follows varies.
  EXPECT_EQ(out.rfind(R"({"code":"agent.restart.unconfirmable","outcome":"uncertain","result":{"exitInMs":500,)", 0),
            0u)
      << out;
  // The answer still carries the nonce that could not be saved.
  EXPECT_NE(out.find(R"("restartNonce":"000102030405060708090a0b0c0d0e0f")"), std::string::npos);
  EXPECT_EQ(logs.count("failed to persist restart nonce; the restart will be UNCONFIRMABLE"), 1);
  posted_->posted("r3");
  advance(500ms);
  EXPECT_EQ(exits_, 1);

  ctx_.nonce_folder.reset();  // no folder for the nonce: nothing written, no warning
  // Drops the warning from the first half, which would otherwise be counted again below.
  logs.clear();
  EXPECT_EQ(json::write_compact(run("r4", "{}")).rfind(R"({"code":"agent.restart.unconfirmable")", 0), 0u);
  EXPECT_EQ(logs.count("failed to persist"), 0);
  posted_->posted("r4");
  advance(500ms);
  EXPECT_EQ(exits_, 2);
}

}  // namespace
}  // namespace vesk::maintenance
