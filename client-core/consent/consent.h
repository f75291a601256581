#pragma once
// Operator consent: may the operator behind a command use this capability of
// this device now, and if not outright, who must be asked? A pure function of
// the project's device policy, the operator, the capability, the time and an
// optional remembered consent; prompting is the caller's business.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/command/command.h"
#include "client-core/consent/blackout.h"
#include "client-core/records/device_policy.h"

namespace vesk::consent {

using command::CapabilityKind;

// The value is the position in the outcome table and indexes the names;
// never reorder.
enum class ConsentOutcome : std::uint8_t {
  AutoAccept,
  CachedConsentValid,
  PasswordRequired,
  LivePromptRequired,
  IdleReauthRequired,
  RoleMatch,
  RoleMismatch,
  BlackoutActive,
  KillSwitchActive,
  DisabledMode,
  ExpiredConsent,
  PolicyRevisionChanged,  // produced by nothing; holds its place
  NoCapabilityPolicy,
  InvalidTimezone,
  MissingOperatorRoles,
  InvalidBlackoutWindow,
  NoPasswordSubsystem,
  HeadlessPasswordUnsupported,
  HeadlessConsentUnsupported,
  TrayUnavailable,
};
inline constexpr std::size_t kConsentOutcomeCount = 20;

// The outcome's name, e.g. "NoCapabilityPolicy".
std::string_view outcome_name(ConsentOutcome outcome);
// Appends exactly the name to `sink`.
void write_outcome_name(std::string& sink, ConsentOutcome outcome);
std::ostream& operator<<(std::ostream& out, ConsentOutcome outcome);

// The consent mode texts the evaluation acts on. Any other text (another
// letter case included) behaves like "always_prompt".
namespace mode {
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kRoleGated = "role_gated";
inline constexpr std::string_view kAutoAccept = "auto_accept";
inline constexpr std::string_view kAlwaysPrompt = "always_prompt";
inline constexpr std::string_view kUnattendedWithPassword = "unattended_with_password";
}  // namespace mode

// Where the effective mode came from.
enum class ModeSource : std::uint8_t {
  Default,           // the device type's default (the capability has no entry)
  Policy,            // the entry's own consentMode
  KillSwitch,        // "disabled": the policy's kill switch is on
  ExpiredPolicy,     // the device type's default: the entry's expiresAt has passed
  UnreadableExpiry,  // "disabled": the entry's expiresAt is no date-time
};

enum class PromptKind : std::uint8_t { Live, Password };

// A consent remembered from an earlier prompt.
struct CachedConsent {
  WallTime until;             // current while later than now
  WallTime last_activity_at;  // measured against idleReauthSeconds
  WallTime granted_at;        // measured against sessionMaxMinutes
  bool denied = false;       // a current entry with this set refuses
};

struct ConsentContext {
  const records::DevicePolicy& policy;
  const command::OperatorRef& operator_ref;
  WallTime now;
  std::optional<CachedConsent> cached;
  CapabilityKind capability;
};

enum class Verdict : std::uint8_t { Allow, Deny, Prompt };

struct ConsentEvaluation {
  Verdict verdict = Verdict::Deny;
  ConsentOutcome outcome = ConsentOutcome::NoCapabilityPolicy;
  std::string mode;  // the effective mode text
  bool blackout_active = false;
  ModeSource mode_source = ModeSource::Default;
  CapabilityKind capability = CapabilityKind::RemoteAssist;
  // Only meaningful for Verdict::Prompt.
  PromptKind prompt_kind = PromptKind::Live;
  std::uint32_t session_max_minutes = 0;
  std::uint32_t idle_reauth_seconds = 0;

  bool operator==(const ConsentEvaluation&) const = default;
};

// Never fails: bad policy data becomes a Deny with its outcome.
ConsentEvaluation evaluate(const ConsentContext& context);

// Whether any window of the list is active at `now`, taken in order: the
// first active window ends the test, so later windows are neither read nor
// validated. An empty list gives false. Errors: BlackoutErrc.
Result<bool> blackout_active(WallTime now, std::span<const records::BlackoutWindow> windows);

// The device type's default mode for a capability: "disabled" unless the
// table lists the pair. Never fails.
std::string_view default_mode(std::string_view device_type, CapabilityKind capability);

// Reads a capability's expiresAt: RFC 3339, or the same without seconds
// ("2025-03-03T10:00Z", "2025-03-03T10:00+01:00"). Nullopt when unreadable.
// A year beyond what WallTime holds (before 1677, after 2262) gives its first
// or last value, which keeps its order with any `now`.
std::optional<WallTime> read_expires_at(std::string_view text);

}  // namespace vesk::consent
