#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "client-core/inspection-policy/policy_reload_task.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vesk::inspection_policy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs ready handlers until `done` holds; blocking-pool work finishes on its
// own thread, so this waits for it briefly in real time.
template <typename Pred>
bool pump_until(asio::io_context& io, Pred done) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    io.restart();
    io.poll();
    if (!done()) std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(InspectionPolicyReloadTask, ReloadsEveryTenSecondsUntilStopped) {
  testing::TempDir dir;
  dir.write("config.json", R"({"inspection": {"enabled": true}})");
  auto handle = InspectionPolicyHandle::create();
  asio::io_context io;
  asio::thread_pool pool(1);
  FakeClock clock;
  runtime::FakeSleeper sleeper(clock);
  runtime::AsyncEvent stop;
  testing::LogCapture logs;

  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await inspection_policy_reload_task(dir / "config.json", handle, pool, sleeper, stop);
    ended = true;
  }, asio::detached);

  ASSERT_TRUE(pump_until(io, [&] { return sleeper.sleeping() == 1; }));
  sleeper.advance(9999ms);
  io.restart();
  io.poll();
  EXPECT_FALSE(handle->enabled()) << "the first reload comes 10 s after the start";

  sleeper.advance(1ms);
  ASSERT_TRUE(pump_until(io, [&] { return handle->enabled() && sleeper.sleeping() == 1; }));

  // A file broken in between disables inspection at the next reload.
  dir.write("config.json", "{");
  sleeper.advance(10s);
  ASSERT_TRUE(pump_until(io, [&] { return !handle->enabled() && sleeper.sleeping() == 1; }));
  EXPECT_EQ(logs.count("policy reload failed: unknown error: config d'ispezione non applicabile "
                       "(config non deserializzabile)"),
            1);

  stop.set();
  ASSERT_TRUE(pump_until(io, [&] { return ended; }));
  EXPECT_EQ(sleeper.sleeping(), 0u);
}

TEST(InspectionPolicyReloadTask, LoadRunsOnTheBlockingPool) {
  testing::TempDir dir;
  dir.write("config.json", R"({"inspection": {"enabled": true, "max_per_minute": 5}})");
  auto handle = InspectionPolicyHandle::create();
  asio::io_context io;
  asio::thread_pool pool(1);
  std::optional<Result<void>> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await load_inspection_policy_async(pool, dir / "config.json", handle);
  }, asio::detached);
  ASSERT_TRUE(pump_until(io, [&] { return result.has_value(); }));
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(handle->snapshot().max_per_minute, 5u);
}

}  // namespace
}  // namespace vesk::inspection_policy
