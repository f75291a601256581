/*
 * Checks that watch settings are reported just as they arrived, with wrong types, repeats and
 * missing values told apart, not rejected. The cases build a module record from JSON text and pass
 * it to the readers. Root readings are flattened to one line of text, so a table of configs can be
 * compared with plain strings, while the profile and module id are checked directly.
 */
#include "client-core/dev-light/watch/watch_assignment.h"

#include <gtest/gtest.h>

#include <string>

#include "json/core/reader.h"

namespace vesk::dev_light::watch {
namespace {

// An empty config_json skips parsing and leaves module_config at its default, which the cases
// below expect to read like an explicit null. Other text must be valid JSON, because the parse
// result is dereferenced without a check.
records::DesiredModule assignment(const std::string& config_json, std::string module_id = std::string(kModuleId)) {
  records::DesiredModule m;
  m.module_id = std::move(module_id);
  m.project_id = "p1";
  if (!config_json.empty()) m.module_config = *json::parse(config_json);
  return m;
}

// One line per reading: shape, the object member (count, form, text) and
// the array's element (count, form, text).
std::string describe(const WorkspaceRootAsSent& r) {
  // Quotes go around real text only, so an empty string prints as '' and can't be confused with
  // absent or not-text.
  const auto text = [](const TextAsSent& t) {
    switch (t.form) {
      case TextAsSent::Form::Absent:
        return std::string("absent");
      case TextAsSent::Form::NotText:
        return std::string("not-text");
      case TextAsSent::Form::Text:
        return "'" + std::string(t.text) + "'";
    }
    return std::string("?");
  };
  const char* shape = r.shape == ConfigShape::Object ? "object" : r.shape == ConfigShape::Array ? "array" : "other";
  return std::string(shape) + " member " + std::to_string(r.member_count) + " " + text(r.member) + " element " +
         std::to_string(r.element_count) + " " + text(r.first_element);
}

TEST(WatchAssignment, WorkspaceRootIsReadAsSent) {
  struct Case {
    const char* config;
    const char* expected;
  };
  const Case cases[] = {
      {"", "other member 0 absent element 0 absent"},
      {"null", "other member 0 absent element 0 absent"},
      {R"("/ws")", "other member 0 absent element 0 absent"},
      {"{}", "object member 0 absent element 0 absent"},
      {R"({"root":"/ws"})", "object member 0 absent element 0 absent"},
      {R"({"workspaceRoot":"/ws","validationProfile":{}})", "object member 1 '/ws' element 0 absent"},
      {R"({"workspaceRoot":""})", "object member 1 '' element 0 absent"},
      {R"({"workspaceRoot":7})", "object member 1 not-text element 0 absent"},
      {R"({"workspaceRoot":null})", "object member 1 not-text element 0 absent"},
      // Repeats are counted; the last one is the member a map look-up sees.
      {R"({"workspaceRoot":"/a","workspaceRoot":"/b"})", "object member 2 '/b' element 0 absent"},
      {R"({"workspaceRoot":"/a","workspaceRoot":5})", "object member 2 not-text element 0 absent"},
      {"[]", "array member 0 absent element 0 absent"},
      {R"(["/ws"])", "array member 0 absent element 1 '/ws'"},
      {R"([5,"/ws"])", "array member 0 absent element 2 not-text"},
  };
  // The temporary module lives until the end of the full expression, so describe() has finished
  // with the reading before the config it came from is destroyed.
  for (const Case& c : cases) {
    EXPECT_EQ(describe(workspace_root_as_sent(assignment(c.config))), c.expected) << c.config;
  }
}

TEST(WatchAssignment, ValidationProfileIsTheMemberAsSent) {
  EXPECT_EQ(validation_profile_as_sent(assignment("")), nullptr);
  EXPECT_EQ(validation_profile_as_sent(assignment(R"([{"validationProfile":{}}])")), nullptr);
  EXPECT_EQ(validation_profile_as_sent(assignment(R"({"workspaceRoot":"/ws"})")), nullptr);
  // Held in a named variable because the returned pointer refers into the module's config and
  // would dangle after a temporary was gone. A null member must still give a non-null pointer,
  // which separates "sent as null" from "not sent".
  const records::DesiredModule with_null = assignment(R"({"validationProfile":null})");
  ASSERT_NE(validation_profile_as_sent(with_null), nullptr);
  EXPECT_TRUE(validation_profile_as_sent(with_null)->is_null());
  // With a repeated name the later value wins: 1 is passed over and {"a":2} is returned.
  const records::DesiredModule repeated = assignment(R"({"validationProfile":1,"validationProfile":{"a":2}})");
  ASSERT_NE(validation_profile_as_sent(repeated), nullptr);
  EXPECT_EQ(*validation_profile_as_sent(repeated), *json::parse(R"({"a":2})"));
}

TEST(WatchAssignment, OnlyTheExactModuleIdIsAWatchAssignment) {
  EXPECT_TRUE(is_watch_assignment(assignment("")));
  // Near misses: a trailing space, different case, a hyphen for an underscore, another id and an
  // empty one.
  for (const char* id :
       {"vesk.dev_light_watch ", "VESK.dev_light_watch", "vesk.dev-light-watch", "vesk.file-watch", ""}) {
    EXPECT_FALSE(is_watch_assignment(assignment("", id))) << id;
  }
}

}  // namespace
}  // namespace vesk::dev_light::watch
