/*
 * Pins how a connect reply is read from JSON and how the home project is then chosen from it.
 * Single tests look into the members of replies that read well. The table sends one text per row
 * through the same reader and hands the outcome to expect_read_outcome, with nullptr as the error
 * on rows that must read. The texts nest policies, modules and a configuration, so faults in those
 * records show up here as faults of the reply.
 */
#include "client-core/records/connect_response.h"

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

// The four required members of a policy and nothing else; `killSwitch` and `extra` are optional.
// The schema text may be a bare `s` because the reader does not check it.
constexpr const char* kPolicy =
    R"({"schemaVersion":"s","deviceType":"pos","capabilities":{},"policyRevision":"r1"})";
// Also just the required members, so a test can put it next to a faulty module and know which of
// the two fails.
constexpr const char* kModule = R"({"moduleId":"m","version":"1","origin":"platform","projectId":"p"})";

TEST(ConnectResponseRead, EmptyObjectIsTheDefaultReply) {
  auto r = read_connect_response("{}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A changed default would change both sides of this comparison, so the lines below pin the
  // default values themselves.
  EXPECT_EQ(*r, ConnectResponse{});
  EXPECT_EQ(r->capability_token, "");
  EXPECT_FALSE(r->config.has_value());
  EXPECT_FALSE(r->policy_decision_keyset.has_value());
  EXPECT_FALSE(r->server_time_iso.has_value());
  EXPECT_FALSE(r->module_set_revision.has_value());
  EXPECT_FALSE(home_project_id(*r).has_value());
}

TEST(ConnectResponseRead, FullReplyKeepsEveryMember) {
  // `p2` has a status but no policy, which shows that the two maps need not share their keys.
  // `future_member` is unknown and has to be skipped whole. The white space after the closing
  // brace belongs to the test as well.
  const std::string body = std::string(R"({
    "session_id": "sess-1",
    "capability_token": "tok",
    "token_expires_at": "2030-01-01T00:00:00Z",
    "config": {"owner_project": "owner"},
    "allowed_project_ids": ["p1", "p2"],
    "policy_by_project": {"p1": )") + kPolicy + R"(},
    "policy_status_by_project": {"p1": "ok", "p2": "missing"},
    "project_id": "p1",
    "policy_decision_keyset": {"keys": [], "signature": "00"},
    "server_time_iso": "2030-01-01T00:00:00Z",
    "desired_modules": [)" + kModule + R"(],
    "module_set_revision": -1,
    "module_set_digest": "abc",
    "data_operation_catalogs": [{"schema": "x"}, 3, null],
    "future_member": {"nested": [1, {"a": null}]}
  }  )" "\n";
  auto r = read_connect_response(body);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->session_id, "sess-1");
  EXPECT_EQ(r->capability_token, "tok");
  EXPECT_EQ(r->token_expires_at, "2030-01-01T00:00:00Z");
  ASSERT_TRUE(r->config.has_value());
  EXPECT_EQ(r->config->owner_project, "owner");
  EXPECT_EQ(r->allowed_project_ids, (std::vector<std::string>{"p1", "p2"}));
  ASSERT_EQ(r->policy_by_project.size(), 1u);
  EXPECT_EQ(r->policy_by_project.at("p1").policy_revision, "r1");
  EXPECT_EQ(r->policy_status_by_project.at("p2"), "missing");
  EXPECT_EQ(r->project_id, "p1");
  ASSERT_TRUE(r->policy_decision_keyset.has_value());
  EXPECT_TRUE(r->policy_decision_keyset->is_object());
  EXPECT_EQ(r->server_time_iso, "2030-01-01T00:00:00Z");
  ASSERT_EQ(r->desired_modules.size(), 1u);
  EXPECT_EQ(r->desired_modules[0].module_id, "m");
  EXPECT_EQ(r->module_set_revision, -1);
  EXPECT_EQ(r->module_set_digest, "abc");
  // Elements are kept as sent whatever their kind, so the null counts as a third element and is
  // not dropped.
  ASSERT_EQ(r->data_operation_catalogs.size(), 3u);
  EXPECT_EQ(r->data_operation_catalogs[1], json::Value(3));
  EXPECT_TRUE(r->data_operation_catalogs[2].is_null());
  // `project_id` comes before the configuration, whose owner would have given `owner`.
  EXPECT_EQ(home_project_id(*r), "p1");
}

using Case = vesk::records::testing::ReadCase;

class ConnectResponseCases : public ::testing::TestWithParam<Case> {};

TEST_P(ConnectResponseCases, ReadsOrFails) {
  const Case& c = GetParam();
  auto r = read_connect_response(c.text);
  expect_read_outcome(r, c.error);
}

// Revisions are judged by form first: `2.0` and `2e0` are whole in value but fail as floating
// point, while 9223372036854775808, one above the i64 maximum, is still an integer and fails by
// value. An array is taken as the members in order; five values are enough, since the rest are
// optional, but fifteen for fourteen members are too many. Row names become part of the test
// names, so gtest needs each to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectResponseCases,
    ::testing::Values(
        Case{"TokenNull", R"({"capability_token":null})", "invalid type: null, expected a string"},
        Case{"SessionIdNull", R"({"session_id":null})", "invalid type: null"},
        Case{"ListNull", R"({"allowed_project_ids":null})", "invalid type: null"},
        Case{"PoliciesNull", R"({"policy_by_project":null})", "invalid type: null"},
        Case{"ModulesNull", R"({"desired_modules":null})", "invalid type: null"},
        Case{"CatalogsNull", R"({"data_operation_catalogs":null})", "invalid type: null"},
        Case{"NullableMembersNull",
             R"({"config":null,"project_id":null,"policy_decision_keyset":null,"server_time_iso":null,)"
             R"("module_set_revision":null,"module_set_digest":null})",
             nullptr},
        Case{"SameKeyTwiceEvenWithEqualValues", R"({"session_id":"a","session_id":"a"})",
             "duplicate field `session_id`"},
        Case{"RevisionMin", R"({"module_set_revision":-9223372036854775808})", nullptr},
        Case{"RevisionMax", R"({"module_set_revision":9223372036854775807})", nullptr},
        Case{"RevisionFraction", R"({"module_set_revision":2.0})", "invalid type: floating point `2.0`, expected i64"},
        Case{"RevisionTwoToThe63", R"({"module_set_revision":9223372036854775808})",
             "invalid value: integer `9223372036854775808`, expected i64"},
        Case{"RevisionExponent", R"({"module_set_revision":2e0})", "invalid type: floating point"},
        Case{"AllowedProjectsAsText", R"({"allowed_project_ids":"p1"})",
             "invalid type: string \"p1\", expected a sequence"},
        Case{"UnknownNestedMemberSkipped", R"({"x":{"y":[1,{"z":[]}]},"capability_token":"t"})", nullptr},
        Case{"UnknownMemberMalformed", R"({"x":[1,}, "capability_token":"t"})", ""},
        Case{"WhiteSpaceAfter", "{} \t\r\n", nullptr},
        Case{"SecondValueAfter", "{} {}", "trailing characters"},
        Case{"NotAnObject", R"("reply")", "invalid type: string \"reply\", expected struct ConnectResponse"},
        Case{"PositionalForm", R"(["s","t","e",null,["p"]])", nullptr},
        Case{"PositionalTooLong", R"(["","","",null,[],{},{},null,null,null,[],null,null,[],1])",
             "trailing characters"},
        // A failure inside a nested record fails the whole reply.
        Case{"BadPolicy", R"({"policy_by_project":{"p":{"schemaVersion":"s"}}})", "missing field `deviceType`"},
        Case{"BadModule", std::string(R"({"desired_modules":[)") + kModule + R"(,{"moduleId":"x"}]})",
             "missing field `version`"},
        Case{"BadConfig", R"({"config":{"heartbeat_interval_ms":null}})", "invalid type: null"},
        Case{"StatusNotText", R"({"policy_status_by_project":{"p":1}})", "invalid type: integer `1`"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ConnectResponseRead, KeysetOfAnyKindIsHeldUnread) {
  for (const char* keyset : {"7", R"("text")", "true", "[1,2]", R"({"keys":"malformed"})"}) {
    auto r = read_connect_response(std::string(R"({"policy_decision_keyset":)") + keyset + "}");
    ASSERT_TRUE(r.ok()) << keyset << ": " << r.error().message();
    ASSERT_TRUE(r->policy_decision_keyset.has_value()) << keyset;
    // Comparing with a separate parse shows that the value is held as it came; even text under
    // `keys` passes, as the content is not judged here.
    EXPECT_EQ(*r->policy_decision_keyset, *json::parse(keyset)) << keyset;
  }
  auto seven = read_connect_response(R"({"policy_decision_keyset":7})");
  ASSERT_TRUE(seven.ok());
  // The kind of number survives too: a 7 without a sign is held as unsigned.
  EXPECT_TRUE(seven->policy_decision_keyset->is_uint());
  EXPECT_EQ(seven->policy_decision_keyset->as_uint(), 7u);
}

TEST(ConnectResponseRead, RepeatedProjectKeepsTheLaterPolicy) {
  const std::string second = R"({"schemaVersion":"s","deviceType":"pos","capabilities":{},"policyRevision":"r2"})";
  // Both entries use the key `p`, r1 first and r2 second. Map keys may repeat and the last wins,
  // whereas a repeated member of the reply itself fails, as the row with two `session_id` members
  // shows.
  auto r = read_connect_response(std::string(R"({"policy_by_project":{"p":)") + kPolicy + R"(,"p":)" + second + "}}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->policy_by_project.at("p").policy_revision, "r2");
}

TEST(ConnectResponseHomeProject, ProjectThenCustomerThenNonEmptyOwner) {
  struct Row {
    const char* body;
    std::optional<std::string> home;
  };
  // An empty `owner_project` gives no home at all, unlike an empty `customer_project`. A null is
  // passed over like an absent member, so the search goes on to the next candidate.
  const Row rows[] = {
      {R"({"project_id":"pid","config":{"customer_project":"c","owner_project":"o"}})", "pid"},
      {R"({"config":{"customer_project":"c","owner_project":"o"}})", "c"},
      // An empty customer project is still present, so it wins.
      {R"({"config":{"customer_project":"","owner_project":"o"}})", ""},
      {R"({"config":{"customer_project":null,"owner_project":"o"}})", "o"},
      {R"({"config":{"owner_project":""}})", std::nullopt},
      {R"({"config":{}})", std::nullopt},
      {R"({"config":null})", std::nullopt},
      {R"({"project_id":null,"config":{"owner_project":"o"}})", "o"},
  };
  for (const Row& row : rows) {
    auto r = read_connect_response(row.body);
    ASSERT_TRUE(r.ok()) << row.body << ": " << r.error().message();
    EXPECT_EQ(home_project_id(*r), row.home) << row.body;
  }
}

}  // namespace
}  // namespace vesk::records
