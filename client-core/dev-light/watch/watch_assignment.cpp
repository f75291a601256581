/*
 * Reads watch settings out of a module's JSON config and reports their form without rejecting
 * anything. Object and array configs are examined separately, and both pass the value they pick
 * through one helper that sorts it into absent, not text or text.
 */
#include "client-core/dev-light/watch/watch_assignment.h"

namespace vesk::dev_light::watch {
namespace {

constexpr std::string_view kWorkspaceRoot = "workspaceRoot";
constexpr std::string_view kValidationProfile = "validationProfile";

TextAsSent text_as_sent(const json::Value* value) {
  if (value == nullptr) return {};
  if (!value->is_string()) return {TextAsSent::Form::NotText, {}};
  return {TextAsSent::Form::Text, value->as_string()};
}

}  // namespace

bool is_watch_assignment(const records::DesiredModule& module) { return module.module_id == kModuleId; }

WorkspaceRootAsSent workspace_root_as_sent(const json::Value& module_config) {
  WorkspaceRootAsSent out;
  if (const json::Object* object = module_config.if_object()) {
    out.shape = ConfigShape::Object;
    // Walks every member instead of looking the name up, since repeats must be counted. For "/a"
    // then 5, the count is 2 and last points at 5, giving NotText.
    const json::Value* last = nullptr;
    for (const json::Member& m : *object) {
      if (m.name != kWorkspaceRoot) continue;
      ++out.member_count;
      last = &m.value;
    }
    out.member = text_as_sent(last);
  } else if (const json::Array* array = module_config.if_array()) {
    out.shape = ConfigShape::Array;
    out.element_count = array->size();
    // The empty check must come first, as front() on an empty array is undefined.
    out.first_element = text_as_sent(array->empty() ? nullptr : &array->front());
  }
  return out;
}

WorkspaceRootAsSent workspace_root_as_sent(const records::DesiredModule& module) {
  return workspace_root_as_sent(module.module_config);
}

const json::Value* validation_profile_as_sent(const records::DesiredModule& module) {
  const json::Object* config = module.module_config.if_object();
  return config != nullptr ? config->find(kValidationProfile) : nullptr;
}

}  // namespace vesk::dev_light::watch
