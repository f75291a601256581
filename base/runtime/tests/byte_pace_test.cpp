#include "base/runtime/byte_pace.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>

#include "base/runtime/tests/pump.h"

namespace vesk::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// 100 bytes, then 10 a second; reading resumes once 10 are back.
constexpr BytePaceTerms kTerms{100, 10, 1s, 10, 1};

// Starts a read's wait on `io`; `passed` is set once the read may be made.
void await_turn(asio::io_context& io, BytePace& pace, bool& passed) {
  asio::co_spawn(
      io,
      [&pace, &passed]() -> asio::awaitable<void> {
        co_await pace.before_read();
        passed = true;
      },
      asio::detached);
  pump(io);
}

// A read that waited on a quiet stream is charged from the budget as it is
// when the bytes come, full: the quiet time does not pay for it as well, so
// the burst is not had twice in a row.
TEST(BytePace, AReadAfterAQuietSpellIsChargedFromTheBudgetItFindsNotTwice) {
  asio::io_context io;
  FakeClock clock;
  FakeSleeper sleeper(clock);
  BytePace pace(sleeper, kTerms);
  bool passed = false;
  await_turn(io, pace, passed);
  ASSERT_TRUE(passed);
  sleeper.advance(60s);  // the stream was quiet while its read waited
  pace.charge(100);

  passed = false;
  await_turn(io, pace, passed);
  EXPECT_FALSE(passed);
  sleeper.advance(1s);
  pump(io);
  EXPECT_TRUE(passed);
}

// Four bytes, then four a second, each read charged four before it is made:
// a second's worth of bytes per read.
constexpr BytePaceTerms kPoolTerms{4, 4, 1s, 0, 4, FloorCharged::BeforeRead};

// Readers of one pool in debt are let through in the order they came, each
// when the debt up to its own floor is paid: what a reader that went first
// brought beyond its floor later does not hold back those already waiting.
TEST(BytePace, APoolsReadersWaitTheirTurnsInTheOrderTheyCame) {
  asio::io_context io;
  FakeClock clock;
  FakeSleeper sleeper(clock);
  BytePool pool(kPoolTerms, clock.steady_now());
  BytePace first(sleeper, pool);
  BytePace second(sleeper, pool);
  BytePace third(sleeper, pool);
  bool passed[3] = {};
  await_turn(io, first, passed[0]);
  await_turn(io, second, passed[1]);
  await_turn(io, third, passed[2]);
  EXPECT_TRUE(passed[0]);
  EXPECT_FALSE(passed[1]);
  first.charge(400);  // its read brought far more than its floor
  sleeper.advance(1s);
  pump(io);
  EXPECT_TRUE(passed[1]);
  EXPECT_FALSE(passed[2]);
  sleeper.advance(1s);
  pump(io);
  EXPECT_TRUE(passed[2]);
  EXPECT_EQ(sleeper.sleeping(), 0u);

  // The next read pays for all of it.
  bool later = false;
  await_turn(io, first, later);
  sleeper.advance(99s);
  pump(io);
  EXPECT_FALSE(later);
  sleeper.advance(2s);
  pump(io);
  EXPECT_TRUE(later);
}

// While the pool is in debt a stream's first read passes at once within
// the allowance (and is charged); its next read, and the first read of a
// stream past the allowance, wait their turns.
TEST(BytePace, AFreshStreamsFirstReadPassesWithinThePoolsAllowance) {
  asio::io_context io;
  FakeClock clock;
  FakeSleeper sleeper(clock);
  BytePool pool(kPoolTerms, clock.steady_now(), FirstReads{1, 1h});
  BytePace busy(sleeper, pool);
  bool passed = false;
  await_turn(io, busy, passed);
  busy.charge(40);  // ten seconds of debt

  BytePace fresh(sleeper, pool);
  bool fresh_first = false;
  await_turn(io, fresh, fresh_first);
  EXPECT_TRUE(fresh_first);
  bool fresh_second = false;
  await_turn(io, fresh, fresh_second);
  EXPECT_FALSE(fresh_second);

  BytePace past_allowance(sleeper, pool);
  bool past_first = false;
  await_turn(io, past_allowance, past_first);
  EXPECT_FALSE(past_first);
  // 36 bytes of debt before the fresh stream's first read, its floor and
  // then its second's: eleven seconds, twelve for the one after it.
  sleeper.advance(11s);
  pump(io);
  EXPECT_TRUE(fresh_second);
  EXPECT_FALSE(past_first);
  sleeper.advance(1s);
  pump(io);
  EXPECT_TRUE(past_first);
}

// A stream's stop ends its wait. Within a pool the floor it charged for a
// read it waited on goes back, so the readers behind it wait no longer for
// it; a budget of its own is read as fast as it comes once stopped.
TEST(BytePace, AStopEndsTheWaitAndAPoolsReaderGivesItsFloorBack) {
  asio::io_context io;
  FakeClock clock;
  FakeSleeper sleeper(clock);
  BytePool pool(kPoolTerms, clock.steady_now());
  StopRequest closed;
  BytePace first(sleeper, pool);
  BytePace stopped(sleeper, pool, &closed);
  BytePace behind(sleeper, pool);
  bool passed[3] = {};
  await_turn(io, first, passed[0]);
  await_turn(io, stopped, passed[1]);
  await_turn(io, behind, passed[2]);
  ASSERT_FALSE(passed[1]);
  closed.request();
  pump(io);
  EXPECT_TRUE(passed[1]);
  // Its read is not made; the one behind it still waits its own turn ...
  EXPECT_FALSE(passed[2]);
  // ... and a reader coming now waits behind that one only.
  BytePace next(sleeper, pool);
  bool next_passed = false;
  await_turn(io, next, next_passed);
  sleeper.advance(2s);
  pump(io);
  EXPECT_TRUE(passed[2]);
  EXPECT_TRUE(next_passed);

  StopRequest exited;
  BytePace own(sleeper, kTerms, &exited);
  own.charge(1000);
  bool own_passed = false;
  await_turn(io, own, own_passed);
  EXPECT_FALSE(own_passed);
  exited.request();
  pump(io);
  EXPECT_TRUE(own_passed);
  own_passed = false;
  await_turn(io, own, own_passed);
  EXPECT_TRUE(own_passed);
}

}  // namespace
}  // namespace vesk::runtime
