/*
 * Pins how a list of desired modules is read: which members a module needs, what others become
 * when left out or null, and which faults fail the list. The first tests look into the records
 * that come back, while the table checks outcomes by message. Many texts are built from one shared
 * run of required members, to which a test adds the member it is about.
 */
#include "client-core/records/desired_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "client-core/records/tests/read_outcome.h"

namespace vesk::records {
using vesk::records::testing::expect_read_outcome;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Written without braces so that a test can add members after it, or repeat one to provoke a
// duplicate.
constexpr const char* kRequired = R"("moduleId":"m","version":"1.2.0","origin":"project","projectId":"p")";

// The reader takes a list, so a single module has to be wrapped in brackets as well as braces.
std::string list_of(const std::string& members) { return "[{" + members + "}]"; }

TEST(DesiredModuleRead, FourRequiredMembersAndDefaults) {
  auto list = read_desired_module(list_of(kRequired));
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const DesiredModule& m = (*list)[0];
  EXPECT_EQ(m.module_id, "m");
  EXPECT_EQ(m.version, "1.2.0");
  EXPECT_EQ(m.origin, "project");
  EXPECT_EQ(m.project_id, "p");
  EXPECT_TRUE(m.device_kind_refs.empty() && m.capability_refs.empty() && m.event_kinds.empty() &&
              m.command_kinds.empty() && m.event_kind_wire_map.empty() && m.artifacts.empty());
  // This member and the next are held as plain JSON values, where absence shows as JSON null; the
  // grant is an optional and shows as empty.
  EXPECT_TRUE(m.module_config.is_null());
  EXPECT_TRUE(m.capability_policies.is_null());
  EXPECT_FALSE(m.admission_grant.has_value());
  EXPECT_EQ(m.updated_at, "");
}

TEST(DesiredModuleRead, EveryMemberAsSentInWireOrder) {
  auto list = read_desired_module(std::string("[{") + kRequired + R"(,
      "deviceKindRefs": ["printer"], "capabilityRefs": ["print_agent"],
      "eventKinds": ["b", "a", "b"], "commandKinds": ["print.zpl"],
      "eventKindWireMap": {"a": "wire.a", "b": "wire.b1", "b": "wire.b2"},
      "moduleConfig": {"watch": "/srv"}, "capabilityPolicies": [{"consentMode": "always_prompt"}],
      "artifacts": [{"os": "windows"}, "odd", 3], "admissionGrant": {"by": "server"},
      "updatedAt": "yesterday", "unknown": {"x": [null]}},
    {)" + kRequired + R"(,"moduleConfig":null,"admissionGrant":null}])");
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const DesiredModule& m = (*list)[0];
  // Order and repeats are kept; the list is not treated as a set.
  EXPECT_EQ(m.event_kinds, (std::vector<std::string>{"b", "a", "b"}));
  // `b` was sent twice, and the later entry wins.
  EXPECT_EQ(m.event_kind_wire_map.at("b"), "wire.b2");
  EXPECT_EQ(m.module_config, *json::parse(R"({"watch":"/srv"})"));
  // A list where an object is expected is still held; its reader decides.
  EXPECT_TRUE(m.capability_policies.is_array());
  ASSERT_EQ(m.artifacts.size(), 3u);
  EXPECT_EQ(m.artifacts[1], json::Value("odd"));
  ASSERT_TRUE(m.admission_grant.has_value());
  EXPECT_EQ(m.updated_at, "yesterday");

  // An explicit null ends up the same as a member left out.
  EXPECT_TRUE((*list)[1].module_config.is_null());
  EXPECT_FALSE((*list)[1].admission_grant.has_value());
}

using Case = vesk::records::testing::ReadCase;

class DesiredModuleCases : public ::testing::TestWithParam<Case> {};

TEST_P(DesiredModuleCases, ReadsOrFails) {
  const Case& c = GetParam();
  auto r = read_desired_module(c.text);
  expect_read_outcome(r, c.error);
}

// One bad element fails the whole list, as the middle one of three does in OneBadAmongGood. With
// several members missing, the message names the first in order, `version` before `origin`. A
// module may also come as an array: four values suffice because the required members lead, while
// three leave out `projectId` and fail with the length 3 against the full 14.
INSTANTIATE_TEST_SUITE_P(
    Table, DesiredModuleCases,
    ::testing::Values(
        Case{"EmptyList", "[]", nullptr},
        Case{"NotAList", "{}", "invalid type: map, expected a sequence"},
        Case{"ElementNotRecord", "[1]", "invalid type: integer `1`, expected struct DesiredModule"},
        Case{"WithoutProjectId", R"([{"moduleId":"m","version":"1","origin":"o"}])", "missing field `projectId`"},
        Case{"WithoutVersionAndOrigin", R"([{"moduleId":"m","projectId":"p"}])", "missing field `version`"},
        Case{"UpdatedAtNull", list_of(std::string(kRequired) + R"(,"updatedAt":null)"), "invalid type: null"},
        Case{"ListMemberNull", list_of(std::string(kRequired) + R"(,"eventKinds":null)"), "invalid type: null"},
        Case{"WireMapNull", list_of(std::string(kRequired) + R"(,"eventKindWireMap":null)"), "invalid type: null"},
        Case{"WireMapValueNotText", list_of(std::string(kRequired) + R"(,"eventKindWireMap":{"a":1})"),
             "invalid type: integer `1`"},
        Case{"ArtifactsAsObject", list_of(std::string(kRequired) + R"(,"artifacts":{"os":"windows"})"),
             "invalid type: map, expected a sequence"},
        Case{"ArtifactsNull", list_of(std::string(kRequired) + R"(,"artifacts":null)"), "invalid type: null"},
        Case{"MemberTwice", list_of(std::string(kRequired) + R"(,"moduleId":"again")"),
             "duplicate field `moduleId`"},
        Case{"OneBadAmongGood",
             std::string("[{") + kRequired + "},{" + kRequired + R"(,"version":"2"},{)" + kRequired + "}]",
             "duplicate field `version`"},
        Case{"PositionalMinimum", R"([["m","1","platform","p"]])", nullptr},
        Case{"PositionalShort", R"([["m","1","platform"]])",
             "invalid length 3, expected struct DesiredModule with 14 elements"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::records
