#pragma once
// Whether a signed module manifest may run on this agent: expected format,
// the desired module id and version, a safe executable name, well-formed
// references, this host's platform, inside its validity window, not revoked,
// not asking for a newer agent, and signed by the module root key. The first
// failed check decides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/module-manifest/signed_manifest.h"

namespace vesk::module_manifest {

// The agent's own version as modules see it (the core version, which the
// health file reports too), not the release number of the program.
inline constexpr std::string_view kAgentVersion = "0.1.0";
inline constexpr std::string_view kManifestSchema = "vesk.drovane-module-manifest/v1";

// What a manifest is compared with.
struct HostPlatform {
  std::string agent_version;
  std::string os;
  std::string arch;
  std::int64_t now_ms = 0;         // Unix milliseconds, UTC
  std::uint64_t min_crl_epoch = 0;  // lowest accepted crlEpoch
};

// This agent at `now_ms`: version kAgentVersion, os "linux", arch the one the
// agent was built for ("x86_64" or "aarch64"; other targets do not build),
// min_crl_epoch 0. The os and arch are this host's own, so only modules built
// for the machine the agent runs on pass; the install path of the supervisor
// must use this same function. `now_ms` comes from the caller's clock.
HostPlatform host_platform(std::int64_t now_ms);

// Display texts follow each variant.
enum class ManifestErrc {
  RootKeyNotConfigured = 0,  // "module root key not configured (binary pin empty)"
  Malformed,                 // "malformed manifest: <detail>"
  UnexpectedSchema,          // "unexpected manifest schema"
  SignatureInvalid,          // "manifest signature invalid: <detail>"
  IdentityMismatch,          // "manifest identity mismatch: <detail>"
  OsArchMismatch,            // "manifest os/arch mismatch: <detail>"
  NotYetValid,               // "manifest not yet valid"
  Expired,                   // "manifest expired"
  CrlEpochStale,             // "manifest CRL epoch stale"
  SupervisorTooOld,          // "supervisor older than minHostAgentVersion <minHostAgentVersion>"
  EntrypointUnsafe,          // "manifest entrypoint unsafe: <entrypoint>"
};
constexpr std::string_view error_domain(ManifestErrc) { return "module_manifest"; }

// A failed verification: the variant and the text it holds (the detail, the
// minimum version or the entrypoint; empty for the variants that hold none).
struct ManifestError {
  ManifestErrc kind = ManifestErrc::Malformed;
  std::string detail;
  bool operator==(const ManifestError&) const = default;
};

std::string format_manifest_error(const ManifestError& error);

// Verifies `manifest` for the desired module against `host` with the module
// root key built into the agent (the VESK_MODULE_ROOT_PUBLIC_KEY build
// setting). A build without that key refuses every manifest with
// RootKeyNotConfigured, before any other check. On failure the error's code
// is the ManifestErrc, its message format_manifest_error(), and
// `error.detail<ManifestError>()` the structured error. Pure; any thread.
Result<void> verify_signed_manifest(const SignedDrovaneModuleManifest& manifest, std::string_view desired_module_id,
                                    std::string_view desired_version, const HostPlatform& host);

// The same with the root key given as 64 lower-case hex characters; empty
// means no key (RootKeyNotConfigured). A key text that is not 64 lower-case
// hex characters, or not a usable curve point, fails as SignatureInvalid
// "bad pinned root key[: <reason>]" when the signature is checked.
Result<void> verify_signed_manifest_with_key(const SignedDrovaneModuleManifest& manifest,
                                             std::string_view desired_module_id, std::string_view desired_version,
                                             const HostPlatform& host, std::string_view root_key_hex);

// The module root key this agent was built with; empty when the build set none.
std::string_view built_in_module_root_key();

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const SemVer&, const SemVer&) = default;
};

// "X.Y.Z": exactly three parts, each one or more decimal digits with an
// optional single leading "+", leading zeros allowed, at most 2^64-1. No
// pre-release or build suffix.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace vesk::module_manifest
