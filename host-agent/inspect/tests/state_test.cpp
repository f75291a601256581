/*
 * Drives the preamble through a fake clock and a real policy handle, so that window edges can be
 * hit to the second without waiting. Bench joins the two to one state; its helpers run a coroutine
 * to its end and hand back plain values, and each test starts with an empty window and a disabled
 * policy.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "host-agent/inspect/state.h"
#include "tests/support/run_async.h"

namespace vesk::inspect {
namespace {

using namespace std::chrono_literals;
using inspection_policy::InspectionPolicy;

InspectionPolicy enabled_policy(std::uint32_t per_minute) {
  InspectionPolicy p;
  p.enabled = true;
  p.max_per_minute = per_minute;
  p.allowed_paths = {"/srv/logs"};
  return p;
}

// Member order matters: `state` is built from `policy` and keeps a pointer to `clock`, so both are
// declared before it and outlive it.
struct Bench {
  FakeClock clock;
  inspection_policy::SharedInspectionPolicy policy = inspection_policy::new_inspection_policy_handle();
  SharedInspectState state = build_inspect_state(policy, clock);

  void set(InspectionPolicy p) { testing::run_async(policy->replace(std::move(p))); }
  // The refusal text, or "" when admitted.
  std::string admit() {
    Result<InspectionPolicy> r = testing::run_async(state->preamble());
    return r.ok() ? "" : r.error().message();
  }
  InspectHandlerState::WindowView window() { return testing::run_async(state->window_for_test()); }
};

TEST(InspectPreamble, SlidingWindowCountsAdmissionsOfTheLastMinute) {
  Bench b;
  b.set(enabled_policy(2));
  EXPECT_EQ(b.admit(), "");
  b.clock.advance(10s);
  EXPECT_EQ(b.admit(), "");
  EXPECT_EQ(b.admit(), "rate-exceeded");
  // A refused attempt is not recorded: it does not push the window on.
  EXPECT_EQ(b.window().admissions, 2u);
  // Now at 59 s, with admissions at 0 s and 10 s both still inside the window.
  b.clock.advance(49s);
  EXPECT_EQ(b.admit(), "rate-exceeded");
  b.clock.advance(1s);  // 60 s after the first admission
  EXPECT_EQ(b.admit(), "");
  EXPECT_EQ(b.admit(), "rate-exceeded");
  // At 70 s the admission from 10 s is gone and the one from 60 s remains, so one of the two slots
  // is free.
  b.clock.advance(10s);  // 60 s after the second
  EXPECT_EQ(b.admit(), "");
}

TEST(InspectPreamble, ZeroPerMinuteAdmitsOnePerMinute) {
  Bench b;
  b.set(enabled_policy(0));
  EXPECT_EQ(b.admit(), "");
  EXPECT_EQ(b.admit(), "rate-exceeded");
  // The window holds the limit actually applied, 1, not the policy's 0.
  EXPECT_EQ(b.window().limit, 1u);
  b.clock.advance(60s);
  EXPECT_EQ(b.admit(), "");
}

TEST(InspectPreamble, DisabledRefusesWithoutTouchingTheWindow) {
  Bench b;
  EXPECT_EQ(b.admit(), "inspection-disabled");  // the handle starts disabled
  b.set(enabled_policy(5));
  EXPECT_EQ(b.admit(), "");
  InspectionPolicy off = enabled_policy(5);
  off.enabled = false;
  b.set(off);
  // Were these refusals to reach the window, the count below would exceed 1.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.admit(), "inspection-disabled");
  EXPECT_EQ(b.window().admissions, 1u);
  EXPECT_EQ(b.window().limit, 5u);
}

TEST(InspectPreamble, AdmittedCommandGetsItsOwnCopyOfThePolicy) {
  Bench b;
  b.set(enabled_policy(5));
  Result<InspectionPolicy> got = testing::run_async(b.state->preamble());
  ASSERT_TRUE(got.ok());
  // Replacing the policy after admission must not alter the copy that a running command holds.
  b.set(InspectionPolicy::disabled());
  EXPECT_TRUE(got->enabled);
  EXPECT_EQ(got->allowed_paths, std::vector<std::string>{"/srv/logs"});
}

TEST(InspectPreamble, RefusalEndsTheCommandAsATerminalFailureWithTheBareText) {
  Bench b;
  // No policy has been set, so the handle is still disabled.
  PreambleOutcome out = testing::run_async(inspect_preamble(*b.state));
  ASSERT_FALSE(out.policy);
  ASSERT_TRUE(out.refusal);
  const auto* denied = std::get_if<handlers::Denied>(&*out.refusal);
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->message, "inspection-disabled");
  EXPECT_EQ(denied->code, "inspection-disabled");

  // The audit line keeps the code; a full window has its own.
  b.set(enabled_policy(0));
  // Takes the single slot that a limit of 0 grants, so the next preamble meets a full window.
  EXPECT_EQ(b.admit(), "");
  out = testing::run_async(inspect_preamble(*b.state));
  ASSERT_TRUE(out.refusal);
  // Fetched again because `out` was assigned a new outcome, and the earlier pointer referred to
  // the old one.
  denied = std::get_if<handlers::Denied>(&*out.refusal);
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->message, "rate-exceeded");
  EXPECT_EQ(denied->code, "rate-exceeded");
}

}  // namespace
}  // namespace vesk::inspect
