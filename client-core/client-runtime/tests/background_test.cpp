/*
 * Checks what ends a run that has background tasks beside its body. Each test spawns tasks on the
 * coroutine's executor, passes a body to run_until_failure and inspects the Result that comes
 * back; the first test also reads the captured log.
 */
#include "client-core/client-runtime/background.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <string>

#include "base/runtime/sync.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_async.h"

namespace vesk::client_runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

awaitable<void> returns() { co_return; }

// The post gives up one turn of the executor first, so the exception comes from a resumed task and
// not from its first step.
awaitable<void> throws_after_a_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom");
}

// A task that dies by an exception stops the run (whatever it was waiting
// for) with an error naming it, and the log says so; a task that simply
// returns, and a cancelled one, are no fault.
TEST(BackgroundTasksTest, AnExceptionInATaskIsLoggedAndEndsTheRunWithAnError) {
  vesk::testing::LogCapture log;
  auto run = []() -> awaitable<Result<void>> {
    BackgroundTasks tasks(co_await asio::this_coro::executor);
    tasks.spawn("quiet", returns);
    tasks.spawn("demo", throws_after_a_turn);
    // Nothing sets this event, so the body cannot finish by itself and only the failing task can
    // end the run.
    runtime::AsyncEvent never;
    auto body = [&never]() -> awaitable<Result<void>> {
      co_await never.wait();
      co_return ok();
    };
    auto running = tasks.run_until_failure(body());
    co_return co_await std::move(running);
  };
  const Result<void> result = vesk::testing::run_async(run());
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message().find("background task demo failed: boom"), std::string::npos)
      << result.error().message();
  EXPECT_EQ(log.count("background task demo failed: boom"), 1) << log.text();
  EXPECT_EQ(log.count("ERROR"), 1) << log.text();
  EXPECT_EQ(log.count("quiet"), 0);
}

TEST(BackgroundTasksTest, TheRunEndsAsItsBodyDoesWhileNoTaskFailed) {
  auto run = []() -> awaitable<Result<void>> {
    BackgroundTasks tasks(co_await asio::this_coro::executor);
    tasks.spawn("quiet", returns);
    // The body ends with an error of its own, so the test can tell its result passed on unchanged
    // from a plain success.
    auto body = []() -> awaitable<Result<void>> { co_return Error::plain("body's own end"); };
    auto running = tasks.run_until_failure(body());
    co_return co_await std::move(running);
  };
  const Result<void> result = vesk::testing::run_async(run());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "body's own end");
}

}  // namespace
}  // namespace vesk::client_runtime
