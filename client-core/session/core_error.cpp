/*
 * Builds the session's errors from a code and a fixed text, and turns a failure into the loop's
 * next move. A rate limit's delay travels as a typed detail: rate_limited attaches it, retry_after
 * finds it again along the cause chain, and rate_limit_wait turns it into a bounded sleep.
 * loop_action looks the failure up in kErrorRules by kind and step. The functions keep no state
 * between calls, so the caller must supply the current back-off interval.
 */
#include "client-core/session/core_error.h"

#include <algorithm>

namespace vesk::session {
namespace core_error {
namespace {

constexpr std::string_view kRateLimitedPrefix = "rate limited by gateway (429), retry_after=";

// What a rate-limited error carries besides its text.
struct RetryAfter {
  // Empty means no delay was named, which differs from a delay of 0: only the empty case makes
  // rate_limit_wait choose a default.
  std::optional<std::uint64_t> seconds;
};

Error make(CoreErrc code, std::string_view prefix, std::string_view text) {
  std::string message(prefix);
  message += text;
  return Error(code, std::move(message));
}

}  // namespace

Error network(std::string_view client_text) { return make(CoreErrc::Network, "network error: ", client_text); }
// Only the top-level message is carried over; the causes of client_error are not attached to the
// new error.
Error network(const Error& client_error) { return network(client_error.message()); }
Error io(std::string_view system_text) { return make(CoreErrc::Io, "io error: ", system_text); }
Error json(std::string_view json_text) { return make(CoreErrc::Json, "json error: ", json_text); }
Error json(const Error& json_error) { return json(json_error.message()); }
Error auth_expired() { return Error(CoreErrc::AuthExpired, "gateway auth expired (401)"); }
Error device_revoked(std::string_view text) {
  return make(CoreErrc::DeviceRevoked, "device revoked \u2014 re-pair required: ", text);
}

Error rate_limited(std::optional<std::uint64_t> retry_after_seconds) {
  std::string message(kRateLimitedPrefix);
  message += retry_after_seconds ? "Some(" + std::to_string(*retry_after_seconds) + ")" : std::string("None");
  message += 's';
  // The delay is stored beside the text so that retry_after never has to parse the message.
  return Error(CoreErrc::RateLimited, std::move(message)).with_detail(RetryAfter{retry_after_seconds});
}

Error manifest_rejected(std::string_view text) { return make(CoreErrc::ManifestRejected, "manifest rejected: ", text); }
Error module_artifact_not_found(std::string_view text) {
  return make(CoreErrc::ModuleArtifactNotFound, "module artifact not found (404): ", text);
}
Error inspect_kind_not_declared(std::string_view kind) {
  return Error(CoreErrc::InspectKindNotDeclared,
               "inspect kind " + std::string(kind) + " not in binary's inspect_capabilities[]");
}
Error feature_disabled(std::string_view feature, std::string_view kind) {
  return Error(CoreErrc::FeatureDisabled,
               "feature " + std::string(feature) + " disabled for kind " + std::string(kind));
}
Error payload_validation(std::string_view kind, std::string_view message) {
  return Error(CoreErrc::PayloadValidation,
               "payload validation failed for kind=" + std::string(kind) + ": " + std::string(message));
}
Error handler(const Error& error) { return make(CoreErrc::Handler, "handler error: ", error.message()); }
Error unknown(std::string_view text) { return make(CoreErrc::Unknown, "unknown error: ", text); }

std::optional<std::uint64_t> retry_after(const Error& error) {
  if (!error.is(CoreErrc::RateLimited)) return std::nullopt;
  // Context added on the way up keeps the rate-limited error as a cause.
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (!e->is(CoreErrc::RateLimited)) continue;
    // A rate-limited error without this detail lets the walk go on to its cause; a detail with
    // empty seconds ends it and yields nothing.
    if (const auto* delay = e->detail<RetryAfter>()) return delay->seconds;
  }
  return std::nullopt;
}

}  // namespace core_error

LoopAction loop_action(LoopStep step, const Error& error) {
  // An error that matches no row keeps this one, so it ends an initial connect and backs off at
  // the other steps. This relies on Unknown staying the last row.
  const ErrorRule* rule = &kErrorRules.back();  // Unknown
  for (const ErrorRule& candidate : kErrorRules) {
    if (error.is(candidate.kind)) {
      rule = &candidate;
      break;
    }
  }
  switch (step) {
    case LoopStep::InitialConnect:
      return rule->at_initial_connect;
    case LoopStep::Pull:
      return rule->at_pull;
    case LoopStep::Reconnect:
      return rule->at_reconnect;
  }
  // Reached only when step holds a value outside the enumerators.
  return LoopAction::End;
}

std::chrono::seconds rate_limit_wait(LoopStep step, std::optional<std::uint64_t> retry_after_seconds,
                                     std::chrono::steady_clock::duration interval) {
  const auto cap = static_cast<std::uint64_t>(kMaxRateLimitWait.count());
  std::uint64_t seconds = 0;
  if (retry_after_seconds) {
    seconds = *retry_after_seconds;
  } else if (step == LoopStep::InitialConnect) {
    seconds = static_cast<std::uint64_t>(kInitialConnectRateLimitWait.count());
  } else {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
    // A negative count would turn into a huge unsigned number, so it becomes 0 and the floor below
    // raises it to 5.
    seconds = whole > 0 ? static_cast<std::uint64_t>(whole) : 0;
  }
  const auto floor = step == LoopStep::InitialConnect ? kMinInitialConnectRateLimitWait : kMinReconnectRateLimitWait;
  seconds = std::max(seconds, static_cast<std::uint64_t>(floor.count()));
  // The cap is applied while the value is still unsigned, so UINT64_MAX becomes 300 and the cast
  // to a signed count cannot overflow.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, cap)));
}

}  // namespace vesk::session
