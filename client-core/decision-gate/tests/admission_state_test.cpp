/*
 * Exercises the admission state functions directly, with no gate, store or clock object in
 * between: a test builds an AdmissionState, hands in time points itself and reads the fields back.
 * accept_keyset_and_time installs a keyset and a time anchor if neither falls below what was seen
 * before. The later calls rest on that anchor: it supplies part of the next time floor and decides
 * when a fresh connect is due. apply_loaded_floor and snapshot_floor carry the floors, the nonces
 * and a pending suspension in from and out to storage.
 */
#include "client-core/decision-gate/admission_state.h"

#include <gtest/gtest.h>

namespace vesk::decision_gate {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// One hour above the clock's zero, so that a reading 50 ms before the anchor is still a positive
// time point.
const AnchorTime kAnchorT0 = AnchorTime{} + std::chrono::hours(1);

// The key list stays empty: acceptance is expected to turn on the version and the time alone, not
// on the keys.
pdp_verify::PolicyDecisionKeySet keyset(std::int64_t version) {
  pdp_verify::PolicyDecisionKeySet ks;
  ks.schema_version = "vesk.policy-decision-keyset/v1";
  ks.version = version;
  return ks;
}

// A success becomes a text too, so an unexpected acceptance shows as a mismatch and error() is not
// called on an ok result.
std::string error_text(const Result<void>& r) { return r.ok() ? "<ok>" : r.error().message(); }

TEST(TrustedTimeAnchor, MovesWithTheMonotonicClockInWholeMilliseconds) {
  TrustedTimeAnchor a{1'000'000, kAnchorT0};
  EXPECT_EQ(a.trusted_now_ms(kAnchorT0), 1'000'000);
  // 1.999999 ms counts as 1 ms: the part below a millisecond is cut off, not rounded.
  EXPECT_EQ(a.trusted_now_ms(kAnchorT0 + nanoseconds(1'999'999)), 1'000'001);
  EXPECT_EQ(a.trusted_now_ms(kAnchorT0 + std::chrono::seconds(3) + nanoseconds(999'999)), 1'003'000);
  // A reading before the anchor never moves trusted time backwards.
  EXPECT_EQ(a.trusted_now_ms(kAnchorT0 - milliseconds(50)), 1'000'000);
}

TEST(AcceptKeysetAndTime, KeysetVersionFloor) {
  AdmissionState s;
  s.max_keyset_version = 7;
  EXPECT_TRUE(accept_keyset_and_time(s, keyset(7), {1000, kAnchorT0}, kAnchorT0).ok());
  // The offered time 2000 lies above the 1000 just accepted, so only the version can be the cause
  // of this refusal.
  EXPECT_EQ(error_text(accept_keyset_and_time(s, keyset(6), {2000, kAnchorT0}, kAnchorT0)),
            "keyset version 6 < highest-seen 7 (rollback)");
  // The version is compared as a signed number; a negative one does not wrap round into a huge
  // version that would pass.
  EXPECT_EQ(error_text(accept_keyset_and_time(s, keyset(-1), {2000, kAnchorT0}, kAnchorT0)),
            "keyset version -1 < highest-seen 7 (rollback)");
}

TEST(AcceptKeysetAndTime, TimeFloorAllowsFiveSecondsOfSlack) {
  struct Case {
    std::int64_t behind_ms;
    bool accepted;
  };
  for (const auto& c : {Case{0, true}, Case{4999, true}, Case{5000, true}, Case{5001, false}}) {
    // A new state for each case, since an accepted case installs an anchor that would take part in
    // the next case's floor.
    AdmissionState s;
    s.max_trusted_ms = 10'000'000;
    auto r = accept_keyset_and_time(s, keyset(1), {10'000'000 - c.behind_ms, kAnchorT0}, kAnchorT0);
    EXPECT_EQ(r.ok(), c.accepted) << c.behind_ms;
    if (!c.accepted) {
      // The floor itself is printed, not the floor minus the slack.
      EXPECT_EQ(error_text(r), "server time 9994999 < floor 10000000 (rollback / slow clock)");
    }
  }
}

TEST(AcceptKeysetAndTime, FloorIncludesTheTrustedNowOfTheInstalledAnchor) {
  AdmissionState s;
  ASSERT_TRUE(accept_keyset_and_time(s, keyset(1), {1'000'000, kAnchorT0}, kAnchorT0).ok());
  // Ten minutes later the installed anchor says 1'600'000 although the stored
  // floor still says 1'000'000; a reply claiming less than 1'595'000 is an
  // older clock.
  const AnchorTime later = kAnchorT0 + milliseconds(600'000);
  auto refused = accept_keyset_and_time(s, keyset(2), {1'594'999, later}, later);
  EXPECT_EQ(error_text(refused), "server time 1594999 < floor 1600000 (rollback / slow clock)");
  // The refused call offered a newer keyset, yet neither its version nor its time is taken over:
  // acceptance is all or nothing.
  EXPECT_EQ(s.max_keyset_version, 1);
  EXPECT_EQ(s.trust->anchor.server_time_ms, 1'000'000);
  EXPECT_EQ(s.max_trusted_ms, 1'000'000);

  ASSERT_TRUE(accept_keyset_and_time(s, keyset(2), {1'595'000, later}, later).ok());
  EXPECT_EQ(s.max_keyset_version, 2);
  EXPECT_EQ(s.trust->keyset.version, 2);
  EXPECT_EQ(s.trust->anchor.server_time_ms, 1'595'000);
  // The floor never falls, even when the accepted time is a little older.
  EXPECT_EQ(s.max_trusted_ms, 1'595'000);
  // Now the stored floor is above the anchor's 1'595'000 and is the one that counts. 1'696'000 is
  // 4'000 below it, so it passes without lowering it.
  s.max_trusted_ms = 1'700'000;
  ASSERT_TRUE(accept_keyset_and_time(s, keyset(2), {1'696'000, later}, later).ok());
  EXPECT_EQ(s.max_trusted_ms, 1'700'000);
}

TEST(ApplyLoadedFloor, RaisesFloorsAndKeepsInMemoryNonceExpiry) {
  AdmissionState s;
  s.max_keyset_version = 5;
  s.max_trusted_ms = 100;
  s.seen_nonces = {{"a", 50}};
  // The two floors are raised independently: version 5 beats the loaded 3, while time 900 beats
  // the 100 in memory. Loading does not prune, so even the negative expiry of "c" comes in.
  apply_loaded_floor(s, AdmissionFloorSnapshot{3, 900, {{"a", 999}, {"b", 1}, {"c", -4}}});
  EXPECT_EQ(s.max_keyset_version, 5);
  EXPECT_EQ(s.max_trusted_ms, 900);
  const std::map<std::string, std::int64_t> expected{{"a", 50}, {"b", 1}, {"c", -4}};
  EXPECT_EQ(s.seen_nonces, expected);
  EXPECT_FALSE(s.floor_lost_reason.has_value());
}

TEST(ApplyLoadedFloor, APendingSuspensionCarriesOverWithItsStart) {
  AdmissionState s;
  apply_loaded_floor(s, AdmissionFloorSnapshot{1, 900, {}, "lost", 800});
  EXPECT_EQ(s.floor_lost_reason, "lost");
  EXPECT_EQ(s.floor_lost_since_ms, 800);
  // It goes back out with every write until the gate lifts it.
  EXPECT_EQ(snapshot_floor(s), (AdmissionFloorSnapshot{1, 900, {}, "lost", 800}));

  // A suspension already known in memory is not replaced.
  AdmissionState known;
  known.floor_lost_reason = "fresh loss";
  apply_loaded_floor(known, AdmissionFloorSnapshot{1, 900, {}, "lost", 800});
  EXPECT_EQ(known.floor_lost_reason, "fresh loss");
  // The loaded start 800 is not paired with the reason already in memory, which would mix two
  // different losses.
  EXPECT_FALSE(known.floor_lost_since_ms.has_value());
}

TEST(SeenNonces, PruneDropsOnlyExpiriesBeforeNowAndLookupIsExact) {
  AdmissionState s;
  insert_seen_nonce(s, "n-1", 1000);
  insert_seen_nonce(s, "n-2", 1001);
  insert_seen_nonce(s, "n-1", 1200);  // a second insert takes the new expiry
  EXPECT_EQ(find_seen_nonce(s, "n-1"), 1200);
  EXPECT_FALSE(find_seen_nonce(s, "N-1").has_value());
  // An expiry equal to now is still a valid decision: its nonce stays.
  prune_seen_nonces(s, 1001);
  EXPECT_EQ(find_seen_nonce(s, "n-2"), 1001);
  prune_seen_nonces(s, 1002);
  EXPECT_FALSE(find_seen_nonce(s, "n-2").has_value());
  EXPECT_EQ(find_seen_nonce(s, "n-1"), 1200);
  // The repeated insert of n-1 replaced its entry, so one nonce remains after n-2 is pruned.
  EXPECT_EQ(snapshot_floor(s).seen_nonces.size(), 1u);
}

TEST(NeedsFreshConnect, WithoutTrustOrWithAnAnchorOlderThanTenMinutes) {
  AdmissionState s;
  EXPECT_TRUE(needs_fresh_connect(s, kAnchorT0));
  // Server time 1 is enough in a fresh state. The age tested below comes from the clock reading in
  // the anchor, not from the server time.
  ASSERT_TRUE(accept_keyset_and_time(s, keyset(1), {1, kAnchorT0}, kAnchorT0).ok());
  EXPECT_FALSE(needs_fresh_connect(s, kAnchorT0 + milliseconds(600'000)));
  EXPECT_TRUE(needs_fresh_connect(s, kAnchorT0 + milliseconds(600'001)));
}

}  // namespace
}  // namespace vesk::decision_gate
