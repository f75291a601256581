#include <gtest/gtest.h>

#include "client-core/inspection-policy/policy_reload_task.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_harness.h"
#include "tests/support/temp_dir.h"

namespace vesk::inspection_policy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool enabled(const InspectionPolicyHandle& handle) {
  const auto copy = handle.try_snapshot();
  return copy && copy->enabled;
}

TEST(InspectionPolicyReloadTask, ReloadsEveryTenSecondsUntilStopped) {
  testing::TempDir dir;
  dir.write("config.json", R"({"inspection": {"enabled": true}})");
  auto handle = new_inspection_policy_handle();
  testing::LoopHarness bench;
  runtime::BlockingPool pool(1);
  runtime::AsyncEvent stop;
  testing::LogCapture logs;

  bool ended = false;
  bench.spawn([&]() -> asio::awaitable<void> {
    co_await inspection_policy_reload_task(dir / "config.json", handle, pool, bench.sleeper(), stop);
    ended = true;
  });

  ASSERT_TRUE(bench.run_until([&] { return bench.sleeper().sleeping() == 1; }));
  bench.advance(9999ms);
  EXPECT_FALSE(enabled(*handle)) << "the first reload comes 10 s after the start";

  bench.advance(1ms);
  ASSERT_TRUE(bench.run_until([&] { return enabled(*handle) && bench.sleeper().sleeping() == 1; }));

  // A file broken in between disables inspection at the next reload.
  dir.write("config.json", "{");
  bench.advance(10s);
  ASSERT_TRUE(bench.run_until([&] { return !enabled(*handle) && bench.sleeper().sleeping() == 1; }));
  EXPECT_EQ(logs.count("policy reload failed: unknown error: config d'ispezione non applicabile "
                       "(config non deserializzabile)"),
            1);

  stop.set();
  ASSERT_TRUE(bench.run_until([&] { return ended; }));
  EXPECT_EQ(bench.sleeper().sleeping(), 0u);
}

TEST(InspectionPolicyReloadTask, LoadRunsOnTheBlockingPool) {
  testing::TempDir dir;
  dir.write("config.json", R"({"inspection": {"enabled": true, "max_per_minute": 5}})");
  auto handle = new_inspection_policy_handle();
  testing::LoopHarness bench;
  runtime::BlockingPool pool(1);
  std::optional<Result<void>> result;
  bench.spawn([&]() -> asio::awaitable<void> {
    result = co_await load_inspection_policy(pool, dir / "config.json", *handle);
  });
  ASSERT_TRUE(bench.run_until([&] { return result.has_value(); }));
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(handle->try_snapshot()->max_per_minute, 5u);
}

}  // namespace
}  // namespace vesk::inspection_policy
