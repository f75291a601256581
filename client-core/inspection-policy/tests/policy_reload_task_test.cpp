/*
 * Runs the policy reload coroutine on a test loop whose sleeper is advanced by hand, so ten-second
 * intervals cost no real time. Each test writes config.json, spawns the task with a policy handle
 * and a stop request, waits until the task is asleep, moves the time, and reads the handle to see
 * whether a pass ran. That wait must come first, so that the time moved falls within the task's
 * interval.
 */
#include <gtest/gtest.h>

#include "client-core/inspection-policy/policy_reload_task.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_harness.h"
#include "tests/support/temp_dir.h"

namespace vesk::inspection_policy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// No snapshot gives false, just as a disabled policy does, so a wait for `enabled` simply goes on.
bool enabled(const InspectionPolicyHandle& handle) {
  const auto copy = handle.try_snapshot();
  return copy && copy->enabled;
}

TEST(InspectionPolicyReloadTask, ReloadsEveryTenSecondsUntilStopped) {
  testing::TempDir dir;
  dir.write("config.json", R"({"inspection": {"enabled": true}})");
  auto handle = new_inspection_policy_handle();
  testing::LoopHarness bench;
  runtime::StopRequest stop;
  testing::LogCapture logs;

  bool ended = false;
  // The coroutine holds references to the test's locals, so the loop must run until `ended` is set
  // before the test returns.
  bench.spawn([&]() -> asio::awaitable<void> {
    co_await inspection_policy_reload_task(dir / "config.json", handle, bench.sleeper(), stop);
    ended = true;
  });

  ASSERT_TRUE(bench.run_until([&] { return bench.sleeper().sleeping() == 1; }));
  bench.advance(9999ms);
  EXPECT_FALSE(enabled(*handle)) << "the first reload comes 10 s after the start";

  bench.advance(1ms);
  // Waiting for the sleeper as well makes sure that the next advance meets a task already in its
  // new interval.
  ASSERT_TRUE(bench.run_until([&] { return enabled(*handle) && bench.sleeper().sleeping() == 1; }));

  // A file broken in between disables inspection at the next reload.
  dir.write("config.json", "{");
  bench.advance(10s);
  ASSERT_TRUE(bench.run_until([&] { return !enabled(*handle) && bench.sleeper().sleeping() == 1; }));
  EXPECT_EQ(logs.count("policy reload failed: unknown error: config d'ispezione non applicabile "
                       "(config non deserializzabile)"),
            1);

  stop.request();
  ASSERT_TRUE(bench.run_until([&] { return ended; }));
  // No time was advanced after the stop, so the task left its sleep because of the stop, not
  // because the interval ran out.
  EXPECT_EQ(bench.sleeper().sleeping(), 0u);
}

// A stop that comes as the interval ends is a stop: the loop runs no pass
// after it, as it runs none after a stop that came first.
TEST(InspectionPolicyReloadTask, AStopAsTheIntervalEndsRunsNoFurtherPass) {
  testing::TempDir dir;
  dir.write("config.json", R"({"inspection": {"enabled": true}})");
  auto handle = new_inspection_policy_handle();
  testing::LoopHarness bench;
  runtime::StopRequest stop;

  bool ended = false;
  bench.spawn([&]() -> asio::awaitable<void> {
    co_await inspection_policy_reload_task(dir / "config.json", handle, bench.sleeper(), stop);
    ended = true;
  });
  ASSERT_TRUE(bench.run_until([&] { return bench.sleeper().sleeping() == 1; }));
  bench.sleeper().advance(10s);
  stop.request();
  ASSERT_TRUE(bench.run_until([&] { return ended; }));
  // The file on disk enables inspection, so a handle that is still disabled shows that no pass
  // read it.
  EXPECT_FALSE(enabled(*handle)) << "a pass ran after the stop";
  EXPECT_EQ(bench.sleeper().sleeping(), 0u);
}

}  // namespace
}  // namespace vesk::inspection_policy
