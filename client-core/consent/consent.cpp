/*
 * Decides whether an operator may use a device capability now by walking a fixed chain of gates,
 * where the first gate that applies settles the verdict and the outcome. evaluate picks an
 * effective mode from the policy entry, its expiry or the default table, then tests trust,
 * blackout, session length, roles and the remembered consent in that order. No state is kept
 * between calls, so the order of the gates is the logic: moving one changes which outcome is
 * reported and can turn a refusal into an allow.
 */
#include "client-core/consent/consent.h"

#include <array>

#include "base/rfc3339/rfc3339.h"

namespace vesk::consent {
namespace {

// Positions must follow the enumerators, since the enum value is the index. A name too many does
// not compile, but one too few does and leaves an empty name at the end, so change the enum, the
// count and this list together.
constexpr std::array<std::string_view, kConsentOutcomeCount> kOutcomeNames = {
    "AutoAccept",       "CachedConsentValid",     "PasswordRequired",     "LivePromptRequired",
    "IdleReauthRequired", "RoleMatch",            "RoleMismatch",         "BlackoutActive",
    "KillSwitchActive", "DisabledMode",           "ExpiredConsent",       "PolicyRevisionChanged",
    "NoCapabilityPolicy", "InvalidTimezone",      "MissingOperatorRoles", "InvalidBlackoutWindow",
    "NoPasswordSubsystem", "HeadlessPasswordUnsupported", "HeadlessConsentUnsupported", "TrayUnavailable",
};

struct DefaultMode {
  std::string_view device_type;
  CapabilityKind capability;
  std::string_view mode;
};

// Keyed by device type and capability together; the search stops at the first match, so a repeated
// pair lower down would have no effect. RemoteAssist on iot_device has no row and is therefore
// disabled.
constexpr DefaultMode kDefaultModes[] = {
    {"iot_device", CapabilityKind::CommandExecute, mode::kRoleGated},
    {"iot_device", CapabilityKind::PrintAgent, mode::kAutoAccept},
    {"support_endpoint", CapabilityKind::RemoteAssist, mode::kAlwaysPrompt},
    {"support_endpoint", CapabilityKind::ProjectDrive, mode::kAutoAccept},
    {"support_endpoint", CapabilityKind::AgentInspect, mode::kAlwaysPrompt},
    {"support_endpoint", CapabilityKind::CommandExecute, mode::kAlwaysPrompt},
    {"android_personal", CapabilityKind::RemoteAssist, mode::kAlwaysPrompt},
    {"android_personal", CapabilityKind::CommandExecute, mode::kAlwaysPrompt},
    {"server_unattended", CapabilityKind::ProjectDrive, mode::kAutoAccept},
    {"server_unattended", CapabilityKind::AgentInspect, mode::kAutoAccept},
    {"server_unattended", CapabilityKind::CommandExecute, mode::kAutoAccept},
    {"workstation_kiosk", CapabilityKind::RemoteAssist, mode::kAutoAccept},
    {"workstation_kiosk", CapabilityKind::CommandExecute, mode::kRoleGated},
    {"workstation_kiosk", CapabilityKind::PrintAgent, mode::kAutoAccept},
    {"android_field_tech", CapabilityKind::RemoteAssist, mode::kAlwaysPrompt},
    {"android_field_tech", CapabilityKind::CommandExecute, mode::kRoleGated},
    {"workstation_personal", CapabilityKind::RemoteAssist, mode::kAlwaysPrompt},
    {"workstation_personal", CapabilityKind::ProjectDrive, mode::kAutoAccept},
    {"workstation_personal", CapabilityKind::CommandExecute, mode::kAlwaysPrompt},
    {"workstation_personal", CapabilityKind::LlmAgentic, mode::kAlwaysPrompt},
    {"workstation_personal", CapabilityKind::LlmModel, mode::kAlwaysPrompt},
    {"android_kiosk_unattended", CapabilityKind::RemoteAssist, mode::kAutoAccept},
    {"android_kiosk_unattended", CapabilityKind::CommandExecute, mode::kRoleGated},
    {"android_kiosk_unattended", CapabilityKind::PrintAgent, mode::kAutoAccept},
};

// Policy authors also write expiries to the minute; that form is taken only
// here, every other time text of the agent carries its seconds.
std::optional<UtcInstant> read_expiry(std::string_view text) {
  // Gives the wide instant, unclamped: evaluate compares it as it is, while read_expires_at
  // narrows it to WallTime.
  return parse_rfc3339(text, {.seconds_optional = true});
}

// Compares bytes exactly, so "Cashier" does not match "cashier", and an empty list matches nobody.
bool contains(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& s : list) {
    if (s == text) return true;
  }
  return false;
}

uint64_t whole_seconds_between(WallTime from, WallTime to) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();  // truncates toward zero
  // A timestamp later than now counts as age zero; cast straight to unsigned, -1 would become a
  // huge age and exceed any limit.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

std::string_view outcome_name(ConsentOutcome outcome) {
  auto i = static_cast<size_t>(outcome);
  return i < kOutcomeNames.size() ? kOutcomeNames[i] : std::string_view("?");
}

void write_outcome_name(std::string& sink, ConsentOutcome outcome) { sink += outcome_name(outcome); }

std::ostream& operator<<(std::ostream& out, ConsentOutcome outcome) { return out << outcome_name(outcome); }

std::string_view default_mode(std::string_view device_type, CapabilityKind capability) {
  for (const auto& row : kDefaultModes) {
    if (row.device_type == device_type && row.capability == capability) return row.mode;
  }
  return mode::kDisabled;
}

std::optional<WallTime> read_expires_at(std::string_view text) {
  const std::optional<UtcInstant> at = read_expiry(text);
  if (!at) return std::nullopt;
  return to_nano_time_clamped(*at);
}

Result<bool> blackout_active(WallTime now, std::span<const records::BlackoutWindow> windows) {
  for (const auto& w : windows) {
    auto active = window_active(now, {w.weekdays, w.start, w.end, w.timezone});
    // An error ends the scan just as an active window does: a bad window ahead of an active one
    // yields the error, the reverse order yields true.
    if (!active.ok() || *active) return active;
  }
  return false;
}

ConsentEvaluation evaluate(const ConsentContext& ctx) {
  ConsentEvaluation ev;
  ev.capability = ctx.capability;
  const std::string_view capability = command::capability_name(ctx.capability);

  // No entry: deny, reporting what the device type would have had. The
  // kill switch is not consulted on this path.
  auto it = ctx.policy.capabilities.find(std::string(capability));
  if (it == ctx.policy.capabilities.end()) {
    ev.verdict = Verdict::Deny;
    ev.outcome = ConsentOutcome::NoCapabilityPolicy;
    ev.mode = default_mode(ctx.policy.device_type, ctx.capability);
    ev.mode_source = ModeSource::Default;
    return ev;
  }
  const records::CapabilityPolicy& entry = it->second;

  // Kill switch.
  if (ctx.policy.kill_switch) {
    // Returning here skips expiry, windows and trust, so no trusted operator gets past the switch
    // and blackout_active stays false.
    ev.verdict = Verdict::Deny;
    ev.outcome = ConsentOutcome::KillSwitchActive;
    ev.mode = mode::kDisabled;
    ev.mode_source = ModeSource::KillSwitch;
    return ev;
  }

  // Effective mode.
  if (!entry.expires_at) {
    ev.mode = entry.consent_mode;
    ev.mode_source = ModeSource::Policy;
  } else if (auto expires = read_expiry(*entry.expires_at)) {
    // Compared on the wide instant: an expiry in year 9999 or 1000 is a
    // real time, not one clipped to what a nanosecond count can hold.
    if (*expires > to_utc_instant(ctx.now)) {
      ev.mode = entry.consent_mode;
      ev.mode_source = ModeSource::Policy;
    } else {
      // Expiry replaces just the mode; the entry's trusted operators, windows, roles and limits
      // still apply below. An expired "disabled" entry for PrintAgent on workstation_kiosk thus
      // becomes auto_accept.
      ev.mode = default_mode(ctx.policy.device_type, ctx.capability);
      ev.mode_source = ModeSource::ExpiredPolicy;
    }
  } else {
    ev.mode = mode::kDisabled;
    ev.mode_source = ModeSource::UnreadableExpiry;
  }
  // Worked out ahead of the gates so that blackout_active is reported for disabled modes and
  // trusted operators too. A window error is held back until the blackout gate, and
  // blackout_active is false meanwhile.
  const Result<bool> blackout = blackout_active(ctx.now, entry.blackout_hours);
  ev.blackout_active = blackout.ok() && *blackout;

  auto finish = [&ev](Verdict verdict, ConsentOutcome outcome) {
    ev.verdict = verdict;
    ev.outcome = outcome;
    return ev;
  };
  auto prompt = [&](PromptKind kind, ConsentOutcome outcome) {
    ev.prompt_kind = kind;
    ev.session_max_minutes = entry.session_max_minutes;
    ev.idle_reauth_seconds = entry.idle_reauth_seconds;
    return finish(Verdict::Prompt, outcome);
  };

  // Disabled.
  if (ev.mode == mode::kDisabled) return finish(Verdict::Deny, ConsentOutcome::DisabledMode);

  // Trusted operators pass before the blackout gate.
  if (contains(entry.trusted_operators, ctx.operator_ref.id)) {
    // Shares its outcome with a valid remembered consent, although none is looked at here.
    return finish(Verdict::Allow, ConsentOutcome::CachedConsentValid);
  }

  // Blackout gate.
  if (!blackout.ok()) {
    if (blackout.error().is(BlackoutErrc::InvalidTimezone)) {
      return finish(Verdict::Deny, ConsentOutcome::InvalidTimezone);
    }
    return finish(Verdict::Deny, ConsentOutcome::InvalidBlackoutWindow);
  }
  if (*blackout) return finish(Verdict::Deny, ConsentOutcome::BlackoutActive);

  // Length of the consent session.
  if (entry.session_max_minutes != 0 && ctx.cached) {
    // Strictly greater, in whole seconds: with a limit of 1 minute, 60.999 s still passes and 61 s
    // refuses. Being ahead of the role and until checks, it denies rather than prompts, even in
    // role_gated mode. The 64-bit product cannot overflow.
    if (whole_seconds_between(ctx.cached->granted_at, ctx.now) >
        static_cast<uint64_t>(entry.session_max_minutes) * 60) {
      return finish(Verdict::Deny, ConsentOutcome::ExpiredConsent);
    }
  }

  // Roles; a remembered consent does not count here.
  if (ev.mode == mode::kRoleGated) {
    for (const auto& role : ctx.operator_ref.roles) {
      if (contains(entry.allowed_operator_roles, role)) return finish(Verdict::Allow, ConsentOutcome::RoleMatch);
    }
    return finish(Verdict::Deny, ConsentOutcome::RoleMismatch);
  }

  const bool password = ev.mode == mode::kUnattendedWithPassword;
  // Nothing remembered.
  if (!ctx.cached) {
    // auto_accept is automatic just while nothing is remembered; once a remembered consent has
    // lapsed, the same mode asks live below.
    if (ev.mode == mode::kAutoAccept) return finish(Verdict::Allow, ConsentOutcome::AutoAccept);
    if (password) return prompt(PromptKind::Password, ConsentOutcome::PasswordRequired);
    return prompt(PromptKind::Live, ConsentOutcome::LivePromptRequired);
  }

  // A remembered consent.
  const CachedConsent& cached = *ctx.cached;
  // An until equal to now has lapsed. This is tested before denied, so an old refusal leads to a
  // new prompt instead of refusing for good.
  if (cached.until <= ctx.now) {
    if (password) return prompt(PromptKind::Password, ConsentOutcome::PasswordRequired);
    return prompt(PromptKind::Live, ConsentOutcome::LivePromptRequired);
  }
  if (cached.denied) return finish(Verdict::Deny, ConsentOutcome::ExpiredConsent);
  if (entry.idle_reauth_seconds != 0 &&
      whole_seconds_between(cached.last_activity_at, ctx.now) >= entry.idle_reauth_seconds) {
    // Reached at the limit itself: with 30, an idle time of 29 s passes and 30 s asks. The prompt
    // is live even in password mode.
    return prompt(PromptKind::Live, ConsentOutcome::IdleReauthRequired);
  }
  return finish(Verdict::Allow, ConsentOutcome::CachedConsentValid);
}

}  // namespace vesk::consent
