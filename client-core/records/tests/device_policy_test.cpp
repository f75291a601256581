/*
 * Checks how a device policy is read from JSON text and written back as JSON. policy_with and
 * capability put a fragment inside an otherwise valid policy, so a case built on them differs from
 * a good one only in the piece it passes. The rows of the read table go through read_device_policy
 * and on to expect_read_outcome, while single tests look at the values read. The write tests pin
 * the exact layout, then go from text to policy to text and back, to show which keys are dropped
 * and that a second pass changes nothing.
 */
#include "client-core/records/device_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "client-core/records/tests/read_outcome.h"

namespace vesk::records {
using vesk::records::testing::expect_read_outcome;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A policy with the four required members around the capabilities object.
std::string policy_with(const std::string& capabilities, const std::string& more = "") {
  // Both arguments are pasted in unparsed, so a case can pass broken or repeated JSON. Since more
  // lands right before the closing brace, it must bring its own leading comma: `,"x":1` gives
  // `"policyRevision":"r7","x":1}`.
  return R"({"schemaVersion":"s1","deviceType":"pos","capabilities":)" + capabilities +
         R"(,"policyRevision":"r7")" + more + "}";
}

// The members come without their braces, which are added here around the one capability,
// print_agent.
std::string capability(const std::string& members) {
  return policy_with(R"({"print_agent":{)" + members + "}}");
}

// The three members a capability cannot be read without. There is no comma at the end, so whatever
// a test appends has to start with one.
constexpr const char* kCapMin = R"("consentMode":"auto_accept","sessionMaxMinutes":5,"idleReauthSeconds":0)";

// The text names neither killSwitch nor extra, so the false and the empty object checked below
// come from defaults and not from the input.
TEST(DevicePolicyRead, MinimalPolicyTakesDefaults) {
  auto p = read_device_policy(policy_with("{}"));
  // ASSERT ends the test on a failed read, before p is dereferenced below. The streamed error is
  // evaluated only on that failure, so a good result is never asked for its error.
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->schema_version, "s1");
  EXPECT_EQ(p->device_type, "pos");
  EXPECT_TRUE(p->capabilities.empty());
  EXPECT_FALSE(p->kill_switch);
  EXPECT_EQ(p->policy_revision, "r7");
  EXPECT_TRUE(p->extra.empty());
}

TEST(DevicePolicyRead, FullCapabilityIsReadAsSent) {
  // Adjacent raw strings join into one text, so each piece has to carry the commas between its
  // members and the next piece's.
  auto p = read_device_policy(capability(
      std::string(kCapMin) +
      R"(,"blackoutHours":[{"weekdays":["MO","SA"],"start":"22:00","end":"06:00","timezone":"Europe/Rome"}],)"
      R"("allowedOperatorRoles":["manager"],"trustedOperators":["op-1"],"expiresAt":"not a date",)"
      R"("extra":{"passwordRotationDays":30}, "unlisted":{"deep":[1,2]})"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  const CapabilityPolicy& c = p->capabilities.at("print_agent");
  EXPECT_EQ(c.consent_mode, "auto_accept");
  EXPECT_EQ(c.session_max_minutes, 5u);
  ASSERT_EQ(c.blackout_hours.size(), 1u);
  // The window starts later than it ends (22:00 to 06:00) and is still read as two plain texts,
  // neither swapped nor refused.
  EXPECT_EQ(c.blackout_hours[0], (BlackoutWindow{{"MO", "SA"}, "22:00", "06:00", "Europe/Rome"}));
  EXPECT_EQ(c.allowed_operator_roles, std::vector<std::string>{"manager"});
  EXPECT_EQ(c.trusted_operators, std::vector<std::string>{"op-1"});
  // Texts are judged by consent evaluation, not here.
  EXPECT_EQ(c.expires_at, "not a date");
  // Has to be an ASSERT: find gives a null pointer for a missing key, and the next line
  // dereferences it.
  ASSERT_NE(c.extra.find("passwordRotationDays"), nullptr);
  EXPECT_EQ(c.extra.find("passwordRotationDays")->as_uint(), 30u);
  // The count is 1 and not 2 because "unlisted" stands beside "extra" in the text, not inside it:
  // a key the reader does not know is passed over, not collected into extra.
  EXPECT_EQ(c.extra.size(), 1u);
}

using ReadCase = vesk::records::testing::ReadCase;

class DevicePolicyReadCases : public ::testing::TestWithParam<ReadCase> {};

// No Position is passed, so the default Required applies: a row that expects an error must also
// get a message containing " at line ".
TEST_P(DevicePolicyReadCases, ReadsOrFailsWithMessage) {
  const ReadCase& c = GetParam();
  auto p = read_device_policy(c.text);
  expect_read_outcome(p, c.error);
}

// Expected errors are compared as the start of the message, so an empty one accepts any failure
// that gives its position. With several members missing, the first in declaration order is named:
// schemaVersion, though deviceType is absent too. 4294967295 is 2^32 - 1 and reads; one more is
// refused. An array stands for an object by position, and only members with defaults may be left
// off its end: three of a capability's eight are enough, two are not. The first member of a row
// becomes the test's name, so it must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, DevicePolicyReadCases,
    ::testing::Values(
        ReadCase{"KillSwitchTwice", policy_with("{}", R"(,"killSwitch":false,"killSwitch":true)"),
                 "duplicate field `killSwitch`"},
        ReadCase{"UnlistedKeyTwiceIsNoError", policy_with("{}", R"(,"x":1,"x":2)"), nullptr},
        ReadCase{"MissingRequiredInDeclarationOrder", R"({"capabilities":{},"policyRevision":"r"})",
                 "missing field `schemaVersion`"},
        ReadCase{"MissingPolicyRevision", R"({"schemaVersion":"s","deviceType":"d","capabilities":{}})",
                 "missing field `policyRevision`"},
        ReadCase{"RevisionAsNumber", R"({"schemaVersion":"s","deviceType":"d","capabilities":{},"policyRevision":7})",
                 "invalid type: integer `7`, expected a string"},
        ReadCase{"KillSwitchNull", policy_with("{}", R"(,"killSwitch":null)"), "invalid type: null"},
        ReadCase{"KillSwitchOne", policy_with("{}", R"(,"killSwitch":1)"), "invalid type: integer `1`"},
        ReadCase{"ExtraNotObject", policy_with("{}", R"(,"extra":[])"), "invalid type: sequence"},
        ReadCase{"CapabilitiesAsArray", policy_with("[]"), "invalid type: sequence"},
        ReadCase{"PolicyAsString", R"("policy")", "invalid type: string \"policy\", expected struct DevicePolicy"},
        ReadCase{"OnlyConsentMode", capability(R"("consentMode":"auto_accept")"),
                 "missing field `sessionMaxMinutes`"},
        ReadCase{"NoIdleReauth", capability(R"("consentMode":"auto_accept","sessionMaxMinutes":1)"),
                 "missing field `idleReauthSeconds`"},
        ReadCase{"CapabilityKeyTwice",
                 capability(R"("consentMode":"a","consentMode":"b","sessionMaxMinutes":1,"idleReauthSeconds":1)"),
                 "duplicate field `consentMode`"},
        ReadCase{"SessionMaxAtU32Limit",
                 capability(R"("consentMode":"a","sessionMaxMinutes":4294967295,"idleReauthSeconds":0)"), nullptr},
        ReadCase{"SessionMaxOverU32",
                 capability(R"("consentMode":"a","sessionMaxMinutes":4294967296,"idleReauthSeconds":0)"),
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"SessionMaxNegative",
                 capability(R"("consentMode":"a","sessionMaxMinutes":-1,"idleReauthSeconds":0)"),
                 "invalid value: integer `-1`, expected u32"},
        ReadCase{"SessionMaxFraction",
                 capability(R"("consentMode":"a","sessionMaxMinutes":1.5,"idleReauthSeconds":0)"),
                 "invalid type: floating point `1.5`, expected u32"},
        ReadCase{"SessionMaxExponent",
                 capability(R"("consentMode":"a","sessionMaxMinutes":1e2,"idleReauthSeconds":0)"),
                 "invalid type: floating point"},
        ReadCase{"ConsentModeOddCase", capability(R"("consentMode":"AUTO_ACCEPT","sessionMaxMinutes":0,"idleReauthSeconds":0)"),
                 nullptr},
        ReadCase{"BlackoutHoursNull", capability(std::string(kCapMin) + R"(,"blackoutHours":null)"),
                 "invalid type: null"},
        ReadCase{"WindowWithoutTimezone",
                 capability(std::string(kCapMin) + R"(,"blackoutHours":[{"weekdays":[],"start":"a","end":"b"}])"),
                 "missing field `timezone`"},
        ReadCase{"WindowEmptyWeekdays",
                 capability(std::string(kCapMin) +
                            R"(,"blackoutHours":[{"weekdays":[],"start":"a","end":"b","timezone":"UTC"}])"),
                 nullptr},
        ReadCase{"PositionalPolicy", R"(["s","d",{},true,"r",{"k":1}])", nullptr},
        ReadCase{"PositionalPolicyWithoutRevision", R"(["s","d",{},true])",
                 "invalid length 4, expected struct DevicePolicy with 6 elements"},
        ReadCase{"PositionalPolicyTooLong", R"(["s","d",{},true,"r",{},1])", "trailing characters"},
        ReadCase{"PositionalCapability", policy_with(R"({"c":["m",1,2]})"), nullptr},
        ReadCase{"PositionalCapabilityShort", policy_with(R"({"c":["m",1]})"),
                 "invalid length 2, expected struct CapabilityPolicy with 8 elements"},
        ReadCase{"PositionalWindowShort", policy_with(R"({"c":["m",1,2,[[["ALL"],"00:00","01:00"]]]})"),
                 "invalid length 3, expected struct BlackoutWindow with 4 elements"},
        ReadCase{"MalformedValueOfUnlistedKey", policy_with("{}", R"(,"x":[1,])"), ""}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Names under capabilities are keys of a map, not fields of a struct, so a repeat replaces the
// earlier entry as a whole, where a repeated consentMode inside one capability is an error.
TEST(DevicePolicyRead, RepeatedCapabilityKeepsTheLaterPolicy) {
  auto p = read_device_policy(policy_with(
      R"({"print_agent":{"consentMode":"first","sessionMaxMinutes":1,"idleReauthSeconds":1},)"
      R"("print_agent":{"consentMode":"second","sessionMaxMinutes":2,"idleReauthSeconds":2}})"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_EQ(p->capabilities.size(), 1u);
  EXPECT_EQ(p->capabilities.at("print_agent").consent_mode, "second");
}

TEST(DevicePolicyRead, ErrorNamesLineAndColumn) {
  // The required members are all missing here too, yet the repeat is what gets reported, since it
  // is met before the end of the object. Column 14 is the closing quote of the second key: two
  // spaces, then twelve characters with the quotes, counted from 1.
  auto p = read_device_policy("{\n  \"killSwitch\": true,\n  \"killSwitch\": true\n}");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "duplicate field `killSwitch` at line 3 column 14");
}

// The written form is what the policy cache file holds and the local
// diagnosis page reads, so its layout is pinned here.
TEST(DevicePolicyWrite, PrettyLayoutInDeclarationOrder) {
  DevicePolicy p;
  p.schema_version = "s1";
  p.device_type = "pos";
  p.policy_revision = "r7";
  // Only the consent mode is set, so zeta shows how defaults are written: zeros and empty lists
  // appear, while an absent expiresAt and an empty extra are left out.
  CapabilityPolicy zeta;
  zeta.consent_mode = "disabled";
  CapabilityPolicy alpha;
  alpha.consent_mode = "always_prompt";
  alpha.session_max_minutes = 15;
  alpha.idle_reauth_seconds = 60;
  alpha.blackout_hours.push_back({{"ALL"}, "00:00", "06:00", "UTC"});
  alpha.expires_at = "2030-01-01T00:00:00Z";
  // Added as b, then a, but expected as a, then b: keys inside extra are written sorted, unlike
  // declared members, which keep declaration order.
  alpha.extra.push_back("b", 2);
  alpha.extra.push_back("a", json::Value(json::Array{}));
  // Added in reverse of name order, so the expected text shows that the order of insertion does
  // not matter.
  p.capabilities.emplace("zeta", zeta);
  p.capabilities.emplace("alpha", alpha);

  // Compared byte for byte: two spaces for each level, one list element to a line, an empty list
  // as [], and no newline after the last brace. A new, renamed or reordered member changes this
  // text.
  EXPECT_EQ(write_device_policy(p), R"({
  "schemaVersion": "s1",
  "deviceType": "pos",
  "capabilities": {
    "alpha": {
      "consentMode": "always_prompt",
      "sessionMaxMinutes": 15,
      "idleReauthSeconds": 60,
      "blackoutHours": [
        {
          "weekdays": [
            "ALL"
          ],
          "start": "00:00",
          "end": "06:00",
          "timezone": "UTC"
        }
      ],
      "allowedOperatorRoles": [],
      "trustedOperators": [],
      "expiresAt": "2030-01-01T00:00:00Z",
      "extra": {
        "a": [],
        "b": 2
      }
    },
    "zeta": {
      "consentMode": "disabled",
      "sessionMaxMinutes": 0,
      "idleReauthSeconds": 0,
      "blackoutHours": [],
      "allowedOperatorRoles": [],
      "trustedOperators": []
    }
  },
  "killSwitch": false,
  "policyRevision": "r7"
})");
}

TEST(DevicePolicyWrite, RoundTripDropsUnlistedKeysAndKeepsExtra) {
  // Members arrive out of declaration order on purpose. The word "dropped" marks what must vanish,
  // as the value of an unlisted "note" and as a key inside "gatewayOnly", while the "note" inside
  // extra must survive.
  const std::string received = R"({
    "policyRevision": "r9",
    "capabilities": {
      "project_drive": {"consentMode":"role_gated","sessionMaxMinutes":0,"idleReauthSeconds":30,
                        "expiresAt":null,"note":"dropped","extra":{"z":{"y":1,"x":null},"note":"kept"}},
      "agent_inspect": {"consentMode":"auto_accept","sessionMaxMinutes":1,"idleReauthSeconds":2,
                        "allowedOperatorRoles":["admin","admin"]}
    },
    "deviceType": "kiosk",
    "schemaVersion": "vesk.device-policy/v1",
    "killSwitch": true,
    "gatewayOnly": {"dropped": true},
    "extra": {"site": "north", "tags": ["a", "b"]}
  })";
  auto first = read_device_policy(received);
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string written = write_device_policy(*first);

  // One search covers both marked places, the one in a capability and the one at the top level.
  EXPECT_THAT(written, ::testing::Not(HasSubstr("dropped")));
  EXPECT_THAT(written, ::testing::Not(HasSubstr("gatewayOnly")));
  // The received null is read as absent, and an absent expiry is not written at all, so the name
  // must not occur anywhere in the text.
  EXPECT_THAT(written, ::testing::Not(HasSubstr("expiresAt")));
  // The space after the colon is the writer's: the received text has `"note":"kept"` without one.
  EXPECT_THAT(written, HasSubstr(R"("note": "kept")"));
  EXPECT_THAT(written, HasSubstr(R"("site": "north")"));
  // Capabilities come out by name whatever order they arrived in.
  EXPECT_LT(written.find("agent_inspect"), written.find("project_drive"));

  auto second = read_device_policy(written);
  ASSERT_TRUE(second.ok()) << second.error().message();
  // Compares whole policies, nested extra included. That extra arrived with z before note, so
  // equality must hold whatever order its keys came in.
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(second->kill_switch);
  EXPECT_FALSE(second->capabilities.at("project_drive").expires_at.has_value());
  // The list is no set: a role sent twice stays twice.
  EXPECT_EQ(second->capabilities.at("agent_inspect").allowed_operator_roles,
            (std::vector<std::string>{"admin", "admin"}));
  // Writing again gives the same bytes.
  EXPECT_EQ(write_device_policy(*second), written);
}

}  // namespace
}  // namespace vesk::records
