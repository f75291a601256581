#include "client-core/module-supervisor/log_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/runtime/sync.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_harness.h"

namespace vesk::module_supervisor {
namespace {

using namespace std::chrono_literals;

// The window counts bytes, not lines: lines of any size are written while
// they fit, the first that does not ends the window's room (smaller ones
// after it included), and the count is reported once, when the next window
// opens.
TEST(LogBudget, AWindowWritesItsBytesAndReportsWhatItDroppedWhenTheNextOpens) {
  vesk::testing::LogCapture log;
  FakeClock clock;
  LogBudget budget("acme.scale", clock);
  constexpr std::size_t kLine = 8000;
  const std::size_t fitting = kLogBudgetBytes / kLine;
  for (std::size_t i = 0; i < fitting; ++i) ASSERT_TRUE(budget.take(kLine)) << i;
  EXPECT_EQ(budget.until_room(), std::chrono::steady_clock::duration::zero());
  EXPECT_FALSE(budget.closed());
  EXPECT_FALSE(budget.take(kLine));
  EXPECT_TRUE(budget.closed());
  EXPECT_FALSE(budget.take(1));  // the room is gone for the window, small lines too
  EXPECT_EQ(budget.until_room(), kLogBudgetWindow);
  clock.advance(kLogBudgetWindow - 1ms);
  EXPECT_FALSE(budget.take(1));
  EXPECT_EQ(budget.until_room(), 1ms);
  EXPECT_EQ(log.count("lines suppressed"), 0);
  clock.advance(1ms);
  EXPECT_FALSE(budget.closed());
  EXPECT_TRUE(budget.take(kLogBudgetBytes));  // a whole window's worth fits a fresh window
  EXPECT_EQ(log.count("module log budget exceeded \u2014 3 lines suppressed module=acme.scale budget=204800 bytes "
                      "per 10s"),
            1)
      << log.text();
  // Nothing dropped since: nothing to report.
  budget.flush();
  EXPECT_EQ(log.count("lines suppressed"), 1);
}

// The gateway's share counts the same way and tells its own name.
TEST(LogBudget, TheGatewaysShareSaysWhoseLinesItLeftOut) {
  vesk::testing::LogCapture log;
  FakeClock clock;
  LogBudget budget("gateway", clock, LogBudget::Source::Gateway);
  ASSERT_TRUE(budget.take(kLogBudgetBytes));
  EXPECT_FALSE(budget.take(1));
  EXPECT_FALSE(budget.take(1));
  clock.advance(kLogBudgetWindow);
  EXPECT_TRUE(budget.take(1));
  EXPECT_EQ(log.count("gateway log budget exceeded \u2014 2 lines suppressed budget=204800 bytes per 10s"), 1)
      << log.text();
  EXPECT_EQ(log.count("module="), 0) << log.text();
}

// Lines dropped and no later line to open the next window: the budget's
// own timer tells their count once their window has passed. It exists only
// while lines are owed: nothing sleeps before the first drop or after the
// count is told.
TEST(LogBudget, WhatAWindowDroppedIsToldByItsOwnTimerWhenNoLaterLineComes) {
  vesk::testing::LogCapture log;
  vesk::testing::LoopHarness bench;
  LogBudget budget("gateway", bench.clock(), LogBudget::Source::Gateway);
  runtime::StopRequest stop;
  bench.spawn(budget.tell_dropped(bench.sleeper(), stop));
  bench.poll();
  ASSERT_TRUE(budget.take(kLogBudgetBytes));
  bench.poll();
  EXPECT_EQ(bench.sleeper().sleeping(), 0u) << "a timer while nothing is owed";

  for (int i = 0; i < 1370; ++i) ASSERT_FALSE(budget.take(100));
  bench.poll();
  EXPECT_EQ(bench.sleeper().sleeping(), 1u);
  bench.advance(kLogBudgetWindow - 1ms);
  EXPECT_EQ(log.count("lines suppressed"), 0) << log.text();
  bench.advance(1ms);
  EXPECT_EQ(log.count("gateway log budget exceeded \u2014 1370 lines suppressed"), 1) << log.text();
  EXPECT_EQ(bench.sleeper().sleeping(), 0u) << "a timer after the count was told";

  // Lines counted without asking, in the window the timer opened, are told
  // when that one ends.
  bench.advance(3s);
  budget.drop(5);
  bench.poll();
  bench.advance(kLogBudgetWindow - 3s);
  EXPECT_EQ(log.count("gateway log budget exceeded \u2014 5 lines suppressed"), 1) << log.text();
  EXPECT_EQ(log.count("lines suppressed"), 2);

  stop.request();
  EXPECT_TRUE(bench.run_until([&] { return bench.sleeper().sleeping() == 0; }));
  bench.poll();
}

// One budget per module assignment, whoever asks: the session, the error
// relay and the outbox (by the event's source) share it, and a restarted
// module finds what its window has spent. One that nobody holds and whose
// window has passed is reported and dropped when another is made.
TEST(LogShares, OneBudgetPerAssignmentKeptWhileItMatters) {
  vesk::testing::LogCapture log;
  FakeClock clock;
  LogShares shares(clock);
  auto scale = shares.budget_for("acme.scale@p1");
  EXPECT_EQ(shares.budget_for("acme.scale@p1"), scale);
  EXPECT_NE(shares.budget_for("acme.scale@p2"), scale);

  ASSERT_TRUE(scale->take(kLogBudgetBytes));
  EXPECT_FALSE(scale->take(1));
  LogBudget* spent = scale.get();
  scale.reset();  // the module ended; its events still name it
  EXPECT_EQ(shares.budget_for("acme.scale@p1").get(), spent);
  EXPECT_FALSE(shares.budget_for("acme.scale@p1")->take(1));  // a restart earns no fresh window

  clock.advance(kLogBudgetWindow);
  (void)shares.budget_for("other.module@p1");
  EXPECT_EQ(log.count("module log budget exceeded \u2014 2 lines suppressed module=acme.scale"), 1) << log.text();
  EXPECT_TRUE(shares.budget_for("acme.scale@p1")->take(kLogBudgetBytes));
}

}  // namespace
}  // namespace vesk::module_supervisor
