#pragma once
// The sandbox service's answer to "which sandbox takes this checkpoint", read
// strictly, and the pure checks that stand between that answer and any
// upload. Nothing here does I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/result.h"
#include "client-core/dev-light/base/base_records.h"
#include "json/core/record.h"

namespace vesk::dev_light::sandbox {

inline constexpr std::string_view kSandboxApiVersion = "vesk.dev-light-sandbox/v1";

enum class SandboxErrc { Invalid };
constexpr std::string_view error_domain(SandboxErrc) { return "overlay_pusher::sandbox"; }

// A base as the sandbox service names it. Both texts are checked by
// validate_resolve_response, not by the reader.
struct CanonicalBaseWire {
  std::string canonical_manifest_hash;
  std::string canonical_commit_sha;

  bool operator==(const CanonicalBaseWire&) const = default;
};

// The checkpoint a sandbox already holds.
struct ResolvedCheckpoint {
  std::string composed_hash;
  std::string builder_job_id;

  bool operator==(const ResolvedCheckpoint&) const = default;
};

struct SandboxResolveResponse {
  std::string api_version;
  std::string sandbox_id;
  std::string version;  // a JSON string holding a decimal, never a number
  std::string state;
  std::string kind;
  CanonicalBaseWire current_base;
  std::optional<std::string> target_base_manifest_hash;  // null or absent: none
  std::optional<ResolvedCheckpoint> checkpoint;          // null or absent: none
  std::vector<std::string> conflict_paths;
  bool created = false;
  bool pin_matches_current_base = false;
};

inline auto json_describe(json::Of<CanonicalBaseWire>) {
  return json::record<CanonicalBaseWire>(
             "CanonicalBaseWire", json::required("canonicalManifestHash", &CanonicalBaseWire::canonical_manifest_hash),
             json::required("canonicalCommitSha", &CanonicalBaseWire::canonical_commit_sha))
      .refuse_unknown();
}
inline auto json_describe(json::Of<ResolvedCheckpoint>) {
  return json::record<ResolvedCheckpoint>("ResolvedCheckpoint",
                                          json::required("composedHash", &ResolvedCheckpoint::composed_hash),
                                          json::required("builderJobId", &ResolvedCheckpoint::builder_job_id))
      .refuse_unknown();
}
inline auto json_describe(json::Of<SandboxResolveResponse>) {
  using R = SandboxResolveResponse;
  return json::record<R>("SandboxResolveResponse", json::required("apiVersion", &R::api_version),
                         json::required("sandboxId", &R::sandbox_id), json::required("version", &R::version),
                         json::required("state", &R::state), json::required("kind", &R::kind),
                         json::required("currentBase", &R::current_base),
                         json::optional("targetBaseManifestHash", &R::target_base_manifest_hash),
                         json::optional("checkpoint", &R::checkpoint),
                         json::required("conflictPaths", &R::conflict_paths).at_most(json::kPathBytes), json::required("created", &R::created),
                         json::required("pinMatchesCurrentBase", &R::pin_matches_current_base))
      .refuse_unknown();
}

// Reads the reply body: an object with only the eleven known keys, each at
// most once, or an array of the values in declaration order. The failure
// carries the JSON reader's message.
Result<SandboxResolveResponse> read_resolve_response(std::string_view body);

// Fails closed on every malformed or contradictory value of a reply that
// read; the first failing check gives the text. `pin` is the ride's pinned
// base. Texts are compared byte for byte.
Result<void> validate_resolve_response(const SandboxResolveResponse& reply, const base::BaseRef& pin);

struct LifecycleProceed {};
struct LifecycleRebaseNeeded {
  std::string sandbox_id;
  std::string sandbox_version;
  std::string current_base_hash;
  std::string target_base_hash;

  bool operator==(const LifecycleRebaseNeeded&) const = default;
};
struct LifecycleRefused {
  std::string reason;
};
using LifecycleVerdict = std::variant<LifecycleProceed, LifecycleRebaseNeeded, LifecycleRefused>;

// Whether the sandbox takes an ordinary checkpoint, a base-drift checkpoint,
// or none. Call only on a reply that passed validate_resolve_response;
// `latest_base_hash` is the latest published base, given only for an
// active sandbox.
LifecycleVerdict sandbox_lifecycle_gate(const SandboxResolveResponse& reply,
                                        const std::optional<std::string>& latest_base_hash);

// 36 bytes, "-" at 8, 13, 18 and 23, hex of either case elsewhere.
bool is_uuid(std::string_view text);
// 1 to 19 digits, no leading zero, at most 2^63 - 1 ("0" is not one).
bool is_canonical_decimal(std::string_view text);
// Both canonical decimals and got == expected + 1, without overflow.
bool is_next_version(std::string_view expected, std::string_view got);
// Exactly `n` bytes of "0"-"9" or "a"-"f".
bool is_lower_hex(std::string_view text, std::size_t n);

}  // namespace vesk::dev_light::sandbox
