/*
 * Pins how the device configuration, its deployment and the deployment's profile are read from
 * JSON. The readers called directly return two layers, success or error outside and a value or
 * nothing inside, hence the double `**`. The table instead places each text inside a connect
 * reply, so its rows also show that a fault deep in the configuration reaches the caller of the
 * outer reader. Some texts are odd on purpose, because reading checks the form and leaves the
 * meaning alone.
 */
#include "client-core/records/device_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "client-core/records/connect_response.h"
#include "client-core/records/tests/read_outcome.h"

namespace vesk::records {
using vesk::records::testing::expect_read_outcome;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DeviceConfigRead, EmptyObjectGivesDefaults) {
  auto c = read_device_config("{}");
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->has_value());
  const DeviceConfig& cfg = **c;
  EXPECT_EQ(cfg.schema_version, "vesk.device-profile/v1");
  EXPECT_EQ(cfg.device_id, "");
  EXPECT_EQ(cfg.owner_project, "");
  // The default stands in for an absent member but not for a null, which fails the read, as the
  // HeartbeatNull row shows.
  EXPECT_EQ(cfg.heartbeat_interval_ms, 60000u);
  EXPECT_TRUE(cfg.accepted_commands.empty());
  // An optional converts to whether it holds a value, so this would also fail for a flag present
  // as false.
  EXPECT_FALSE(cfg.customer_project || cfg.assignment || cfg.deployment || cfg.kernel_base_url ||
               cfg.not_provisioned || cfg.not_found);
}

TEST(DeviceConfigRead, NullGivesNoConfiguration) {
  auto c = read_device_config(" null ");
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Null is a successful read with nothing inside, not an error; the white space around it is
  // allowed.
  EXPECT_FALSE(c->has_value());
}

TEST(DeviceConfigRead, FullConfigurationAsSent) {
  // The text is well formed but odd in meaning, with another schema and an address that is none.
  // Such values must come through unchanged, whereas the unknown member `ignored` is skipped.
  auto c = read_device_config(R"({
    "schema_version": "other/v9",
    "device_id": "dev-1",
    "owner_project": "o",
    "customer_project": "c",
    "assignment": {"seat": 4},
    "deployment": {"kiosk_id": "k1", "fleet_label": "north", "status": "active",
                   "device_profile": {"policy": {"schemaVersion":"s","deviceType":"d","capabilities":{},
                                                 "policyRevision":"r"},
                                      "screen": "large", "screen": "small", "spare": null}},
    "accepted_commands": ["print.zpl", "not.a.kind", "print.zpl"],
    "heartbeat_interval_ms": 18446744073709551615,
    "kernel_base_url": "not a url",
    "not_provisioned": false,
    "not_found": true,
    "ignored": [1, 2, {"x": null}]
  })");
  ASSERT_TRUE(c.ok()) << c.error().message();
  const DeviceConfig& cfg = **c;
  EXPECT_EQ(cfg.schema_version, "other/v9");
  EXPECT_EQ(cfg.customer_project, "c");
  EXPECT_EQ(*cfg.assignment, *json::parse(R"({"seat":4})"));
  ASSERT_TRUE(cfg.deployment.has_value());
  EXPECT_EQ(cfg.deployment->kiosk_id, "k1");
  EXPECT_EQ(cfg.deployment->fleet_label, "north");
  EXPECT_FALSE(cfg.deployment->tenant_id.has_value());
  ASSERT_TRUE(cfg.deployment->device_profile.has_value());
  const DeviceProfile& profile = *cfg.deployment->device_profile;
  ASSERT_TRUE(profile.policy.has_value());
  EXPECT_EQ(profile.policy->policy_revision, "r");
  // The profile keeps members other than `policy` by name. Three were sent here, but `screen` came
  // twice, so two remain and the later value wins.
  ASSERT_EQ(profile.other.size(), 2u);
  EXPECT_EQ(profile.other.at("screen"), json::Value("small"));
  EXPECT_TRUE(profile.other.at("spare").is_null());
  EXPECT_EQ(cfg.accepted_commands, (std::vector<std::string>{"print.zpl", "not.a.kind", "print.zpl"}));
  // This is the largest u64; one more no longer reads as an integer, as the HeartbeatTooLarge row
  // shows.
  EXPECT_EQ(cfg.heartbeat_interval_ms, 18446744073709551615u);
  EXPECT_EQ(cfg.kernel_base_url, "not a url");
  // An empty optional does not equal false, so this also proves that the flag was read as present.
  EXPECT_EQ(cfg.not_provisioned, false);
  EXPECT_EQ(cfg.not_found, true);
}

TEST(DeviceProfileRead, NullPolicyAndAnotherMember) {
  auto p = read_device_profile(R"({"policy":null,"other":1})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE(p->has_value());
  EXPECT_FALSE((*p)->policy.has_value());
  // The null `policy` is taken by its own member and does not turn up among the others.
  ASSERT_EQ((*p)->other.size(), 1u);
  EXPECT_EQ((*p)->other.at("other"), json::Value(1));
}

TEST(DeviceDeploymentRead, OnlyKioskId) {
  auto d = read_device_deployment(R"({"kiosk_id":"k"})");
  ASSERT_TRUE(d.ok()) << d.error().message();
  // Members other than `kiosk_id` stay at their defaults, so the comparison shows that nothing
  // else is needed or filled in.
  DeviceDeployment expected;
  expected.kiosk_id = "k";
  EXPECT_EQ(**d, expected);
}

using Case = vesk::records::testing::ReadCase;

class DeviceConfigCases : public ::testing::TestWithParam<Case> {};

// Read inside a connect reply, where every fault fails the whole reply.
TEST_P(DeviceConfigCases, InsideConnectReply) {
  const Case& c = GetParam();
  auto r = read_connect_response(R"({"config":)" + c.text + "}");
  expect_read_outcome(r, c.error);
}

// Numbers out of range fail in two ways: `-1` is an integer outside u64 and fails by value, while
// 18446744073709551616 is too large for an integer and is reported as floating point. Short arrays
// depend on the record: three values do for the configuration, but a deployment needs its full
// five, nulls included, although its object form needs `kiosk_id` alone. A profile takes no array
// form. In ProfileBadPolicy the wrong kind of `killSwitch` is reported rather than the missing
// required members, because it is met first.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceConfigCases,
    ::testing::Values(
        Case{"HeartbeatNull", R"({"heartbeat_interval_ms":null})", "invalid type: null, expected u64"},
        Case{"HeartbeatNegative", R"({"heartbeat_interval_ms":-1})", "invalid value: integer `-1`, expected u64"},
        Case{"HeartbeatFraction", R"({"heartbeat_interval_ms":1.5})", "invalid type: floating point `1.5`"},
        Case{"HeartbeatExponent", R"({"heartbeat_interval_ms":6e4})", "invalid type: floating point"},
        Case{"HeartbeatTooLarge", R"({"heartbeat_interval_ms":18446744073709551616})", "invalid type: floating point"},
        Case{"DeviceIdNull", R"({"device_id":null})", "invalid type: null, expected a string"},
        Case{"SchemaNull", R"({"schema_version":null})", "invalid type: null"},
        Case{"AcceptedCommandsNull", R"({"accepted_commands":null})", "invalid type: null"},
        Case{"NullableMembersNull",
             R"({"customer_project":null,"assignment":null,"deployment":null,"kernel_base_url":null,)"
             R"("not_provisioned":null,"not_found":null})",
             nullptr},
        Case{"FlagAsText", R"({"not_found":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        Case{"KeyTwice", R"({"device_id":"a","device_id":"b"})", "duplicate field `device_id`"},
        Case{"ConfigAsText", R"("cfg")", "invalid type: string \"cfg\", expected struct DeviceConfig"},
        Case{"PositionalConfigShort", R"(["v1","dev","owner"])", nullptr},
        Case{"PositionalConfigTooLong", R"(["v",null,"","",null,null,null,[],1,null,null,null,1])", ""},
        Case{"EmptyDeployment", R"({"deployment":{}})", "missing field `kiosk_id`"},
        Case{"DeploymentKioskNull", R"({"deployment":{"kiosk_id":null}})", "invalid type: null"},
        Case{"DeploymentKeyTwice", R"({"deployment":{"kiosk_id":"a","status":"x","status":"y"}})",
             "duplicate field `status`"},
        Case{"DeploymentUnknownKey", R"({"deployment":{"kiosk_id":"a","rack":[1,{"u":null}]}})", nullptr},
        Case{"DeploymentAsNumber", R"({"deployment":3})", "invalid type: integer `3`, expected struct DeviceDeployment"},
        Case{"PositionalDeploymentComplete", R"({"deployment":["k",null,null,"active",null]})", nullptr},
        Case{"PositionalDeploymentShort", R"({"deployment":["k","fleet"]})",
             "invalid length 2, expected struct DeviceDeployment with 5 elements"},
        Case{"PositionalDeploymentTooLong", R"({"deployment":["k",null,null,null,null,null]})", ""},
        Case{"ProfileAsArray", R"({"deployment":{"kiosk_id":"k","device_profile":[]}})",
             "invalid type: sequence, expected struct DeviceProfile"},
        Case{"ProfilePolicyTwice",
             R"({"deployment":{"kiosk_id":"k","device_profile":{"policy":null,"policy":null}}})",
             "duplicate field `policy`"},
        Case{"ProfileBadPolicy",
             R"({"deployment":{"kiosk_id":"k","device_profile":{"policy":{"killSwitch":1}}}})",
             "invalid type: integer `1`, expected a boolean"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::records
