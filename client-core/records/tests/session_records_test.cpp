// The records the gateway session keeps or fetches itself: the module-set
// reply and the policy cache record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "client-core/records/module_set_response.h"
#include "client-core/records/policy_cache_record.h"
#include "client-core/records/tests/read_outcome.h"

namespace vesk::records {
using vesk::records::testing::expect_read_outcome;
using vesk::records::testing::Position;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ModuleSetResponseRead, FullReply) {
  // The reply's own keys are in snake case, those of a module in camel case. The keys are also out
  // of declaration order, and "other" is unknown, neither of which may matter.
  auto r = read_module_set_response(R"({
    "home_project_id": "home", "revision": 42, "set_digest": "d", "device_id": "dev",
    "desired_modules": [{"moduleId":"m","version":"1","origin":"platform","projectId":"p"}],
    "other": {"ignored": true}
  })");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->home_project_id, "home");
  EXPECT_EQ(r->revision, 42);
  EXPECT_EQ(r->set_digest, "d");
  EXPECT_EQ(r->device_id, "dev");
  // Has to stop the test on a wrong count, since the next line indexes the first module.
  ASSERT_EQ(r->desired_modules.size(), 1u);
  EXPECT_EQ(r->desired_modules[0].module_id, "m");
}

using Case = vesk::records::testing::ReadCase;

class ModuleSetCases : public ::testing::TestWithParam<Case> {};

// As with the redeem replies, a row fixes only how the message starts, not that it gives a
// position.
TEST_P(ModuleSetCases, ReadsOrFails) {
  const Case& c = GetParam();
  auto r = read_module_set_response(c.text);
  expect_read_outcome(r, c.error, Position::NotChecked);
}

// Only revision and set_digest are required. The revision is signed, so -3 reads, while
// 9223372036854775808 is 2^63, one above the largest i64. A null is accepted for home_project_id
// but not for device_id, which may be left out yet must be a string when present. A fault inside a
// module, such as the empty object, fails the whole reply.
INSTANTIATE_TEST_SUITE_P(
    Table, ModuleSetCases,
    ::testing::Values(
        Case{"Minimal", R"({"revision":-3,"set_digest":""})", nullptr},
        Case{"HomeProjectNull", R"({"home_project_id":null,"revision":1,"set_digest":"d"})", nullptr},
        Case{"MissingRevisionAndDigest", R"({"device_id":"x"})", "missing field `revision`"},
        Case{"MissingDigest", R"({"revision":1})", "missing field `set_digest`"},
        Case{"RevisionFraction", R"({"revision":1.0,"set_digest":"d"})", "invalid type: floating point `1.0`"},
        Case{"RevisionTooLarge", R"({"revision":9223372036854775808,"set_digest":"d"})",
             "invalid value: integer `9223372036854775808`, expected i64"},
        Case{"DeviceIdNull", R"({"device_id":null,"revision":1,"set_digest":"d"})", "invalid type: null"},
        Case{"KeyTwice", R"({"revision":1,"set_digest":"d","revision":2})", "duplicate field `revision`"},
        Case{"BadModule", R"({"revision":1,"set_digest":"d","desired_modules":[{}]})", "missing field `moduleId`"},
        Case{"TrailingValue", R"({"revision":1,"set_digest":"d"} x)", "trailing characters"},
        // The first two positions have defaults, so the first missing one is 2.
        Case{"EmptyArray", "[]", "invalid length 2, expected struct ModuleSetResponse with 5 elements"},
        Case{"NotAnObject", "7", "invalid type: integer `7`, expected struct ModuleSetResponse"},
        Case{"Positional", R"(["dev",null,7,"d",[]])", nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// By position the order is device_id, home_project_id, revision, set_digest, whatever order
// replies with keys use. The fifth element, the modules, is left off and takes its default.
TEST(ModuleSetResponseRead, PositionalFormFollowsDeclarationOrder) {
  auto r = read_module_set_response(R"(["dev","home",7,"digest"])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->device_id, "dev");
  EXPECT_EQ(r->home_project_id, "home");
  EXPECT_EQ(r->revision, 7);
  EXPECT_EQ(r->set_digest, "digest");
}

// Leaves the record's own schema version and grace hours unset, so the "vesk.policy-cache/v1" and
// 24 expected in the written text are the defaults of PolicyCacheRecord. Changing those defaults
// changes what is written.
PolicyCacheRecord sample_record() {
  PolicyCacheRecord rec;
  rec.cached_at = "2026-03-01T10:00:00.120+00:00";
  rec.policy.schema_version = "s1";
  rec.policy.device_type = "pos";
  rec.policy.policy_revision = "r3";
  rec.policy.kill_switch = true;
  CapabilityPolicy cap;
  cap.consent_mode = "disabled";
  rec.policy.capabilities.emplace("print_agent", cap);
  return rec;
}

TEST(PolicyCacheRecordWrite, PrettyInFileOrder) {
  PolicyCacheRecord rec = sample_record();
  // Keeps the expected text short; the capability in the sample serves the round trip below.
  rec.policy.capabilities.clear();
  // schemaVersion occurs twice: the outer one is the cache record's, the inner one the policy's
  // own.
  EXPECT_EQ(write_policy_cache_record(rec), R"({
  "schemaVersion": "vesk.policy-cache/v1",
  "cachedAt": "2026-03-01T10:00:00.120+00:00",
  "graceHours": 24,
  "policy": {
    "schemaVersion": "s1",
    "deviceType": "pos",
    "capabilities": {},
    "killSwitch": true,
    "policyRevision": "r3"
  }
})");
}

TEST(PolicyCacheRecordRead, WrittenRecordReadsBack) {
  const PolicyCacheRecord rec = sample_record();
  // Here the capability stays in, so the nested policy has to survive both directions as well.
  auto back = read_policy_cache_record(write_policy_cache_record(rec));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, rec);
}

TEST(PolicyCacheRecordRead, FaultsFailTheRecord) {
  struct Row {
    std::string text;
    const char* error;
  };
  // A policy that reads on its own, so the rows that use it can only fail because of the members
  // around it.
  const std::string policy = R"({"schemaVersion":"s","deviceType":"d","capabilities":{},"policyRevision":"r"})";
  // Each row has a single fault: a missing member, a negative number, a repeated key. In the last
  // row the outer record is complete and the fault lies in the nested policy, whose error becomes
  // the error of the whole record.
  const Row rows[] = {
      {R"({"schemaVersion":"vesk.policy-cache/v1","cachedAt":"t","graceHours":24})", "missing field `policy`"},
      {R"({"schemaVersion":"x","graceHours":24,"policy":)" + policy + "}", "missing field `cachedAt`"},
      {R"({"schemaVersion":"x","cachedAt":"t","graceHours":-1,"policy":)" + policy + "}",
       "invalid value: integer `-1`, expected u32"},
      {R"({"schemaVersion":"x","cachedAt":"t","cachedAt":"t","graceHours":24,"policy":)" + policy + "}",
       "duplicate field `cachedAt`"},
      {R"({"schemaVersion":"x","cachedAt":"t","graceHours":24,"policy":{"schemaVersion":"s"}})",
       "missing field `deviceType`"},
  };
  for (const Row& row : rows) {
    auto r = read_policy_cache_record(row.text);
    // Ends the test at the first row that reads, because a good result has no error to look at
    // below. The rows have no names, so their text is printed to tell them apart.
    ASSERT_FALSE(r.ok()) << row.text;
    EXPECT_THAT(r.error().message(), StartsWith(row.error)) << row.text;
    // The position is asked for here, unlike in the module-set table.
    EXPECT_THAT(r.error().message(), HasSubstr(" at line ")) << row.text;
  }
  // The schema text is read as found; judging it is the cache's business.
  auto other = read_policy_cache_record(R"({"schemaVersion":"v0","cachedAt":"t","graceHours":1,"policy":)" + policy +
                                        "}");
  // "v0" differs from the version the writer puts in, and the read must still succeed and hand it
  // on unchanged.
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(other->schema_version, "v0");
}

}  // namespace
}  // namespace vesk::records
