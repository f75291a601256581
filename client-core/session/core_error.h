#pragma once
// CoreError: the error of every gateway call, of the state files of the
// gateway session and of the session loop. It is a vesk::Error whose domain
// is "core" and whose code is a CoreErrc, with a fixed display text per
// variant, so callers branch on `err.is(CoreErrc::AuthExpired)` and log
// `err.message()`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vesk::transport {

// The order is fixed; it matches the variants' numbering on the wire side.
enum class CoreErrc {
  Network,
  Io,
  Json,
  AuthExpired,
  DeviceRevoked,
  RateLimited,
  ManifestRejected,
  ModuleArtifactNotFound,
  InspectKindNotDeclared,
  FeatureDisabled,
  PayloadValidation,
  Handler,
  Unknown,
};
constexpr std::string_view error_domain(CoreErrc) { return "core"; }

namespace core_error {

// "network error: " + the HTTP client's text.
Error network(std::string_view client_text);
Error network(const Error& client_error);
// "io error: " + the system's text.
Error io(std::string_view system_text);
// "json error: " + the JSON layer's text.
Error json(std::string_view json_text);
Error json(const Error& json_error);
// "gateway auth expired (401)".
Error auth_expired();
// "device revoked — re-pair required: " + text.
Error device_revoked(std::string_view text);
// "rate limited by gateway (429), retry_after=Some(30)s", or "...=Nones"
// when the gateway gave no delay.
Error rate_limited(std::optional<std::uint64_t> retry_after_seconds);
// "manifest rejected: " + text.
Error manifest_rejected(std::string_view text);
// "module artifact not found (404): " + text.
Error module_artifact_not_found(std::string_view text);
// "inspect kind " + kind + " not in binary's inspect_capabilities[]".
Error inspect_kind_not_declared(std::string_view kind);
// "feature " + feature + " disabled for kind " + kind.
Error feature_disabled(std::string_view feature, std::string_view kind);
// "payload validation failed for kind=" + kind + ": " + message.
Error payload_validation(std::string_view kind, std::string_view message);
// "handler error: " + the error's top-level message.
Error handler(const Error& error);
// "unknown error: " + text.
Error unknown(std::string_view text);

// The delay a RateLimited error carries; nothing for other errors or none given.
std::optional<std::uint64_t> retry_after(const Error& error);

}  // namespace core_error
}  // namespace vesk::transport
