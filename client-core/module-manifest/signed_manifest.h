#pragma once
// The signed module manifest (module-manifest.json): what a sidecar module is,
// for which platform it is built, the digest and file name of its
// executable, what it serves, which agent it needs, its validity window and
// revocation epoch, and an Ed25519 signature over all of that. This file
// reads the document strictly and builds the exact bytes the signature
// covers; verify.h judges the values.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "client-core/module-manifest/module_ref.h"

namespace vesk::module_manifest {

struct ManifestSignature {
  std::string algorithm;  // only "ed25519" verifies
  std::string value;      // 128 lower-case hex characters
  bool operator==(const ManifestSignature&) const = default;
};

// Members in the document's declaration order, which decides which absent
// member is reported first. Texts are kept exactly as read.
struct SignedDrovaneModuleManifest {
  std::string schema_version;
  std::string module_id;
  std::string version;
  std::string origin;  // "platform" or "project", kept as text
  std::string os;
  std::string arch;
  std::string binary_sha256;
  std::string entrypoint;
  // The six lists may be absent, which reads as empty.
  std::vector<std::string> device_kind_refs;
  std::vector<std::string> capability_refs;
  std::vector<std::string> event_kinds;
  std::vector<std::string> command_kinds;
  std::vector<std::string> operation_refs;
  std::vector<OperationClaim> operation_claims;
  std::string min_host_agent_version;
  std::string signer_kid;  // for the supervisor's install check; not verified here
  std::string not_before;  // RFC 3339
  std::string expires_at;  // RFC 3339
  std::uint64_t crl_epoch = 0;
  ManifestSignature signature;
  bool operator==(const SignedDrovaneModuleManifest&) const = default;
};

// Reading, all three entry points: exactly one JSON object, only JSON white
// space around it; every key of the document and of "signature" and of each
// claim must be known ("unknown field `k`, expected one of ..."), none
// repeated, null accepted nowhere, no positional array forms; "crlEpoch" a
// JSON integer from 0 to 2^64-1. Errors are the JSON reader's (JsonErrc),
// with the position in the text.

// The start path: the text of the installed file, after dropping one leading
// UTF-8 byte order mark if there is one.
Result<SignedDrovaneModuleManifest> read_signed_manifest(std::string_view text);

// The install path: the downloaded bytes exactly; a byte order mark or a
// string that is not valid UTF-8 fails.
Result<SignedDrovaneModuleManifest> read_signed_manifest_blob(std::string_view bytes);

// The strict reader of the "signature" object (exactly "algorithm" and
// "value"; a non-object fails expecting "struct ManifestSignature").
Result<void> read_manifest_signature(const json::Input& in, ManifestSignature& out);

// The text whose UTF-8 bytes the signature signs: the canonical JSON (keys in
// byte order, no white space) of every member except "signature", where
// "commandKinds", "operationRefs" and "operationClaims" are left out when
// empty (so an absent and an empty list sign alike) and the other lists are
// always written. Nothing is trimmed or normalised.
std::string canonical_signing_payload(const SignedDrovaneModuleManifest& manifest);

}  // namespace vesk::module_manifest
