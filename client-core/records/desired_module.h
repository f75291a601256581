#pragma once
// One sidecar module that the gateway wants running, as sent in the connect
// reply and in the module-set reply. The reader checks JSON form only; the
// untyped members are read later by consent admission and the module
// supervisor, so a malformed one fails there, not here.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "json/core/record.h"

namespace vesk::records {

struct DesiredModule {
  std::string module_id;
  std::string version;
  std::string origin;  // "platform" or "project" by convention; not checked
  std::string project_id;
  std::vector<std::string> device_kind_refs;
  std::vector<std::string> capability_refs;
  std::vector<std::string> event_kinds;
  std::vector<std::string> command_kinds;
  std::map<std::string, std::string> event_kind_wire_map;
  json::Value module_config;        // absent and JSON null both read as JSON null
  json::Value capability_policies;  // absent and JSON null both read as JSON null
  std::vector<json::Value> artifacts;
  std::optional<json::Value> admission_grant;  // JSON null reads as absent
  std::string updated_at;                      // empty when absent; not parsed

  bool operator==(const DesiredModule&) const = default;
};

inline auto json_describe(json::Of<DesiredModule>) {
  using M = DesiredModule;
  return json::record<M>("DesiredModule", json::required("moduleId", &M::module_id),
                         json::required("version", &M::version), json::required("origin", &M::origin),
                         json::required("projectId", &M::project_id),
                         json::optional("deviceKindRefs", &M::device_kind_refs),
                         json::optional("capabilityRefs", &M::capability_refs),
                         json::optional("eventKinds", &M::event_kinds),
                         json::optional("commandKinds", &M::command_kinds),
                         json::optional("eventKindWireMap", &M::event_kind_wire_map),
                         json::optional("moduleConfig", &M::module_config),
                         json::optional("capabilityPolicies", &M::capability_policies),
                         json::optional("artifacts", &M::artifacts),
                         json::optional("admissionGrant", &M::admission_grant),
                         json::optional("updatedAt", &M::updated_at));
}

// Reads a JSON array of desired modules from text, in wire order. One bad
// element fails the whole list.
Result<std::vector<DesiredModule>> read_desired_module(std::string_view text);

}  // namespace vesk::records
