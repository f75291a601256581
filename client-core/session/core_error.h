#pragma once
// CoreError: the error of every gateway call, of the state files of the
// gateway session and of the session loop. It is a vesk::Error whose domain
// is "core" and whose code is a CoreErrc, with a fixed display text per
// variant, so callers branch on `err.is(CoreErrc::AuthExpired)` and log
// `err.message()`.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vesk::session {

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

// What the session loop does about an error, by the step it came from.
// Errors of the re-anchor connect before a command and of a command's
// processing never change the loop's course (they are logged and the loop
// goes on), and a failed write of the loop's own health file always ends
// it, whatever the error; neither depends on the kind, so neither is here.
enum class LoopStep {
  InitialConnect,  // the connect before the loop starts
  Pull,            // the long poll for the next command
  Reconnect,       // the connect after an expired capability session
};

enum class LoopAction {
  Reconnect,       // connect again at once, without sleeping
  WaitRetryAfter,  // sleep the gateway's retry-after (rate_limit_wait), then try again
  WaitRevoked,     // mark the device revoked in the health file, sleep kRevokedWait, try again
  BackOff,         // count the failure, sleep the back-off interval and double it
  End,             // the session ends with the error
};

// How long a revoked device waits before it connects again.
inline constexpr std::chrono::seconds kRevokedWait{300};
// The longest wait a rate limit can ask for.
inline constexpr std::chrono::seconds kMaxRateLimitWait{300};
// The wait of a rate-limited initial connect whose answer named none.
inline constexpr std::chrono::seconds kInitialConnectRateLimitWait{30};
// The shortest wait of a rate-limited reconnect, whatever its answer named
// (a "Retry-After: 0" must not turn the reconnect into a storm).
inline constexpr std::chrono::seconds kMinReconnectRateLimitWait{5};
// The shortest wait of a rate-limited initial connect, for the same reason.
inline constexpr std::chrono::seconds kMinInitialConnectRateLimitWait{3};

struct ErrorRule {
  CoreErrc kind;
  LoopAction at_initial_connect;
  LoopAction at_pull;
  LoopAction at_reconnect;
};

// One row per kind, in the order of CoreErrc. An initial connect survives
// only a rate limit and a revocation; a pull reconnects on an expired
// session and backs off on everything else (a pull never reports a
// revocation or a rate limit of its own: those statuses come back as
// Unknown); a reconnect waits out a rate limit or a revocation and backs off
// on everything else, an expired bootstrap token included.
inline constexpr std::array<ErrorRule, 13> kErrorRules = {{
    // kind                             initial connect              pull                    reconnect
    {CoreErrc::Network,                 LoopAction::End,             LoopAction::BackOff,    LoopAction::BackOff},
    {CoreErrc::Io,                      LoopAction::End,             LoopAction::BackOff,    LoopAction::BackOff},
    {CoreErrc::Json,                    LoopAction::End,             LoopAction::BackOff,    LoopAction::BackOff},
    {CoreErrc::AuthExpired,             LoopAction::End,             LoopAction::Reconnect,  LoopAction::BackOff},
    {CoreErrc::DeviceRevoked,           LoopAction::WaitRevoked,     LoopAction::BackOff,    LoopAction::WaitRevoked},
    {CoreErrc::RateLimited,             LoopAction::WaitRetryAfter,  LoopAction::BackOff,    LoopAction::WaitRetryAfter},
    {CoreErrc::ManifestRejected,        LoopAction::End,             LoopAction::BackOff,    LoopAction::BackOff},
    {CoreErrc::ModuleArtifactNotFound,  LoopAction::End,             LoopAction::BackOff,    LoopAction::BackOff},
    {CoreErrc::InspectKindNotDeclared,  LoopAction::End,             LoopAction::BackOff,    LoopAction::BackOff},
    {CoreErrc::FeatureDisabled,         LoopAction::End,             LoopAction::BackOff,    LoopAction::BackOff},
    {CoreErrc::PayloadValidation,       LoopAction::End,             LoopAction::BackOff,    LoopAction::BackOff},
    {CoreErrc::Handler,                 LoopAction::End,             LoopAction::BackOff,    LoopAction::BackOff},
    {CoreErrc::Unknown,                 LoopAction::End,             LoopAction::BackOff,    LoopAction::BackOff},
}};

// The action for `error` at `step`, from its kind's row. An error of another
// domain is taken as Unknown.
LoopAction loop_action(LoopStep step, const Error& error);

// How long a rate-limited connect waits: the gateway's retry-after when it
// gave one, else 30 s at the initial connect and the whole seconds of the
// current back-off interval at a reconnect; never less than 3 s at the
// initial connect or 5 s at a reconnect, never more than 300 s.
std::chrono::seconds rate_limit_wait(LoopStep step, std::optional<std::uint64_t> retry_after_seconds,
                                     std::chrono::steady_clock::duration interval);

}  // namespace vesk::session
