#include "base/time/clock.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(BootClock, CountsAtLeastAsFarAsTheSteadyClockAndNeverGoesBack) {
  // The steady clock stops while the machine sleeps and the boot clock does
  // not, so read after it, the boot clock is never behind it.
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  const BootTime first = system_clock().boot_now();
  EXPECT_GE(first.time_since_epoch(), steady);
  const BootTime second = system_clock().boot_now();
  EXPECT_GE(second, first);
}

TEST(FakeClock, AdvanceMovesEveryClockAndSuspendLeavesTheSteadyClockBehind) {
  FakeClock clock;
  const auto wall0 = clock.now();
  const auto steady0 = clock.steady_now();
  const auto boot0 = clock.boot_now();

  clock.advance(2s);
  EXPECT_EQ(clock.now() - wall0, 2s);
  EXPECT_EQ(clock.steady_now() - steady0, 2s);
  EXPECT_EQ(clock.boot_now() - boot0, 2s);

  clock.suspend(1h);
  EXPECT_EQ(clock.now() - wall0, 1h + 2s);
  EXPECT_EQ(clock.steady_now() - steady0, 2s);
  EXPECT_EQ(clock.boot_now() - boot0, 1h + 2s);
}

}  // namespace
}  // namespace vesk
