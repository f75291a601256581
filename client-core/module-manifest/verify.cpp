/*
 * Decides whether a signed module manifest may be used on this host, one check after another, and
 * returns the first failure as an Error. verify_signed_manifest passes the built-in key to
 * verify_signed_manifest_with_key, which does all the work on its arguments and keeps no state
 * between calls. The signature is checked last, so an earlier failure describes content whose
 * signer is still unproven, and ok() is reached only past the signature. Each refusal is built by
 * manifest_error, which keeps the message and the structured detail in step.
 */
#include "client-core/module-manifest/verify.h"

#include <charconv>
#include <vector>

#include "base/rfc3339/rfc3339.h"
#include "base/text/ascii.h"
#include "base/text/decimal.h"
#include "pdp-verify/ed25519/ed25519.h"

#ifndef VESK_MODULE_ROOT_PUBLIC_KEY
#define VESK_MODULE_ROOT_PUBLIC_KEY ""
#endif

namespace vesk::module_manifest {
namespace {

#if defined(__x86_64__)
// Compared with the manifest's arch as exact text, so this spelling is part of the contract with
// whoever writes manifests.
constexpr std::string_view kHostArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kHostArch = "aarch64";
#else
#error "no module architecture name for this target"
#endif
constexpr std::string_view kHostOs = "linux";

// Builds the message from `e` first and moves `e` into the error last; the other way round the
// text would be formatted from an emptied detail.
Error manifest_error(ManifestErrc kind, std::string detail = {}) {
  ManifestError e{kind, std::move(detail)};
  std::string text = format_manifest_error(e);
  return Error(kind, std::move(text)).with_detail(std::move(e));
}

// Plain range tests do not depend on the locale, and bytes of 0x80 and above fail whether char is
// signed or not.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A bare file name that cannot leave the install folder or hide: no
// separator, drive colon, blank or leading dot.
bool entrypoint_is_safe(std::string_view name) {
  // The empty test must stay first, since front() on an empty view is undefined. Requiring a
  // letter or digit here also rules out names such as "-x", which the loop alone would let
  // through.
  if (name.empty() || name.size() > 128 || !is_ascii_alnum(name.front())) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Checks form only: the parsed reference is dropped and an empty list passes. The prefix names the
// list in the detail, because the parser's own message cannot know which one it came from.
Result<void> check_refs(const std::vector<std::string>& refs, std::string_view prefix) {
  for (const auto& text : refs) {
    auto parsed = parse_module_ref(text);
    if (!parsed.ok()) return manifest_error(ManifestErrc::Malformed, std::string(prefix) + parsed.error().message());
  }
  return ok();
}

std::optional<std::uint64_t> parse_semver_part(std::string_view part) { return text::plus_whole_decimal(part); }

}  // namespace

HostPlatform host_platform(std::int64_t now_ms) {
  // Filled by position, so the order must follow HostPlatform's fields; the first three are all
  // strings, and swapping them would still compile.
  return HostPlatform{std::string(kAgentVersion), std::string(kHostOs), std::string(kHostArch), now_ms, 0};
}

std::string format_manifest_error(const ManifestError& error) {
  switch (error.kind) {
    case ManifestErrc::RootKeyNotConfigured: return "module root key not configured (binary pin empty)";
    case ManifestErrc::Malformed: return "malformed manifest: " + error.detail;
    case ManifestErrc::UnexpectedSchema: return "unexpected manifest schema";
    case ManifestErrc::SignatureInvalid: return "manifest signature invalid: " + error.detail;
    case ManifestErrc::IdentityMismatch: return "manifest identity mismatch: " + error.detail;
    case ManifestErrc::OsArchMismatch: return "manifest os/arch mismatch: " + error.detail;
    case ManifestErrc::NotYetValid: return "manifest not yet valid";
    case ManifestErrc::Expired: return "manifest expired";
    case ManifestErrc::CrlEpochStale: return "manifest CRL epoch stale";
    case ManifestErrc::SupervisorTooOld: return "supervisor older than minHostAgentVersion " + error.detail;
    case ManifestErrc::EntrypointUnsafe: return "manifest entrypoint unsafe: " + error.detail;
  }
  // Reached only by a kind outside the enumerators. The switch has no default, so a compiler can
  // warn when a new variant lacks a text.
  return "malformed manifest: " + error.detail;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  std::uint64_t parts[3] = {};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // Without a further dot the count is npos, which takes the rest of the text. "1.20.3" gives
    // "1", then "20" from index 2, then "3" from index 5.
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == 3) return std::nullopt;
    const auto value = parse_semver_part(part);
    if (!value) return std::nullopt;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Catches too few parts: "1.2" leaves the loop with count 2.
  if (count != 3) return std::nullopt;
  return SemVer{parts[0], parts[1], parts[2]};
}

// Only a view is returned, so the macro must expand to text that outlives the call, such as a
// string literal.
std::string_view built_in_module_root_key() { return VESK_MODULE_ROOT_PUBLIC_KEY; }

Result<void> verify_signed_manifest(const SignedDrovaneModuleManifest& manifest, std::string_view desired_module_id,
                                    std::string_view desired_version, const HostPlatform& host) {
  return verify_signed_manifest_with_key(manifest, desired_module_id, desired_version, host,
                                         built_in_module_root_key());
}

Result<void> verify_signed_manifest_with_key(const SignedDrovaneModuleManifest& m, std::string_view desired_module_id,
                                             std::string_view desired_version, const HostPlatform& host,
                                             std::string_view root_key_hex) {
  // A build without a root key must never accept anything, whatever else the
  // manifest gets wrong, so this comes before every other check.
  if (root_key_hex.empty()) return manifest_error(ManifestErrc::RootKeyNotConfigured);

  if (m.schema_version != kManifestSchema) return manifest_error(ManifestErrc::UnexpectedSchema);
  if (m.module_id != desired_module_id) {
    return manifest_error(ManifestErrc::IdentityMismatch,
                          "moduleId '" + m.module_id + "' != desired '" + std::string(desired_module_id) + "'");
  }
  if (m.version != desired_version) {
    return manifest_error(ManifestErrc::IdentityMismatch,
                          "version '" + m.version + "' != desired '" + std::string(desired_version) + "'");
  }
  if (!entrypoint_is_safe(m.entrypoint)) return manifest_error(ManifestErrc::EntrypointUnsafe, m.entrypoint);
  if (!text::is_lower_hex(m.binary_sha256, 64)) {
    return manifest_error(ManifestErrc::Malformed, "binarySha256 must be 64 lowercase hex");
  }
  VESK_TRY(check_refs(m.device_kind_refs, "deviceKindRef: "));
  VESK_TRY(check_refs(m.capability_refs, "capabilityRef: "));
  VESK_TRY(check_refs(m.event_kinds, "eventKind: "));
  // Both must match exactly; a manifest that says "amd64" fails on an "x86_64" host.
  if (m.os != host.os || m.arch != host.arch) {
    return manifest_error(ManifestErrc::OsArchMismatch,
                          "manifest " + m.os + "/" + m.arch + " vs host " + host.os + "/" + host.arch);
  }

  // Both dates are read before either is compared.
  const auto not_before = rfc3339_to_unix_ms(m.not_before);
  // An unreadable date has no variant of its own: a bad notBefore counts as not reached, a bad
  // expiresAt as passed. A future notBefore with an unreadable expiresAt therefore reports
  // Expired.
  if (!not_before) return manifest_error(ManifestErrc::NotYetValid);
  const auto expires_at = rfc3339_to_unix_ms(m.expires_at);
  if (!expires_at) return manifest_error(ManifestErrc::Expired);
  // Both ends are inclusive. With a window of 1000 to 2000, now_ms 1000 and 2000 pass, 999 is
  // NotYetValid and 2001 is Expired.
  if (host.now_ms < *not_before) return manifest_error(ManifestErrc::NotYetValid);
  if (host.now_ms > *expires_at) return manifest_error(ManifestErrc::Expired);

  // An epoch equal to the minimum is accepted.
  if (m.crl_epoch < host.min_crl_epoch) return manifest_error(ManifestErrc::CrlEpochStale);

  const auto minimum = parse_semver(m.min_host_agent_version);
  if (!minimum) return manifest_error(ManifestErrc::Malformed, "minHostAgentVersion not X.Y.Z");
  const auto agent = parse_semver(host.agent_version);
  if (!agent) return manifest_error(ManifestErrc::Malformed, "supervisor version not X.Y.Z");
  // Parts compare as numbers, major first, so 0.10.0 is newer than 0.9.0. For an agent at 0.1.0, a
  // minimum of 0.1.0 passes and 0.1.1 fails.
  if (*agent < *minimum) return manifest_error(ManifestErrc::SupervisorTooOld, m.min_host_agent_version);

  if (m.signature.algorithm != "ed25519") {
    return manifest_error(ManifestErrc::SignatureInvalid, "unexpected algorithm");
  }
  // The strict verifier judges the key, then the signature text, then the
  // signature; its errors become this check's details.
  auto verified = pdp_verify::verify_ed25519(root_key_hex, canonical_signing_payload(m), m.signature.value);
  if (!verified.ok()) {
    const Error& e = verified.error();
    if (e.is(pdp_verify::Ed25519Errc::MalformedPublicKey)) {
      return manifest_error(ManifestErrc::SignatureInvalid, "bad pinned root key");
    }
    if (e.is(pdp_verify::Ed25519Errc::BadPublicKey)) {
      constexpr std::string_view kPrefix = "bad public key: ";
      std::string_view reason = e.message();
      // Drops the verifier's own lead-in so the detail does not say the key is bad twice: "bad
      // public key: X" becomes "bad pinned root key: X".
      if (reason.starts_with(kPrefix)) reason.remove_prefix(kPrefix.size());
      return manifest_error(ManifestErrc::SignatureInvalid, "bad pinned root key: " + std::string(reason));
    }
    if (e.is(pdp_verify::Ed25519Errc::MalformedSignature)) {
      return manifest_error(ManifestErrc::SignatureInvalid, "expected 128 lowercase hex");
    }
    // Takes every remaining verifier error, so a new error code there would also be reported as a
    // mismatch.
    return manifest_error(ManifestErrc::SignatureInvalid, "signature mismatch");
  }
  return ok();
}

}  // namespace vesk::module_manifest
