#pragma once
// The dev-light watch assignment: the desired module "vesk.dev_light_watch"
// assigned to a project, whose moduleConfig names the developer's workspace
// folder ("workspaceRoot") and, optionally, a governed validation profile
// ("validationProfile").
//
// This reads the facts only, as the gateway sent them. The readers disagree
// on what they accept (the lanes take the last of repeated members and want
// a non-empty text; the workspace commands refuse a repeat and also take a
// one-string array), so each keeps its own rule over these facts.
//
// Views and pointers handed back point into the module read and live as long
// as it does, unchanged.

#include <cstddef>
#include <string_view>

#include "client-core/records/desired_module.h"
#include "json/core/value.h"

namespace vesk::dev_light::watch {

inline constexpr std::string_view kModuleId = "vesk.dev_light_watch";

// Whether `module` assigns the dev-light watch module: its id is exactly
// kModuleId, byte for byte.
bool is_watch_assignment(const records::DesiredModule& module);

// A JSON value as sent where a text is wanted.
struct TextAsSent {
  enum class Form { Absent, NotText, Text };
  Form form = Form::Absent;
  std::string_view text;  // the text when form is Text (may be empty), else empty
};

// The JSON type moduleConfig was sent with; an assignment without one reads
// as null (Other).
enum class ConfigShape { Object, Array, Other };

// Where the workspace root may stand in a moduleConfig.
struct WorkspaceRootAsSent {
  ConfigShape shape = ConfigShape::Other;
  // An object's members called "workspaceRoot", repeats included, and the
  // last of them (the one a map look-up sees). Zero and absent otherwise.
  std::size_t member_count = 0;
  TextAsSent member;
  // An array's element count and its first element. Zero and absent
  // otherwise.
  std::size_t element_count = 0;
  TextAsSent first_element;
};

WorkspaceRootAsSent workspace_root_as_sent(const json::Value& module_config);
WorkspaceRootAsSent workspace_root_as_sent(const records::DesiredModule& module);

// The "validationProfile" member as sent (the last of repeated ones), JSON
// null included; nullptr when absent or moduleConfig is no object.
const json::Value* validation_profile_as_sent(const records::DesiredModule& module);

}  // namespace vesk::dev_light::watch
