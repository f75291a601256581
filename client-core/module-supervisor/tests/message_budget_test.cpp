#include "client-core/module-supervisor/message_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace vesk::module_supervisor {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

const Duration kBatchTime = kMessageInterval * static_cast<std::int64_t>(kMessagesPerResume);

// An ordinary message line.
constexpr std::size_t kShortLine = 100;

// Far more reads than any window here pays for: a budget that never makes
// the reader wait is told by the counts, not by a loop without end.
constexpr std::size_t kUnbudgeted = 1'000'000;

// A reader that reads lines of `line_bytes` whenever the budget lets it and
// otherwise sleeps as long as it is told: how many it handles in `window`.
std::size_t handled_within(MessageBudget& budget, FakeClock& clock, Duration window,
                           std::size_t line_bytes = kShortLine) {
  const auto end = clock.steady_now() + window;
  std::size_t handled = 0;
  while (handled < kUnbudgeted) {
    const Duration wait = budget.until_room();
    if (wait == Duration::zero()) {
      budget.output().charge(line_bytes);
      budget.spend();
      ++handled;
      continue;
    }
    if (clock.steady_now() + wait > end) return handled;
    clock.advance(wait);
  }
  return handled;
}

TEST(MessageBudget, WhatIsHandledInAnyWindowIsAtMostTheBurstAndTheRateTimesTheWindow) {
  for (const Duration window : {Duration(0ms), Duration(1ms), Duration(99ms), Duration(100ms), Duration(1s),
                                Duration(10s), Duration(60s)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(window).count());
    FakeClock clock;
    runtime::FakeSleeper sleeper(clock);
    MessageBudget budget(sleeper);
    const std::size_t earned = static_cast<std::size_t>(window / kMessageInterval);
    const std::size_t handled = handled_within(budget, clock, window);
    EXPECT_LE(handled, kMessageBurst + earned);
    // Reading in batches loses less than one batch of the rate.
    EXPECT_GT(handled + kMessagesPerResume, kMessageBurst + earned);
  }
}

TEST(MessageBudget, AnEmptyBudgetWaitsForABatchAndAnIdleOneRefillsToTheBurstOnly) {
  FakeClock clock;
  runtime::FakeSleeper sleeper(clock);
  MessageBudget budget(sleeper);
  for (std::size_t i = 0; i < kMessageBurst; ++i) {
    ASSERT_EQ(budget.until_room(), Duration::zero()) << i;
    budget.output().charge(kShortLine);
    budget.spend();
  }
  EXPECT_EQ(budget.until_room(), kBatchTime);
  clock.advance(kMessageInterval * 3 + 1ms);
  EXPECT_EQ(budget.until_room(), Duration::zero());
  for (int i = 0; i < 3; ++i) {
    budget.output().charge(kShortLine);
    budget.spend();
  }
  // The part of an interval already passed counts toward the next message.
  EXPECT_EQ(budget.until_room(), kBatchTime - 1ms);

  // A long quiet time fills the bucket to its burst, no further.
  clock.advance(1h);
  EXPECT_EQ(handled_within(budget, clock, Duration::zero()), kMessageBurst);
}

TEST(MessageBudget, AClockThatGoesBackEarnsNothing) {
  FakeClock clock;
  clock.advance(10s);
  runtime::FakeSleeper sleeper(clock);
  MessageBudget budget(sleeper);
  for (std::size_t i = 0; i < kMessageBurst; ++i) {
    budget.output().charge(kShortLine);
    budget.spend();
  }
  clock.advance(-5s);
  EXPECT_EQ(budget.until_room(), kBatchTime);
  clock.advance(kBatchTime);
  EXPECT_EQ(budget.until_room(), Duration::zero());
  EXPECT_EQ(handled_within(budget, clock, Duration::zero()), kMessagesPerResume);
}

// Lines of 200 KB: the bytes, not the lines, set the pace. Over any window
// what is read is at most the byte burst, the byte rate times the window
// and one line of debt, and the reader loses less than a resume's worth.
TEST(MessageBudget, BigLinesArePacedByTheirBytes) {
  constexpr std::size_t kBigLine = 200 * 1000;
  const auto rate_bytes = [](Duration window) {
    return static_cast<std::int64_t>(window / kByteInterval) * kBytesPerInterval;
  };
  for (const Duration window : {Duration(0ms), Duration(10ms), Duration(1s), Duration(10s), Duration(60s)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(window).count());
    FakeClock clock;
    runtime::FakeSleeper sleeper(clock);
    MessageBudget budget(sleeper);
    const std::size_t handled = handled_within(budget, clock, window, kBigLine);
    const std::int64_t read = static_cast<std::int64_t>(handled * kBigLine);
    EXPECT_LE(read, kByteBurst + rate_bytes(window) + static_cast<std::int64_t>(kBigLine));
    EXPECT_GT(read + kBytesPerResume + static_cast<std::int64_t>(kBigLine), kByteBurst + rate_bytes(window));
  }
  // A minute of 200 KB lines: about 1 MB a second, some 5 lines a second, not 200.
  FakeClock clock;
  runtime::FakeSleeper sleeper(clock);
  MessageBudget budget(sleeper);
  const std::size_t handled = handled_within(budget, clock, 60s, kBigLine);
  EXPECT_LT(handled, 350u);
}

TEST(MessageBudget, ADebtOfBytesIsPaidBackBeforeTheNextRead) {
  FakeClock clock;
  runtime::FakeSleeper sleeper(clock);
  MessageBudget budget(sleeper);
  budget.output().charge(static_cast<std::size_t>(kByteBurst) - 10);
  EXPECT_EQ(budget.until_room(), Duration::zero());  // ten bytes left: one more line may be read
  budget.output().charge(256 * 1024);                           // ... and it was a long one
  // Back to zero, then a resume's worth.
  const std::int64_t owed = 256 * 1024 - 10 + kBytesPerResume;
  EXPECT_EQ(budget.until_room(), kByteInterval * ((owed + kBytesPerInterval - 1) / kBytesPerInterval));
  clock.advance(budget.until_room());
  EXPECT_EQ(budget.until_room(), Duration::zero());
}

// A module writing a byte at a time: every read brings one byte, inside a
// line or not. Each costs the floor, so past the burst the reads a minute
// are what the byte rate pays for at the floor (some 500 a second), not one
// per byte; and the reader waits inside a line as between lines.
TEST(MessageBudget, ReadsOfAByteAreChargedTheFloorInsideALine) {
  FakeClock clock;
  runtime::FakeSleeper sleeper(clock);
  MessageBudget budget(sleeper);
  std::size_t reads = 0;
  const auto end = clock.steady_now() + 60s;
  while (reads < kUnbudgeted) {
    const Duration wait = budget.output().until_room();
    if (wait == Duration::zero()) {
      budget.output().charge(1);
      ++reads;
      continue;
    }
    if (clock.steady_now() + wait > end) break;
    clock.advance(wait);
  }
  const std::int64_t paid = kByteBurst + 60'000 / kByteInterval.count() * kBytesPerInterval;
  EXPECT_LE(static_cast<std::int64_t>(reads), paid / kByteFloorPerRead + 1);
  EXPECT_GT(static_cast<std::int64_t>(reads) + kBytesPerResume / kByteFloorPerRead, paid / kByteFloorPerRead);
  EXPECT_LT(reads, 60u * 600);
}

}  // namespace
}  // namespace vesk::module_supervisor
