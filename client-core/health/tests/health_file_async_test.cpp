/*
 * Runs one asynchronous snapshot write from a coroutine and checks its result, the bytes on disk
 * and the thread on which the coroutine continues.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "client-core/health/health_file_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::health {
namespace {

namespace asio = boost::asio;

TEST(HealthFileAsync, WritesOnTheBlockingPoolAndResumesTheSession) {
  testing::TempDir dir;
  asio::io_context io;
  runtime::BlockingPool pool(1);
  const HealthSnapshot snapshot = HealthSnapshot::fresh("host-agent", "1.8.18", "d", "s");
  std::optional<Result<void>> result;
  std::thread::id resumed_on;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await write_snapshot_async(pool, dir / "health.json", snapshot);
    resumed_on = std::this_thread::get_id();
  }, asio::detached);
  io.run();  // ends once the coroutine has finished
  // Stays empty if the coroutine never got past its await, so this must hold before the result is
  // dereferenced.
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
  // Only this thread runs the io_context, so a coroutine continued on the pool's worker would have
  // recorded a different id.
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_EQ(testing::TempDir::read(dir / "health.json"), render_snapshot(snapshot));
}

}  // namespace
}  // namespace vesk::health
