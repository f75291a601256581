#include "client-core/module-supervisor/message_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace vesk::module_supervisor {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

const Duration kBatchTime = kMessageInterval * static_cast<std::int64_t>(kMessagesPerResume);

// A reader that reads whenever the budget lets it and otherwise sleeps as
// long as it is told: how many messages it handles in `window`.
std::size_t handled_within(MessageBudget& budget, FakeClock& clock, Duration window) {
  const auto end = clock.steady_now() + window;
  std::size_t handled = 0;
  while (true) {
    const Duration wait = budget.until_room();
    if (wait == Duration::zero()) {
      budget.spend();
      ++handled;
      continue;
    }
    if (clock.steady_now() + wait > end) return handled;
    clock.advance(wait);
  }
}

TEST(MessageBudget, WhatIsHandledInAnyWindowIsAtMostTheBurstAndTheRateTimesTheWindow) {
  for (const Duration window : {Duration(0ms), Duration(1ms), Duration(99ms), Duration(100ms), Duration(1s),
                                Duration(10s), Duration(60s)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(window).count());
    FakeClock clock;
    MessageBudget budget(clock);
    const std::size_t earned = static_cast<std::size_t>(window / kMessageInterval);
    const std::size_t handled = handled_within(budget, clock, window);
    EXPECT_LE(handled, kMessageBurst + earned);
    // Reading in batches loses less than one batch of the rate.
    EXPECT_GT(handled + kMessagesPerResume, kMessageBurst + earned);
  }
}

TEST(MessageBudget, AnEmptyBudgetWaitsForABatchAndAnIdleOneRefillsToTheBurstOnly) {
  FakeClock clock;
  MessageBudget budget(clock);
  for (std::size_t i = 0; i < kMessageBurst; ++i) {
    ASSERT_EQ(budget.until_room(), Duration::zero()) << i;
    budget.spend();
  }
  EXPECT_EQ(budget.until_room(), kBatchTime);
  clock.advance(kMessageInterval * 3 + 1ms);
  EXPECT_EQ(budget.until_room(), Duration::zero());
  for (int i = 0; i < 3; ++i) budget.spend();
  // The part of an interval already passed counts toward the next message.
  EXPECT_EQ(budget.until_room(), kBatchTime - 1ms);

  // A long quiet time fills the bucket to its burst, no further.
  clock.advance(1h);
  EXPECT_EQ(handled_within(budget, clock, Duration::zero()), kMessageBurst);
}

TEST(MessageBudget, AClockThatGoesBackEarnsNothing) {
  FakeClock clock;
  clock.advance(10s);
  MessageBudget budget(clock);
  for (std::size_t i = 0; i < kMessageBurst; ++i) budget.spend();
  clock.advance(-5s);
  EXPECT_EQ(budget.until_room(), kBatchTime);
  clock.advance(kBatchTime);
  EXPECT_EQ(budget.until_room(), Duration::zero());
  EXPECT_EQ(handled_within(budget, clock, Duration::zero()), kMessagesPerResume);
}

}  // namespace
}  // namespace vesk::module_supervisor
