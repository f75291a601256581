/*
 * Builds a policy from the parsed section, starting from the section defaults and overwriting a
 * field for each value present. Both forms of the section end in the same per-slot reader: the
 * object form finds the slot by key, the array form uses the position. The first value that does
 * not fit ends the read with an error and the half-filled policy is discarded. Folder entries are
 * expanded last, once the list is final.
 */
#include <array>
#include <limits>

#include "client-core/inspection-policy/policy_lists.h"
#include "json/core/error.h"
#include "json/core/value.h"

namespace vesk::inspection_policy {
namespace {

constexpr std::string_view kStructName = "struct InspectionPolicy";

// The order is part of the format: it gives the positions of the array form and indexes kKeys, so
// both must change together. kSlotCount doubles as the answer for an unknown key.
enum Slot : std::size_t {
  kEnabled,
  kAllowedCommands,
  kAllowedPaths,
  kAllowedProbeTargets,
  kMaxPerMinute,
  kArgDenyPatterns,
  kMaxReadBytes,
  kSlotCount,
};

constexpr std::array<std::string_view, kSlotCount> kKeys = {
    "enabled",         "allowed_commands",  "allowed_paths", "allowed_probe_targets",
    "max_per_minute",  "arg_deny_patterns", "max_read_bytes",
};

// The slot a key fills, or kSlotCount for a key that is ignored.
std::size_t slot_of(std::string_view key) {
  if (key == "max_inspection_per_minute") return kMaxPerMinute;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return i;
  }
  return kSlotCount;
}

Error invalid_type(const json::Value& v, std::string_view expected) {
  return Error(json::JsonErrc::InvalidType, json::invalid_type_text(v, expected));
}

Result<void> read_slot(std::size_t slot, const json::Value& v, InspectionPolicy& out) {
  switch (slot) {
    case kEnabled:
      if (!v.is_bool()) return invalid_type(v, "a boolean");
      out.enabled = v.as_bool();
      return ok();
    case kMaxPerMinute: {
      std::uint64_t n = 0;
      // Negative and fractional numbers stop here as a wrong type. A whole number that is too
      // large fails below as a wrong value: 4294967295 is accepted, 4294967296 is not, so the cast
      // never truncates.
      if (!v.is_uint()) return invalid_type(v, "u32");
      n = v.as_uint();
      if (n > std::numeric_limits<std::uint32_t>::max()) {
        return Error(json::JsonErrc::InvalidValue, json::invalid_value_text(v, "u32"));
      }
      out.max_per_minute = static_cast<std::uint32_t>(n);
      return ok();
    }
    case kMaxReadBytes:
      if (!v.is_uint()) return invalid_type(v, "u64");
      out.max_read_bytes = v.as_uint();
      return ok();
    default: {
      VESK_ASSIGN_OR_RETURN(std::vector<std::string> list, read_one_or_many(v));
      switch (slot) {
        case kAllowedCommands: out.allowed_commands = std::move(list); break;
        case kAllowedPaths: out.allowed_paths = std::move(list); break;
        case kAllowedProbeTargets: out.allowed_probe_targets = std::move(list); break;
        // This branch takes whatever slot is left, today kArgDenyPatterns. A new slot needs its
        // own case, or its value would land in the deny patterns.
        default: out.arg_deny_patterns = std::move(list); break;
      }
      return ok();
    }
  }
}

}  // namespace

Result<std::vector<std::string>> read_one_or_many(const json::Value& v) {
  if (const json::Array* a = v.if_array()) {
    std::vector<std::string> out;
    out.reserve(a->size());
    for (const json::Value& e : *a) {
      const std::string* s = e.if_string();
      if (s == nullptr) break;
      out.push_back(*s);
    }
    // The loop stops at the first element that is not a text, leaving out shorter than the array,
    // and control falls to the error below. An empty array passes, 0 against 0, and gives an empty
    // list.
    if (out.size() == a->size()) return out;
  } else if (const std::string* s = v.if_string()) {
    return split_list_text(*s);
  }
  return Error(json::JsonErrc::Custom, "data did not match any variant of untagged enum OneOrMany");
}

Result<InspectionPolicy> read_inspection_section(const json::Value& section, const EnvLookup& env) {
  InspectionPolicy policy = InspectionPolicy::section_defaults();
  if (const json::Object* obj = section.if_object()) {
    std::array<bool, kSlotCount> seen{};
    // Source order with repeats: a key given twice (or under both rate names)
    // is refused rather than silently resolved.
    for (const json::Member& m : obj->members()) {
      const std::size_t slot = slot_of(m.name);
      if (slot == kSlotCount) continue;
      // The error names the key from kKeys, so a repeat under the other rate name is reported as
      // "max_per_minute". Ignored keys never get here and may repeat.
      if (seen[slot]) {
        return Error(json::JsonErrc::DuplicateField, json::duplicate_field_text(kKeys[slot]));
      }
      seen[slot] = true;
      VESK_TRY(read_slot(slot, m.value, policy));
    }
  } else if (const json::Array* arr = section.if_array()) {
    if (arr->size() > kSlotCount) {
      return Error(json::JsonErrc::InvalidLength,
                   json::invalid_length_text(arr->size(), "fewer elements in array"));
    }
    // A shorter array leaves the later fields at their defaults: [true, "ipconfig"] sets enabled
    // and allowed_commands.
    for (std::size_t i = 0; i < arr->size(); ++i) VESK_TRY(read_slot(i, (*arr)[i], policy));
  } else {
    return invalid_type(section, kStructName);
  }
  policy.allowed_paths = expand_allowed_paths(policy.allowed_paths, env);
  return policy;
}

}  // namespace vesk::inspection_policy
