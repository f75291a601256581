/*
 * Checks Lockout's limits by feeding it failures, checks and resets at explicit times, so nothing
 * depends on the real clock. The first test replays lists of steps, built by small helpers, each
 * list on a fresh Lockout. The others look at how keys are kept apart, when table entries are
 * dropped, and what a failure stamped far in the future does to the locks of others.
 */
#include "client-core/password-consent/lockout.h"

#include <gtest/gtest.h>

namespace pc = vesk::password_consent;
using namespace std::chrono_literals;
using pc::DecisionKind;

namespace {

// Midnight UTC on 2024-03-01; the times in the steps are offsets from it.
const vesk::WallTime kT0 = vesk::WallTime(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1).time_since_epoch());

enum class Op { Fail, Check, Reset };

// One call on the Lockout. `at` has no effect for a Reset, and an absent `source` means that the
// call passes no address.
struct Step {
  Op op;
  std::string capability;
  std::optional<std::string> source;
  std::chrono::nanoseconds at;
  DecisionKind want = DecisionKind::Allowed;  // for Check
  std::uint64_t seconds = 0;                  // for Check
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

Step fail(std::string cap, std::chrono::nanoseconds at, std::optional<std::string> src = std::nullopt) {
  return {Op::Fail, std::move(cap), std::move(src), at};
}
Step check(std::string cap, std::chrono::nanoseconds at, DecisionKind want, std::uint64_t secs = 0,
           std::optional<std::string> src = std::nullopt) {
  return {Op::Check, std::move(cap), std::move(src), at, want, secs};
}
Step reset(std::string cap) { return {Op::Reset, std::move(cap), std::nullopt, 0ns}; }

// The first failure falls on `start` itself: four failures from 0 s with a step of 10 s land at 0,
// 10, 20 and 30 s. A step of 0 s puts them all at one instant.
std::vector<Step> repeat_fail(std::string cap, int n, std::chrono::nanoseconds start, std::chrono::nanoseconds step,
                              std::optional<std::string> src = std::nullopt) {
  std::vector<Step> out;
  for (int i = 0; i < n; ++i) out.push_back(fail(cap, start + i * step, src));
  return out;
}

std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// The expected seconds are whole and rounded down, so a key with 0.4 s of its lock left is still
// locked and reports 0. A lock or a wait that ends exactly at the time of the check no longer
// holds.
TEST(Lockout, LimitsAndTheirEdges) {
  // The address limit is ten failures within 60 s, and the wait lasts until the oldest is 60 s
  // old. With failures at 0 to 9 s it ends at 60 s: a check at 9 s has 51 s left, and one at 9.5 s
  // has 50.5, reported as 50.
  const std::string ip = "10.0.0.7";
  // Short lock: a fifth failure at 40 s locks until 340 s. Day lock: the twentieth failure at
  // 19000 s locks until 105400 s, and the one at 20000 s moves the end to 106400 s, so 86399 s are
  // left at 20001 s. Where both a key lock and the address limit apply, the key's fifth failure at
  // 4 s locks it until 304 s, which leaves 294 s at 10 s.
  const std::vector<Case> cases = {
      {"four failures leave the key free, the fifth locks for 300 s from its own time",
       concat({repeat_fail("print_agent", 4, 0s, 10s),
               {check("print_agent", 30s, DecisionKind::Allowed), fail("print_agent", 40s),
                check("print_agent", 40s, DecisionKind::LockedOutShort, 300),
                check("print_agent", 339600ms, DecisionKind::LockedOutShort, 0),  // 0.4 s left
                check("print_agent", 340s, DecisionKind::Allowed),                // ends exactly at now
                check("print_agent", 341s, DecisionKind::Allowed)}})},
      {"a failure exactly 300 s old no longer counts for the short lock",
       {fail("print_agent", 0s), fail("print_agent", 100s), fail("print_agent", 200s), fail("print_agent", 250s),
        fail("print_agent", 300s), check("print_agent", 300s, DecisionKind::Allowed)}},
      {"the twentieth failure in 24 h locks for a day; later failures extend it; reset leaves it",
       concat({repeat_fail("print_agent", 20, 0s, 1000s),
               {check("print_agent", 19000s, DecisionKind::LockedOutDay, 86400), fail("print_agent", 20000s),
                check("print_agent", 20000s, DecisionKind::LockedOutDay, 86400), reset("print_agent"),
                check("print_agent", 20001s, DecisionKind::LockedOutDay, 86399),
                check("print_agent", 106400s, DecisionKind::Allowed)}})},
      {"a failure exactly 86400 s old is dropped by the next record",
       concat({repeat_fail("print_agent", 19, 0s, 0s),
               {fail("print_agent", 86400s), check("print_agent", 86400s, DecisionKind::Allowed)}})},
      {"a failure a nanosecond younger than 86400 s still counts",
       concat({repeat_fail("print_agent", 19, 0s, 0s),
               {fail("print_agent", 86400s - 1ns), check("print_agent", 86400s - 1ns, DecisionKind::LockedOutDay, 86400)}})},
      {"ten failures from one address over several capabilities hold the address back",
       concat({repeat_fail("print_agent", 4, 0s, 1s, ip), repeat_fail("agent_inspect", 4, 4s, 1s, ip),
               repeat_fail("llm_model", 2, 8s, 1s, ip),
               {check("print_agent", 9s, DecisionKind::RateLimitedIp, 51, ip),
                check("pos_payment", 9500ms, DecisionKind::RateLimitedIp, 50, ip),
                check("print_agent", 9s, DecisionKind::Allowed),  // no address given
                check("print_agent", 9s, DecisionKind::Allowed, 0, std::string("10.0.0.8")),
                check("print_agent", 60s, DecisionKind::Allowed, 0, ip)}})},  // the first is 60 s old
      {"the key's own locks are looked at before the address",
       concat({repeat_fail("print_agent", 5, 0s, 1s, ip), repeat_fail("agent_inspect", 5, 5s, 1s, ip),
               {check("print_agent", 10s, DecisionKind::LockedOutShort, 294, ip),
                check("llm_model", 10s, DecisionKind::RateLimitedIp, 50, ip)}})},
      {"checks and resets count nothing; a right password clears the failures",
       concat({{check("print_agent", 0s, DecisionKind::Allowed), check("print_agent", 1s, DecisionKind::Allowed)},
               repeat_fail("print_agent", 4, 2s, 1s),
               {reset("print_agent"), fail("print_agent", 10s), check("print_agent", 10s, DecisionKind::Allowed)},
               repeat_fail("print_agent", 4, 11s, 1s),
               {check("print_agent", 14s, DecisionKind::LockedOutShort, 300), reset("print_agent"),
                check("print_agent", 15s, DecisionKind::Allowed)}})},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, since failures left over from one would shift the counts of
    // the next.
    pc::Lockout lockout;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      // The view points into the step's own string, which lives as long as `cases`.
      std::optional<std::string_view> src;
      if (s.source) src = *s.source;
      switch (s.op) {
        case Op::Fail: lockout.record_failure("dev1", s.capability, src, kT0 + s.at); break;
        case Op::Reset: lockout.reset("dev1", s.capability); break;
        case Op::Check: {
          auto d = lockout.check("dev1", s.capability, src, kT0 + s.at);
          // Comparing names makes a failed expectation print words, and the step index tells which
          // call in the list went wrong.
          EXPECT_EQ(d.name(), pc::decision_name(s.want)) << "step " << i;
          EXPECT_EQ(d.seconds, s.seconds) << "step " << i;
          break;
        }
      }
    }
  }
}

// Five failures at one instant are enough for the short lock. The two checks that follow each
// share one half of the locked key, the capability or the device, and must stay free.
TEST(Lockout, KeysAreDeviceAndCapabilityTogether) {
  pc::Lockout lockout;
  for (int i = 0; i < 5; ++i) lockout.record_failure("dev1", "print_agent", std::nullopt, kT0);
  EXPECT_EQ(lockout.check("dev1", "print_agent", std::nullopt, kT0).kind, DecisionKind::LockedOutShort);
  EXPECT_TRUE(lockout.check("dev2", "print_agent", std::nullopt, kT0).allowed());
  EXPECT_TRUE(lockout.check("dev1", "agent_inspect", std::nullopt, kT0).allowed());
}

TEST(Lockout, TablesDropWhatNoLongerCounts) {
  pc::Lockout lockout;
  // Many keys and addresses, each with one failure.
  for (int i = 0; i < 200; ++i) {
    // Each round uses a new device and a new address, so both tables grow by one entry a round.
    lockout.record_failure("dev-" + std::to_string(i), "print_agent", "192.0.2." + std::to_string(i), kT0);
  }
  EXPECT_EQ(lockout.table_sizes_for_test().keys, 200u);
  EXPECT_EQ(lockout.table_sizes_for_test().sources, 200u);

  // A minute later the addresses are gone; a day later the keys too.
  lockout.record_failure("other", "print_agent", std::nullopt, kT0 + 60s);
  // At exactly 60 s the failures have stopped counting for their addresses, and this record gives
  // no address of its own.
  EXPECT_EQ(lockout.table_sizes_for_test().sources, 0u);
  EXPECT_EQ(lockout.table_sizes_for_test().keys, 201u);
  // The 200 first keys are now exactly 86400 s old and go. "other" keeps its single entry, which
  // holds the failure from 60 s as well as this one.
  lockout.record_failure("other", "print_agent", "198.51.100.1", kT0 + 86400s);
  EXPECT_EQ(lockout.table_sizes_for_test().keys, 1u);
  EXPECT_EQ(lockout.table_sizes_for_test().sources, 1u);

  // Checks and resets create nothing, and leave nothing once it is all spent.
  EXPECT_TRUE(lockout.check("new", "print_agent", "203.0.113.9", kT0 + 86400s).allowed());
  EXPECT_EQ(lockout.table_sizes_for_test().keys, 1u);
  // The address's failure is exactly 60 s old at this time, so this check alone, with no new
  // failure recorded, has to drop the entry.
  EXPECT_TRUE(lockout.check("x", "print_agent", "198.51.100.1", kT0 + 86460s).allowed());
  EXPECT_EQ(lockout.table_sizes_for_test().sources, 0u);
  lockout.reset("other", "print_agent");
  // Resetting a key that has no entry must do nothing, and in particular must not create one.
  lockout.reset("never", "print_agent");
  EXPECT_EQ(lockout.table_sizes_for_test().keys, 0u);

  // An expired short lock is dropped by the check that ends it.
  for (int i = 0; i < 5; ++i) lockout.record_failure("dev1", "print_agent", std::nullopt, kT0);
  lockout.reset("dev1", "print_agent");
  EXPECT_EQ(lockout.table_sizes_for_test().keys, 0u);
}

TEST(Lockout, AFailureOnAnotherKeyNeverLiftsALock) {
  // One failure on another key, stamped with a clock stepped far forward,
  // must leave the locks of every other key as they were: only a key's own
  // check ends its locks.
  struct Case {
    const char* name;
    int failures;  // at kT0, on print_agent
    DecisionKind locked;
    std::uint64_t seconds_left;  // at kT0 + 10 s
  };
  // Both locks start at kT0, so after 10 s there are 86400 - 10 and 300 - 10 seconds left.
  const Case cases[] = {
      {"day lock", 20, DecisionKind::LockedOutDay, 86390},
      {"short lock", 5, DecisionKind::LockedOutShort, 290},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pc::Lockout lockout;
    for (int i = 0; i < c.failures; ++i) lockout.record_failure("dev1", "print_agent", std::nullopt, kT0);
    // Three days ahead is past the end of either lock. If recording cleared other keys' expired
    // locks by this time stamp, the check below would find the key free.
    lockout.record_failure("dev1", "agent_inspect", "10.0.0.9", kT0 + 3 * 86400s);
    auto d = lockout.check("dev1", "print_agent", std::nullopt, kT0 + 10s);
    EXPECT_EQ(d.kind, c.locked);
    EXPECT_EQ(d.seconds, c.seconds_left);
  }
}

TEST(Lockout, AFailureFromAnotherAddressNeverEndsAnAddressesWait) {
  pc::Lockout lockout;
  for (int i = 0; i < 10; ++i) lockout.record_failure("dev1", "print_agent", "192.0.2.1", kT0);
  // Another address fails with the clock stepped two hours forward.
  lockout.record_failure("dev2", "print_agent", "192.0.2.2", kT0 + 7200s);
  // dev3 has no failures of its own, so the address limit is what answers here; dev1 would report
  // its short lock first. The ten failures at kT0 hold the address until 60 s, which leaves 50 s
  // at this time.
  auto d = lockout.check("dev3", "print_agent", "192.0.2.1", kT0 + 10s);
  EXPECT_EQ(d.kind, DecisionKind::RateLimitedIp);
  EXPECT_EQ(d.seconds, 50u);
  // Its own check, once the minute is over, ends the wait and drops it.
  EXPECT_TRUE(lockout.check("dev3", "print_agent", "192.0.2.1", kT0 + 60s).allowed());
  EXPECT_EQ(lockout.table_sizes_for_test().sources, 1u);  // 192.0.2.2 still counts at its own time
}

