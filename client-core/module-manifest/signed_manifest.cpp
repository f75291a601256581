/*
 * Reads signed module manifests from JSON and builds the bytes their signature covers. The two
 * record descriptions fix which keys a manifest may hold, and both text readers go through them.
 * The payload is then rebuilt from the parsed fields and not from the original text, so spacing
 * and key order in the input have no effect on it. A field added to the record therefore has to be
 * added to the payload too, or the signature will not cover it.
 */
#include "client-core/module-manifest/signed_manifest.h"

#include "base/text/utf8.h"
#include "json/core/record.h"
#include "pdp-verify/canonical/canonical.h"

namespace vesk::module_manifest {

// Both members are plain required values here; whether the algorithm is known or the value
// verifies is not judged while reading.
inline auto json_describe(json::Of<ManifestSignature>) {
  return json::record<ManifestSignature>("ManifestSignature",
                                         json::required("algorithm", &ManifestSignature::algorithm),
                                         json::required("value", &ManifestSignature::value))
      .refuse_unknown()
      .objects_only();
}

inline auto json_describe(json::Of<SignedDrovaneModuleManifest>) {
  using M = SignedDrovaneModuleManifest;
  // The lists are the optional members, and one that is absent is treated by the payload like an
  // empty one. Unknown keys are refused, so a manifest cannot carry an extra member that the
  // payload would silently leave out.
  return json::record<M>("SignedDrovaneModuleManifest", json::required("schemaVersion", &M::schema_version),
                         json::required("moduleId", &M::module_id), json::required("version", &M::version),
                         json::required("origin", &M::origin), json::required("os", &M::os),
                         json::required("arch", &M::arch), json::required("binarySha256", &M::binary_sha256),
                         json::required("entrypoint", &M::entrypoint),
                         json::optional("deviceKindRefs", &M::device_kind_refs),
                         json::optional("capabilityRefs", &M::capability_refs),
                         json::optional("eventKinds", &M::event_kinds),
                         json::optional("commandKinds", &M::command_kinds),
                         json::optional("operationRefs", &M::operation_refs),
                         json::optional("operationClaims", &M::operation_claims),
                         json::required("minHostAgentVersion", &M::min_host_agent_version),
                         json::required("signerKid", &M::signer_kid), json::required("notBefore", &M::not_before),
                         json::required("expiresAt", &M::expires_at), json::required("crlEpoch", &M::crl_epoch),
                         json::required("signature", &M::signature))
      .refuse_unknown()
      .objects_only();
}

// Tolerates a UTF-8 byte order mark at the start, which is removed before the JSON is read.
Result<SignedDrovaneModuleManifest> read_signed_manifest(std::string_view text) {
  return json::read_text<SignedDrovaneModuleManifest>(text::strip_utf8_bom(text));
}

// Takes the bytes exactly as given: unlike read_signed_manifest, it does not remove a byte order
// mark first.
Result<SignedDrovaneModuleManifest> read_signed_manifest_blob(std::string_view bytes) {
  return json::read_text<SignedDrovaneModuleManifest>(bytes);
}

Result<void> read_manifest_signature(const json::Input& in, ManifestSignature& out) {
  return json::read(in, out);
}

namespace {

// Keeps the order of the list, so the same entries in another order give a different payload. An
// empty list becomes an empty array, not null.
json::Value string_array(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return json::Value(std::move(out));
}

}  // namespace

// The signature member is left out, since it is made over these bytes. deviceKindRefs,
// capabilityRefs and eventKinds are written even when empty, unlike the three lists further down;
// moving a list from one group to the other would change the bytes and break existing signatures
// of manifests where that list is empty.
std::string canonical_signing_payload(const SignedDrovaneModuleManifest& m) {
  json::Object o{{"schemaVersion", m.schema_version},
                 {"moduleId", m.module_id},
                 {"version", m.version},
                 {"origin", m.origin},
                 {"os", m.os},
                 {"arch", m.arch},
                 {"binarySha256", m.binary_sha256},
                 {"entrypoint", m.entrypoint},
                 {"minHostAgentVersion", m.min_host_agent_version},
                 {"signerKid", m.signer_kid},
                 {"notBefore", m.not_before},
                 {"expiresAt", m.expires_at},
                 {"deviceKindRefs", string_array(m.device_kind_refs)},
                 {"capabilityRefs", string_array(m.capability_refs)},
                 {"eventKinds", string_array(m.event_kinds)},
                 {"crlEpoch", m.crl_epoch}};
  // Left out when empty, so that a signer that never wrote them and one that
  // wrote them empty produce the same bytes.
  if (!m.command_kinds.empty()) o.push_back("commandKinds", string_array(m.command_kinds));
  if (!m.operation_refs.empty()) o.push_back("operationRefs", string_array(m.operation_refs));
  if (!m.operation_claims.empty()) {
    json::Array claims;
    claims.reserve(m.operation_claims.size());
    // Rebuilt from the two fields a claim has, in list order; reordering claims changes the
    // payload.
    for (const auto& c : m.operation_claims) claims.emplace_back(json::Object{{"ref", c.ref}, {"kind", c.kind}});
    o.push_back("operationClaims", json::Value(std::move(claims)));
  }
  // Signer and verifier must both use this canonical form, because a signature matches only
  // identical bytes.
  return pdp_verify::canonical_json(json::Value(std::move(o)));
}

}  // namespace vesk::module_manifest
