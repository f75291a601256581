#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unwind.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <optional>

#include "base/runtime/stop_request.h"
#include "base/runtime/unless_stopped.h"
#include "base/time/clock.h"

// Every exception the program raises or raises again passes here (the C++
// library calls the unwinder through its import), so a test can count what
// a step unwound.
namespace {
std::atomic<int> unwinds_raised{0};
}  // namespace

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(struct _Unwind_Exception* exception) {
  using Raise = _Unwind_Reason_Code (*)(struct _Unwind_Exception*);
  static const Raise raise = reinterpret_cast<Raise>(::dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  unwinds_raised.fetch_add(1);
  return raise(exception);
}

namespace vesk::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The stop's time runs from the first request: a wait inside it gets what
// it asks while the stop has room, what is left before the kept-back end
// once it has not, and nothing past that; a later request moves nothing.
TEST(StopRequest, AWaitInsideTheStopEndsBeforeItsKeptBackEnd) {
  FakeClock clock;
  StopRequest stop(clock, 10s, 2s);
  EXPECT_FALSE(stop.requested());
  EXPECT_EQ(stop.left(), 10s);
  EXPECT_EQ(stop.bound(4s), 4s);

  clock.advance(30s);  // time before the request does not count
  stop.request();
  EXPECT_TRUE(stop.requested());
  EXPECT_TRUE(stop.event().is_set());
  struct Case {
    std::chrono::milliseconds since_request;
    std::chrono::milliseconds left;
    std::chrono::milliseconds bound_of_4s;
  };
  std::chrono::milliseconds passed = 0ms;
  for (const Case& c : {Case{0ms, 10000ms, 4000ms}, Case{3000ms, 7000ms, 4000ms}, Case{5500ms, 4500ms, 2500ms},
                        Case{7500ms, 2500ms, 500ms}, Case{8000ms, 2000ms, 0ms}, Case{9900ms, 100ms, 0ms},
                        Case{12000ms, 0ms, 0ms}}) {
    SCOPED_TRACE(c.since_request.count());
    clock.advance(c.since_request - passed);
    passed = c.since_request;
    if (c.since_request == 3000ms) stop.request();  // changes nothing
    EXPECT_EQ(stop.left(), c.left);
    EXPECT_EQ(stop.bound(4s), c.bound_of_4s);
  }
}

boost::asio::awaitable<int> answered(int value) { co_return value; }

boost::asio::awaitable<int> never_answered() {
  asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
  co_await forever.async_wait(asio::use_awaitable);
  co_return -1;
}

// A call that ends before any stop gives its answer, and the stop's wait it
// raced is cut quietly: no exception per call (the loop's every pull is
// raced so); a stop requested while a call waits still cuts it.
TEST(UnlessStopped, ACallEndingFirstLeavesNoExceptionAndAStopStillCutsAWaitingOne) {
  FakeClock clock;
  StopRequest stop(clock, 10s, 2s);
  asio::io_context io;
  int answered_right = 0;
  std::optional<std::optional<int>> cut;
  const int before = unwinds_raised.load();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          auto asking = unless_stopped(&stop, answered(i));
          const std::optional<int> got = co_await std::move(asking);
          if (got == i) ++answered_right;
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(answered_right, 50);
  EXPECT_EQ(unwinds_raised.load() - before, 0) << "exceptions raised by 50 calls that ended first";

  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto waiting = unless_stopped(&stop, never_answered());
        cut.emplace(co_await std::move(waiting));
      },
      asio::detached);
  asio::post(io, [&] { stop.request(); });
  io.run();
  ASSERT_TRUE(cut.has_value());
  EXPECT_FALSE(cut->has_value());
}

}  // namespace
}  // namespace vesk::runtime
