#pragma once
// The desired fingerprint of a module assignment: the SHA-256 of the compact
// JSON of every field of its desired entry except the update time. A
// running module keeps the fingerprint it was started from; a later pass
// that computes another one restarts it, so any change to what the gateway
// assigns, and nothing else, restarts the module.

#include <string>

#include "client-core/records/desired_module.h"
#include "json/core/value.h"

namespace vesk::module_supervisor {

// The compact JSON bytes of `value`: no white space, object members in
// ascending byte order of their names at every level, array order kept. A
// Value never holds a number JSON cannot write, so this cannot fail.
std::string compact_json_bytes(const json::Value& value);

// 64 lower-case hex characters: the SHA-256 of the compact JSON of the
// document {moduleId, version, origin, projectId, deviceKindRefs,
// capabilityRefs, eventKinds, commandKinds, eventKindWireMap, moduleConfig,
// capabilityPolicies, artifacts, admissionGrant (null when absent),
// updatedAt: ""}.
std::string desired_fingerprint(const records::DesiredModule& module);

}  // namespace vesk::module_supervisor
