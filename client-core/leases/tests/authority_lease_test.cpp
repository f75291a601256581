/*
 * Pins the behaviour of authority leases, mostly through tables: a base lease is altered a field
 * or two at a time and parsed, and the result is compared as text, so both the wording of an error
 * and the winner among several faults are fixed. A second table holds one lease still and varies
 * the server's snapshot around it. The window test drives a fake clock step by step, so its
 * expectations depend on the clock positions left by the lines before them. The remaining tests
 * read the snapshot as an object and as an array.
 */
#include "client-core/leases/authority_lease.h"

#include <gtest/gtest.h>

#include <functional>

#include "json/core/reader.h"

namespace al = vesk::leases;
namespace json = vesk::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUuid = "3f2c1a9e-8b7d-4c6e-9a01-23456789abcd";

// The window is 901000 - 1000 = 900000 ms, the whole deliver-command budget, so one more
// millisecond is too many. Epoch 0 goes with a null materializationId, so a case that changes one
// of the two must change the other as well or expect the coupling error.
json::Value base_lease() {
  return *json::parse(R"({"leaseKind":"deliver-command","projectId":"p1","drovaneRef":"d1","deviceId":"dev1",
      "generation":2,"authorityEpoch":0,"materializationId":null,"issuedAtMs":1000,"notAfterMs":901000})");
}

// Goes through the JSON reader so that a literal keeps its form: 1.0 and 1e3 have to arrive as
// floating point, and 9223372036854775808 as an integer one above the int64 maximum.
json::Value num(const char* literal) { return *json::parse(literal); }

// Folds success and failure into one string, so a single table column can state either.
std::string outcome(const json::Value& v) {
  auto r = al::parse(v);
  return r.ok() ? "ok" : r.error().message();
}

}  // namespace

TEST(AuthorityLease, ParseOrderAndRules) {
  using Edit = std::function<void(json::Object&)>;
  const std::string missing = "materializationId key required (nullable, not omittable)";
  const std::string coupling = "authorityEpoch 0 \xE2\x87\x94 materializationId null coupling violated";
  // Begins the messages for faults of shape, such as a wrong type, an unknown key or an absent
  // one. Rules on well-formed values, such as the budget or the coupling, report without it.
  const std::string malformed = "malformed authority lease: ";
  const struct {
    const char* name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"the base lease", [](json::Object&) {}, "ok"},
      {"no materializationId", [](json::Object& o) { o.erase("materializationId"); }, missing},
      {"no materializationId wins over every other fault",
       [](json::Object& o) {
         // The empty projectId and the unknown key would each fail on their own, yet the absent
         // materializationId is what must be reported.
         o.erase("materializationId");
         o.set("projectId", "");
         o.set("signature", "x");
       },
       missing},
      {"a UUID with an epoch",
       [](json::Object& o) {
         // Both fields move together, because an epoch other than 0 requires the identifier to be
         // present.
         o.set("authorityEpoch", 3);
         o.set("materializationId", kUuid);
       },
       "ok"},
      {"an upper-case UUID",
       [](json::Object& o) {
         o.set("authorityEpoch", 3);
         o.set("materializationId", "3F2C1A9E-8B7D-4C6E-9A01-23456789ABCD");
       },
       "ok"},
      {"null with an epoch", [](json::Object& o) { o.set("authorityEpoch", 3); }, coupling},
      {"a UUID with epoch 0", [](json::Object& o) { o.set("materializationId", kUuid); }, coupling},
      {"not a UUID with an epoch",
       [](json::Object& o) {
         // The epoch is set so that the coupling holds and only the text is at fault: it has
         // braces, and its last group has 11 digits instead of 12.
         o.set("authorityEpoch", 3);
         o.set("materializationId", "{3f2c1a9e-8b7d-4c6e-9a01-23456789abc}");
       },
       "materializationId is not a UUID"},
      {"deliver-command spanning its budget", [](json::Object& o) { o.set("notAfterMs", 901000); }, "ok"},
      {"deliver-command a millisecond over", [](json::Object& o) { o.set("notAfterMs", 901001); },
       "lease exceeds its per-kind budget"},
      {"download-token spanning its budget",
       [](json::Object& o) {
         o.set("leaseKind", "download-token");
         // 301000 - 1000 = 300000 ms is the full span for this kind. The case below adds one
         // millisecond, which deliver-command would still accept, so the limit has to follow the
         // kind.
         o.set("notAfterMs", 301000);
       },
       "ok"},
      {"download-token a millisecond over",
       [](json::Object& o) {
         o.set("leaseKind", "download-token");
         o.set("notAfterMs", 301001);
       },
       "lease exceeds its per-kind budget"},
      {"watch-root as a one-member object with null",
       [](json::Object& o) {
         o.set("leaseKind", *json::parse(R"({"watch-root":null})"));
         // A span of 3600000 ms is four times what deliver-command allows, so "ok" also proves
         // that the object form was really read as watch-root.
         o.set("notAfterMs", 3601000);
       },
       "ok"},
      {"an empty window", [](json::Object& o) { o.set("notAfterMs", 1000); }, "notAfterMs must be after issuedAtMs"},
      {"negative generation", [](json::Object& o) { o.set("generation", -1); }, "negative generation/epoch/timestamp"},
      {"generation 2^53", [](json::Object& o) { o.set("generation", num("9007199254740992")); },
       "a lease number exceeds 2^53-1 (JS-unsafe)"},
      {"generation 2^53-1", [](json::Object& o) { o.set("generation", num("9007199254740991")); }, "ok"},
      {"generation 1.0", [](json::Object& o) { o.set("generation", num("1.0")); },
       malformed + "invalid type: floating point `1.0`, expected i64"},
      {"generation 1e3", [](json::Object& o) { o.set("generation", num("1e3")); },
       malformed + "invalid type: floating point `1000.0`, expected i64"},
      {"generation as text", [](json::Object& o) { o.set("generation", "2"); },
       malformed + "invalid type: string \"2\", expected i64"},
      {"generation above 2^63-1", [](json::Object& o) { o.set("generation", num("9223372036854775808")); },
       malformed + "invalid value: integer `9223372036854775808`, expected i64"},
      {"a signature beside the nine keys", [](json::Object& o) { o.set("signature", "abc"); },
       malformed +
           "unknown field `signature`, expected one of `leaseKind`, `projectId`, `drovaneRef`, `deviceId`, "
           "`generation`, `authorityEpoch`, `materializationId`, `issuedAtMs`, `notAfterMs`"},
      {"a missing key", [](json::Object& o) { o.erase("deviceId"); }, malformed + "missing field `deviceId`"},
      {"empty identity before a negative number",
       [](json::Object& o) {
         // Two rule failures at once; the identity check has to run before the sign check.
         o.set("projectId", "");
         o.set("generation", -1);
       },
       "projectId/drovaneRef/deviceId must be non-empty"},
      {"a kind in another case", [](json::Object& o) { o.set("leaseKind", "Deliver-Command"); },
       malformed +
           "unknown variant `Deliver-Command`, expected one of `deliver-command`, `watch-root`, `download-token`, "
           "`action-generic`"},
      {"a kind object with a value", [](json::Object& o) { o.set("leaseKind", *json::parse(R"({"watch-root":{}})")); },
       malformed + "invalid type: map, expected enum LeaseKind"},
  };
  for (const auto& c : cases) {
    // A fresh lease for each case, so that no edit carries over into the next one.
    json::Value v = base_lease();
    c.edit(v.as_object());
    EXPECT_EQ(outcome(v), c.want) << c.name;
  }
  // The search for the key comes before the check of the shape: even an array, a string or null
  // reports the absent key and not a wrong type.
  for (const char* not_a_lease : {"[]", "\"lease\"", "{}", "null"}) {
    EXPECT_EQ(outcome(*json::parse(not_a_lease)), missing) << not_a_lease;
  }

  auto lease = al::parse(base_lease());
  // Ends the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->lease_kind, al::LeaseKind::DeliverCommand);
  EXPECT_EQ(lease->generation, 2);
  EXPECT_FALSE(lease->materialization_id.has_value());
  EXPECT_EQ(lease->not_after_ms, 901000);
}

TEST(AuthorityLease, CheckAgainstCurrent) {
  al::AuthorityLease lease = *al::parse(base_lease());
  // Epoch 5 leaves room for a current epoch on either side, 4 and 6. The fields are set after
  // parsing, so nothing validates them again; the identifier is filled in to keep the coupling
  // that a parsed lease has.
  lease.authority_epoch = 5;
  lease.materialization_id = kUuid;
  // Positional: three identities, then epoch, generation and serving time. Epoch 5 and generation
  // 2 match the lease, and 1000 is its issuedAtMs, the first moment at which it is live.
  const al::LeaseExpectation live{"p1", "d1", "dev1", 5, 2, 1000};
  using Edit = std::function<void(al::LeaseExpectation&)>;
  const struct {
    const char* name;
    Edit edit;
    al::LeaseCheck want;
  } cases[] = {
      {"served at issuedAtMs", [](auto&) {}, al::LeaseCheck::Live},
      {"served just before notAfterMs", [](auto& e) { e.served_at_ms = 900999; }, al::LeaseCheck::Live},
      {"served at notAfterMs", [](auto& e) { e.served_at_ms = 901000; }, al::LeaseCheck::Expired},
      {"served before issuedAtMs", [](auto& e) { e.served_at_ms = 999; }, al::LeaseCheck::NotYetValid},
      {"another project", [](auto& e) { e.project_id = "p2"; }, al::LeaseCheck::IdentityMismatch},
      {"another reference", [](auto& e) { e.drovane_ref = "D1"; }, al::LeaseCheck::IdentityMismatch},
      {"another device", [](auto& e) { e.device_id = "dev2"; }, al::LeaseCheck::IdentityMismatch},
      {"identity before time",
       [](auto& e) {
         e.device_id = "dev2";
         // Far past notAfterMs, so with the right device this would be Expired.
         e.served_at_ms = 5000000;
       },
       al::LeaseCheck::IdentityMismatch},
      {"lease epoch 5, current 4", [](auto& e) { e.current_epoch = 4; }, al::LeaseCheck::EpochForged},
      {"lease epoch 5, current 6", [](auto& e) { e.current_epoch = 6; }, al::LeaseCheck::EpochSuperseded},
      {"generation 2, current 3", [](auto& e) { e.current_generation = 3; }, al::LeaseCheck::GenerationSuperseded},
      {"epoch before generation",
       [](auto& e) {
         // Either change alone refuses the lease; with both, the epoch gives the answer.
         e.current_epoch = 6;
         e.current_generation = 3;
       },
       al::LeaseCheck::EpochSuperseded},
  };
  for (const auto& c : cases) {
    auto expected = live;
    c.edit(expected);
    EXPECT_EQ(al::check_against_current(lease, expected), c.want) << c.name;
  }
  EXPECT_EQ(al::lease_check_text(al::LeaseCheck::GenerationSuperseded), "generation-superseded");
}

TEST(AuthorityLease, WindowOnTwoClocks) {
  vesk::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1)));
  // Both readings are taken before the clock moves, so the window starts with no drift between the
  // two clocks.
  const al::AuthorityWindow window{10000, clock.now(), clock.steady_now()};
  const auto start_wall = clock.now();

  clock.advance(4999999us);  // 4999.999 ms counts as 4999
  // 10000 - 4999 = 5001. The elapsed time is cut to whole milliseconds before it is subtracted.
  EXPECT_EQ(al::remaining_ms(window, clock), 5001);
  auto r = al::now_ms(window, clock);
  EXPECT_FALSE(r.spent);
  EXPECT_EQ(r.wall_elapsed_ms, 4999);

  // Only the wall clock moves: a drift of exactly 2000 ms is tolerated, one
  // more millisecond spends the window, in either direction.
  clock.set(clock.now() + 2000ms);
  // 6999 ms on the wall clock against 4999 on the monotonic one.
  EXPECT_FALSE(al::now_ms(window, clock).spent);
  clock.set(clock.now() + 1ms);
  EXPECT_TRUE(al::now_ms(window, clock).spent);
  // A window spent by drift still reports its wall time, because the wall clock is not before the
  // start.
  EXPECT_EQ(al::now_ms(window, clock).wall_elapsed_ms, 7000);
  // Now the wall clock lags: 2999 against 4999 is a drift of 2000, and the next setting makes it
  // 2998 and 2001.
  clock.set(start_wall + 4999ms - 2000ms);
  EXPECT_FALSE(al::now_ms(window, clock).spent);
  clock.set(start_wall + 4999ms - 2001ms);
  EXPECT_TRUE(al::now_ms(window, clock).spent);

  // A wall clock set back before the start spends the window at once.
  clock.set(start_wall - 1ms);
  r = al::now_ms(window, clock);
  EXPECT_TRUE(r.spent);
  EXPECT_FALSE(r.wall_elapsed_ms.has_value());

  // The budget runs out on the monotonic clock; what is left never goes below 0.
  clock.set(start_wall + 4999ms);
  // The wall clock was first brought back into step, and both now reach 10000 ms together, so it
  // is the budget and not the drift that spends the window.
  clock.advance(5001ms);
  EXPECT_EQ(al::remaining_ms(window, clock), 0);
  EXPECT_TRUE(al::now_ms(window, clock).spent);
  clock.advance(1h);
  EXPECT_EQ(al::remaining_ms(window, clock), 0);
  // The lowest int64 minus a positive elapsed time lies outside the type's range, so this budget
  // must give 0 without depending on that subtraction.
  EXPECT_EQ(al::remaining_ms({std::numeric_limits<std::int64_t>::min(), start_wall, window.started_mono}, clock), 0);
}

TEST(AuthorityLease, CurrentAuthoritySnapshot) {
  auto good = al::read_current_authority(*json::parse(R"({"currentEpoch":5,"currentGeneration":2,"servedAtMs":9})"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->current_epoch, 5);
  EXPECT_EQ(good->served_at_ms, 9);
  // In turn: a missing key, an extra key, a fraction, and an integer one above the int64 maximum.
  for (const char* bad : {R"({"currentEpoch":5,"currentGeneration":2})",
                          R"({"currentEpoch":5,"currentGeneration":2,"servedAtMs":9,"x":1})",
                          R"({"currentEpoch":5.5,"currentGeneration":2,"servedAtMs":9})",
                          R"({"currentEpoch":9223372036854775808,"currentGeneration":2,"servedAtMs":9})"}) {
    EXPECT_FALSE(al::read_current_authority(*json::parse(bad)).ok()) << bad;
  }
}

TEST(AuthorityLease, CurrentAuthorityAsAnArrayOfThree) {
  auto read = [](const char* text) {
    auto r = al::read_current_authority(*json::parse(text));
    return r.ok() ? std::to_string(r->current_epoch) + "/" + std::to_string(r->current_generation) + "/" +
                        std::to_string(r->served_at_ms)
                  : r.error().message();
  };
  // The -2 is accepted although a lease with a negative generation is refused: reading the
  // snapshot does not judge the sign.
  EXPECT_EQ(read("[5,-2,9]"), "5/-2/9");
  // Arrays that are too short and too long are told apart by their messages.
  EXPECT_EQ(read("[5,2]"), "invalid length 2, expected struct CurrentAuthority with 3 elements");
  EXPECT_EQ(read("[5,2,9,1]"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(read("\"x\""), "invalid type: string \"x\", expected struct CurrentAuthority");
}
