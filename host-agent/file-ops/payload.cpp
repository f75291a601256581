/*
 * Refuses payloads that repeat a key which must be unique, and tells blank texts from filled ones.
 */
#include "host-agent/file-ops/payload.h"

#include "base/text/utf8.h"
#include "json/core/error.h"

namespace vesk::file_ops {

Result<void> refuse_repeated_keys(const json::Value& payload, std::initializer_list<std::string_view> keys) {
  const json::Object* object = payload.if_object();
  if (object == nullptr) return ok();
  for (auto it = object->begin(); it != object->end(); ++it) {
    bool listed = false;
    for (std::string_view key : keys) listed = listed || it->name == key;
    if (!listed) continue;
    // Looks back from each listed member, so in {"a", "b", "a"} the third is refused if "a" is
    // listed.
    for (auto earlier = object->begin(); earlier != it; ++earlier) {
      if (earlier->name == it->name) {
        return Error(json::JsonErrc::DuplicateField, json::duplicate_field_text(it->name));
      }
    }
  }
  return ok();
}

bool is_blank(std::string_view text) { return text::trim_unicode_white_space(text).empty(); }

}  // namespace vesk::file_ops
