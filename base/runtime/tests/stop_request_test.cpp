#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "base/runtime/sleep.h"
#include "base/runtime/stop_request.h"
#include "base/runtime/unless_stopped.h"
#include "base/runtime/wake.h"
#include "base/time/clock.h"
#include "tests/support/unwinds.h"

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
  const int before = vesk::testing::unwinds_raised();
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
  EXPECT_EQ(vesk::testing::unwinds_raised() - before, 0) << "exceptions raised by 50 calls that ended first";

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

// A call answered from elsewhere, as a gateway call is: its answer comes
// back through the scheduler.
boost::asio::awaitable<int> answered_after_a_pass(int value) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return value;
}

// The session's loop cuts every pull and wait through one cut. A call that
// ends first costs the scheduler only what the call itself needs, and no
// exception; racing each call against a wait on the stop of its own (two
// coroutines, a parked wait and its cancelled end) cost each pull a pass
// more, twice the passes of these calls. The stop still cuts the call in
// flight, and every call after it is never started.
TEST(StopCut, CallsThroughOneCutCostNoPassOfTheirOwnAndAStopCutsTheOneInFlight) {
  FakeClock clock;
  StopRequest stop(clock, 10s, 2s);
  asio::io_context io;
  constexpr int kCalls = 100;
  int answered_right = 0;
  std::optional<std::optional<int>> in_flight;
  std::optional<bool> wait_ended;
  std::optional<std::optional<int>> after;
  bool started_after = false;
  StopCut cut(&stop);
  const int unwinds_before = vesk::testing::unwinds_raised();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kCalls; ++i) {
          auto asking = cut.run(answered_after_a_pass(i));
          const std::optional<int> got = co_await std::move(asking);
          if (got == i) ++answered_right;
        }
      },
      asio::detached);
  const std::size_t passes = io.run();
  EXPECT_EQ(answered_right, kCalls);
  EXPECT_EQ(vesk::testing::unwinds_raised() - unwinds_before, 0) << "exceptions raised by calls that ended first";
  // Each call's own pass; the first call also parks the one wait on the
  // stop.
  EXPECT_LE(passes, std::size_t{kCalls} + 4) << "scheduler passes for " << kCalls << " calls";

  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto waiting = cut.run(never_answered());
        in_flight.emplace(co_await std::move(waiting));
        auto sleeping = cut.run(until_passed(real_sleeper(), 1h));
        wait_ended = co_await std::move(sleeping);
        auto asking = cut.run([&]() -> asio::awaitable<int> {
          started_after = true;
          co_return 1;
        }());
        after.emplace(co_await std::move(asking));
      },
      asio::detached);
  asio::post(io, [&] { stop.request(); });
  io.run();
  ASSERT_TRUE(in_flight.has_value());
  EXPECT_FALSE(in_flight->has_value()) << "the call waiting when the stop came is cut";
  EXPECT_EQ(wait_ended, std::optional<bool>(false)) << "a wait after the stop never ends as passed";
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
  EXPECT_FALSE(started_after) << "a call after the stop is never started";
}

// A pull that sleeps on the fake clock before it answers.
boost::asio::awaitable<int> answered_after(Sleeper& sleeper, std::chrono::steady_clock::duration after, int value) {
  auto sleeping = sleeper.sleep_for(after);
  co_await std::move(sleeping);
  co_return value;
}

// A call through a cut is still its caller's: when the caller is cancelled
// (a race it lost: the session's end by a failed background task, the
// daemon's by the drive's end), the call in flight is cancelled at once, as
// a stop cancels it. A long poll or a back-off (five minutes for a revoked
// device) must not hold the caller's end.
TEST(StopCut, TheCallersOwnCancellationStillCutsTheCallInFlight) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  StopRequest stop(clock, 10s, 2s);
  asio::io_context io;
  StopCut cut(&stop);
  struct Case {
    const char* what;
    std::function<asio::awaitable<void>()> call;
  };
  const Case cases[] = {
      {"a wait through the cut",
       [&]() -> asio::awaitable<void> {
         auto waiting = cut.run(until_passed(sleeper, 5min));
         co_await std::move(waiting);
       }},
      {"a call with an answer through the cut",
       [&]() -> asio::awaitable<void> {
         auto asking = cut.run(answered_after(sleeper, 5min, 7));
         co_await std::move(asking);
       }},
      {"a single call cut by the stop",
       [&]() -> asio::awaitable<void> {
         auto asking = unless_stopped(&stop, answered_after(sleeper, 5min, 7));
         co_await std::move(asking);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto calling = c.call();
          auto lost_at = sleeper.sleep_for(1min);
          auto racing = first_of(std::move(calling), std::move(lost_at));
          co_await std::move(racing);
        },
        [&](std::exception_ptr) { ended = true; });
    io.restart();
    io.poll();
    ASSERT_EQ(sleeper.sleeping(), 2u);
    sleeper.advance(1min);
    io.restart();
    io.poll();
    EXPECT_TRUE(ended) << "the race was lost at one minute, yet its caller waits for the call it cancelled";
    EXPECT_EQ(sleeper.sleeping(), 0u) << "the cancelled call is still waiting";
    // What is left waiting ends with the next case's first pass.
    sleeper.advance(5min);
    io.restart();
    io.poll();
  }
  EXPECT_FALSE(stop.requested());
}

// The deadline and the wake-up a race waits on, cut when the other side
// ends first, end quietly (a child's end, a send or an answer beating its
// deadline; a supervisor's rest ended by a wake-up, or its wake-up wait by
// the rest's end): no exception per race, and the side that ends first
// still wins.
TEST(QuietWaits, ADeadlineOrAWakeUpCutByTheOtherSideLeavesNoException) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  WakeSignal wake;
  asio::io_context io;
  int answers_first = 0;
  int deadlines_first = 0;
  int wake_ups_first = 0;
  const int before = vesk::testing::unwinds_raised();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
          for (Sleeper* on : {static_cast<Sleeper*>(&sleeper), &real_sleeper()}) {
            auto racing = first_of(answered(i), until_passed(*on, 1h));
            auto first = co_await std::move(racing);
            if (first.index() == 0 && std::get<0>(first) == i) ++answers_first;
          }
          auto resting = first_of(until_passed(sleeper, 0s), until_set(wake));
          auto rest = co_await std::move(resting);
          if (rest.index() == 0) ++deadlines_first;
          wake.notify();
          auto woken = first_of(until_passed(sleeper, 1h), until_set(wake));
          auto wake_up = co_await std::move(woken);
          if (wake_up.index() == 1) ++wake_ups_first;
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(answers_first, 40);
  EXPECT_EQ(deadlines_first, 20);
  EXPECT_EQ(wake_ups_first, 20);
  EXPECT_FALSE(wake.pending());
  EXPECT_EQ(sleeper.sleeping(), 0u);
  EXPECT_EQ(vesk::testing::unwinds_raised() - before, 0) << "exceptions raised by 80 races";
}

}  // namespace
}  // namespace vesk::runtime
