#pragma once
// The two exchanges the agent makes with the tray: the live consent prompt
// and the password prompt. Each builds its request from one reading of the
// clock, opens its own connection, and checks that the answer is of the
// expected kind and carries the request id that was sent.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/time/clock.h"
#include "client-core/command/command.h"
#include "client-core/consent/consent.h"
#include "client-core/tray/ipc_error.h"
#include "client-core/tray/link.h"
#include "client-core/tray/messages.h"

namespace vesk::tray {

inline constexpr std::chrono::seconds kConsentReplyTimeout{35};
inline constexpr std::chrono::seconds kPasswordReplyTimeout{60};
inline constexpr std::string_view kConsentEndOfStream = "tray closed socket without writing a decision";
inline constexpr std::string_view kPasswordEndOfStream = "tray closed socket without writing a password response";
// Stands in for the operator of a command that names neither an operator
// nor a correlation id.
inline constexpr std::string_view kRuntimeOperator = "drovane-runtime";

// Who a prompt is for: the command's operator id, else its correlation id,
// else "drovane-runtime"; the role is the operator's first role, else
// "unknown" (always so for the two substitutes).
struct PromptOperator {
  std::string text;
  std::string role;
};
PromptOperator prompt_operator(const command::DeviceCommand& command);

struct ConsentPrompt {
  std::string command_id;
  std::string device_id;
  std::string capability;    // capability name, e.g. "print_agent"
  PromptOperator operator_;
  std::string kind;          // the command kind's wire name
  std::string outcome_name;  // the consent outcome that called for the prompt
  WallTime now;
};

// request_id "wr-<command id>-<now in ms>", reason "kind=<kind> reason=<outcome>",
// expiry now + 30 s.
ConsentRequestWire make_consent_request(const ConsentPrompt& prompt);

// Sends the request and waits for the decision. True only for the decision
// "allow". Errors: those of connect() and request(), and Protocol
// "expected consent.decision, got <kind>" or "request_id mismatch: sent <a>
// got <b>".
boost::asio::awaitable<Result<bool>> ask_consent(const TrayLink& link, ConsentRequestWire request,
                                                 std::chrono::nanoseconds reply_timeout = kConsentReplyTimeout);

// What the command loop makes of a live consent exchange: "allow" passes
// (CachedConsentValid); any other decision refuses (ExpiredConsent); an
// unreachable tray refuses with TrayUnavailable, a reply timeout with
// ExpiredConsent, any other link failure with KillSwitchActive. `reason` is
// the text the loop logs for a refusal.
struct LivePromptVerdict {
  bool allowed = false;
  consent::ConsentOutcome outcome = consent::ConsentOutcome::KillSwitchActive;
  std::string reason;
};
LivePromptVerdict live_prompt_verdict(const Result<bool>& exchange);

// A live prompt while the agent runs without a tray is refused with
// HeadlessConsentUnsupported and this log text.
inline constexpr std::string_view kHeadlessConsentText =
    "policy gate user-consent Prompt in headless mode — auto-deny";

struct PasswordPrompt {
  std::string command_id;
  std::string device_id;
  std::string capability;
  std::string operator_text;
  WallTime now;
  bool rotation_due = false;
  uint32_t rotation_interval_days = 90;
};

// request_id "pw-<command id>-<now in ms>", expiry now + 60 s, both rotation
// members always present.
ConsentPasswordRequestWire make_password_request(const PasswordPrompt& prompt);

// Sends the request and waits for the answer. Errors as ask_consent, with
// "expected consent.password_response, got <kind>"; a password sent with the
// wrong request id is wiped before the error returns.
boost::asio::awaitable<Result<ConsentPasswordResponseWire>> ask_password(
    const TrayLink& link, ConsentPasswordRequestWire request,
    std::chrono::nanoseconds reply_timeout = kPasswordReplyTimeout);

// The operator cancelled: "cancelled" true, or no password typed.
inline bool password_cancelled(const ConsentPasswordResponseWire& r) {
  return r.cancelled.value_or(false) || r.password_plain.empty();
}

}  // namespace vesk::tray
