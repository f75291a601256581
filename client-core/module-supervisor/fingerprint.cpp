/*
 * Reduces a module assignment to one hash by building a JSON document from its fields and hashing
 * the compact text, so two assignments compare equal when their documents do.
 */
#include "client-core/module-supervisor/fingerprint.h"

#include "base/digest/digest.h"
#include "json/core/writer.h"

namespace vesk::module_supervisor {
namespace {

// Order is kept, so the same references in another order give another fingerprint.
json::Value text_list(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

}  // namespace

std::string compact_json_bytes(const json::Value& value) { return json::write_compact(value); }

std::string desired_fingerprint(const records::DesiredModule& m) {
  json::Object wire_map;
  // The order of insertion has no effect on the hash, because the compact writer sorts member
  // names.
  for (const auto& [kind, wire] : m.event_kind_wire_map) wire_map.push_back(kind, wire);
  // Adding, renaming or dropping a member changes the fingerprint of every assignment. An absent
  // grant and an explicit null one hash alike.
  json::Object document{
      {"moduleId", m.module_id},
      {"version", m.version},
      {"origin", m.origin},
      {"projectId", m.project_id},
      {"deviceKindRefs", text_list(m.device_kind_refs)},
      {"capabilityRefs", text_list(m.capability_refs)},
      {"eventKinds", text_list(m.event_kinds)},
      {"commandKinds", text_list(m.command_kinds)},
      {"eventKindWireMap", std::move(wire_map)},
      {"moduleConfig", m.module_config},
      {"capabilityPolicies", m.capability_policies},
      {"artifacts", json::Array(m.artifacts)},
      {"admissionGrant", m.admission_grant.value_or(json::Value(nullptr))},
      // The update time says when, not what: it never restarts a module.
      {"updatedAt", ""},
  };
  return sha256_hex(compact_json_bytes(json::Value(std::move(document))));
}

}  // namespace vesk::module_supervisor
