/*
 * Tests the consent decision as a table of policies, operators and remembered consents, all judged
 * at one fixed instant, so the results do not depend on the clock. Small builders make an
 * otherwise default policy entry and change single fields, evaluate runs on it, and the verdict,
 * outcome, mode and its source are compared. Since the gates run in a fixed order, many rows set
 * up two gates at once to show which one wins. Further tests cover default modes, outcome
 * positions and the reading of expiry texts.
 */
#include "client-core/consent/consent.h"

#include <gtest/gtest.h>

#include <functional>

namespace vesk::consent {
namespace {

using namespace std::chrono;
using records::BlackoutWindow;
using records::CapabilityPolicy;
using records::DevicePolicy;

// Monday 2025-03-03 10:00:00 UTC (11:00 in Rome).
const WallTime kNow = WallTime(sys_days(year(2025) / 3 / 3)) + hours(10);

// Leaves the other fields at their defaults: no expiry, no windows, no trusted operators or roles,
// and limits of 0, which switch the limits off. The rows below count on that.
CapabilityPolicy entry(std::string mode) {
  CapabilityPolicy c;
  c.consent_mode = std::move(mode);
  return c;
}

// Builds a policy with a single capability, stored under its text name because evaluate looks it
// up by that name. The kill switch is left for the caller to set.
DevicePolicy policy_with(std::string device_type, CapabilityKind capability, CapabilityPolicy c) {
  DevicePolicy p;
  p.schema_version = "v1";
  p.device_type = std::move(device_type);
  p.policy_revision = "r1";
  p.capabilities.emplace(std::string(command::capability_name(capability)), std::move(c));
  return p;
}

const BlackoutWindow kActiveWindow{{"MO"}, "10:00", "12:00", "Europe/Rome"};  // 11:00 local: inside
// Same hours as the active window, but on a Saturday; kNow is a Monday, so this one is inactive at
// kNow.
const BlackoutWindow kIdleWindow{{"SA"}, "10:00", "12:00", "Europe/Rome"};

// The first duration runs forward from kNow and the other two backward: cached(60s, 29s, 0s)
// lapses in a minute, was last used 29 s ago and was granted just now. With 0s as the first
// argument it ends at kNow itself, which already counts as lapsed.
CachedConsent cached(seconds until_from_now, seconds idle_for, seconds granted_ago, bool denied = false) {
  return {kNow + until_from_now, kNow - idle_for, kNow - granted_ago, denied};
}

struct Expect {
  // The defaults let a row that neither prompts nor meets an active window stop after the mode
  // source.
  Expect(Verdict v, ConsentOutcome o, std::string m, ModeSource s, bool b = false,
         std::optional<PromptKind> p = std::nullopt)
      : verdict(v), outcome(o), mode(std::move(m)), source(s), blackout(b), prompt(p) {}
  Verdict verdict;
  ConsentOutcome outcome;
  std::string mode;
  ModeSource source;
  bool blackout;
  // Nullopt leaves the prompt kind unchecked, as it means nothing without Verdict::Prompt.
  std::optional<PromptKind> prompt;
};

struct Case {
  const char* name;
  std::string device_type;
  CapabilityKind capability;
  std::optional<CapabilityPolicy> entry;  // nullopt: no entry for the capability
  bool kill_switch;
  command::OperatorRef op;
  std::optional<CachedConsent> cached;
  Expect expect;
};

// Works on a copy and returns it, so calls can nest: with(with(entry("always_prompt"), trusted),
// windows({kActiveWindow})) sets both fields and leaves the argument alone.
CapabilityPolicy with(CapabilityPolicy c, const std::function<void(CapabilityPolicy&)>& change) {
  change(c);
  return c;
}

// When a gate is moved or added in evaluate, look first at the rows that combine two of them: no
// entry with the kill switch on, a trusted operator inside a blackout, a bad window under a
// disabled mode, a role gate with a remembered consent.
TEST(Evaluate, DecisionTable) {
  using enum ConsentOutcome;
  using V = Verdict;
  using S = ModeSource;
  // Has an id but no roles, so it passes by being trusted or by mode, never through a role gate.
  const command::OperatorRef anon{"op-1", {}};
  const command::OperatorRef cashier{"op-1", {"cashier"}};
  const auto expires = [](std::string at) {
    // Captures by value because the lambda outlives the call that made it; a reference to at would
    // dangle by the time with runs it.
    return [at](CapabilityPolicy& c) { c.expires_at = at; };
  };
  const auto windows = [](std::vector<BlackoutWindow> w) {
    return [w](CapabilityPolicy& c) { c.blackout_hours = w; };
  };
  const auto trusted = [](CapabilityPolicy& c) { c.trusted_operators = {"op-1"}; };
  // Minutes first, then seconds, and 0 switches a limit off: limits(1, 0) tests session length
  // alone, limits(0, 30) idle time alone.
  const auto limits = [](uint32_t session_minutes, uint32_t idle_seconds) {
    return [=](CapabilityPolicy& c) {
      c.session_max_minutes = session_minutes;
      c.idle_reauth_seconds = idle_seconds;
    };
  };
  // These three windows have one malformed part each: a lower-case weekday, a lower-case zone and
  // an hour of 24. The zone gives InvalidTimezone, the other two InvalidBlackoutWindow, and in no
  // case is blackout_active set.
  const BlackoutWindow bad_day{{"mo"}, "10:00", "12:00", "Europe/Rome"};
  const BlackoutWindow bad_zone{{"MO"}, "10:00", "12:00", "europe/rome"};
  const BlackoutWindow bad_start{{"MO"}, "24:00", "12:00", "Europe/Rome"};

  // Worked rows: 2025-03-03T11:00+01:00 equals kNow, so that entry has expired and the kiosk
  // default auto_accept replaces "disabled", while an expiry one nanosecond later keeps it. A
  // consent granted 60.999 s ago counts as 60 whole seconds and stays within 1 minute; at 61 s it
  // is refused. Idle time is stricter, as 30 s with a limit of 30 already asks. With kActiveWindow
  // ahead of bad_zone the scan ends before the bad zone is read, hence BlackoutActive.
  const Case cases[] = {
      // Capability lookup comes before the kill switch.
      {"no entry despite kill switch", "workstation_personal", CapabilityKind::ProjectDrive, std::nullopt, true, anon,
       {}, {V::Deny, NoCapabilityPolicy, "auto_accept", S::Default}},
      {"no entry, unknown device type", "toaster", CapabilityKind::ProjectDrive, std::nullopt, false, anon, {},
       {V::Deny, NoCapabilityPolicy, "disabled", S::Default}},
      {"kill switch over auto_accept", "iot_device", CapabilityKind::PrintAgent, entry("auto_accept"), true, anon, {},
       {V::Deny, KillSwitchActive, "disabled", S::KillSwitch}},
      {"disabled", "iot_device", CapabilityKind::PrintAgent, entry("disabled"), false, anon, {},
       {V::Deny, DisabledMode, "disabled", S::Policy}},
      {"auto_accept", "iot_device", CapabilityKind::PrintAgent, entry("auto_accept"), false, anon, {},
       {V::Allow, AutoAccept, "auto_accept", S::Policy}},
      {"always_prompt asks live", "iot_device", CapabilityKind::PrintAgent, entry("always_prompt"), false, anon, {},
       {V::Prompt, LivePromptRequired, "always_prompt", S::Policy, false, PromptKind::Live}},
      {"password mode asks for a password", "iot_device", CapabilityKind::PrintAgent,
       entry("unattended_with_password"), false, anon, {},
       {V::Prompt, PasswordRequired, "unattended_with_password", S::Policy, false, PromptKind::Password}},
      {"mode in other letter case asks live", "iot_device", CapabilityKind::PrintAgent, entry("Auto_Accept"), false,
       anon, {}, {V::Prompt, LivePromptRequired, "Auto_Accept", S::Policy, false, PromptKind::Live}},
      {"mode with a hyphen asks live", "iot_device", CapabilityKind::PrintAgent, entry("always-prompt"), false, anon,
       {}, {V::Prompt, LivePromptRequired, "always-prompt", S::Policy, false, PromptKind::Live}},
      // Expiry: equal to now counts as passed; the kiosk default then applies.
      {"expired kiosk print_agent auto-accepts", "workstation_kiosk", CapabilityKind::PrintAgent,
       with(entry("disabled"), expires("2025-03-03T10:00:00Z")), false, anon, {},
       {V::Allow, AutoAccept, "auto_accept", S::ExpiredPolicy}},
      {"expiry one nanosecond ahead keeps the policy", "workstation_kiosk", CapabilityKind::PrintAgent,
       with(entry("disabled"), expires("2025-03-03T10:00:00.000000001Z")), false, anon, {},
       {V::Deny, DisabledMode, "disabled", S::Policy}},
      {"expiry without seconds, Z", "workstation_kiosk", CapabilityKind::PrintAgent,
       with(entry("disabled"), expires("2025-03-03T10:00Z")), false, anon, {},
       {V::Allow, AutoAccept, "auto_accept", S::ExpiredPolicy}},
      {"expiry without seconds, offset", "workstation_kiosk", CapabilityKind::PrintAgent,
       with(entry("disabled"), expires("2025-03-03T11:00+01:00")), false, anon, {},
       {V::Allow, AutoAccept, "auto_accept", S::ExpiredPolicy}},
      {"expiry of 16 bytes is unreadable", "workstation_kiosk", CapabilityKind::PrintAgent,
       with(entry("auto_accept"), expires("2025-03-03T10:00")), false, anon, {},
       {V::Deny, DisabledMode, "disabled", S::UnreadableExpiry}},
      {"expiry that is no date", "workstation_kiosk", CapabilityKind::PrintAgent,
       with(entry("auto_accept"), expires("tomorrow")), false, anon, {},
       {V::Deny, DisabledMode, "disabled", S::UnreadableExpiry}},
      // Trusted operators pass before the blackout gate and without roles.
      {"trusted operator inside a blackout", "iot_device", CapabilityKind::PrintAgent,
       with(with(entry("always_prompt"), trusted), windows({kActiveWindow})), false, anon, {},
       {V::Allow, CachedConsentValid, "always_prompt", S::Policy, true}},
      {"trusted operator, role_gated without roles", "iot_device", CapabilityKind::PrintAgent,
       with(entry("role_gated"), trusted), false, anon, {}, {V::Allow, CachedConsentValid, "role_gated", S::Policy}},
      {"blackout active", "iot_device", CapabilityKind::PrintAgent, with(entry("auto_accept"), windows({kActiveWindow})),
       false, anon, {}, {V::Deny, BlackoutActive, "auto_accept", S::Policy, true}},
      {"blackout not active", "iot_device", CapabilityKind::PrintAgent,
       with(entry("auto_accept"), windows({kIdleWindow})), false, anon, {},
       {V::Allow, AutoAccept, "auto_accept", S::Policy}},
      {"weekday in lower case", "iot_device", CapabilityKind::PrintAgent, with(entry("auto_accept"), windows({bad_day})),
       false, anon, {}, {V::Deny, InvalidBlackoutWindow, "auto_accept", S::Policy}},
      {"zone in lower case", "iot_device", CapabilityKind::PrintAgent, with(entry("auto_accept"), windows({bad_zone})),
       false, anon, {}, {V::Deny, InvalidTimezone, "auto_accept", S::Policy}},
      {"start 24:00", "iot_device", CapabilityKind::PrintAgent, with(entry("auto_accept"), windows({bad_start})),
       false, anon, {}, {V::Deny, InvalidBlackoutWindow, "auto_accept", S::Policy}},
      {"malformed window after an active one", "iot_device", CapabilityKind::PrintAgent,
       with(entry("auto_accept"), windows({kActiveWindow, bad_zone})), false, anon, {},
       {V::Deny, BlackoutActive, "auto_accept", S::Policy, true}},
      {"malformed window hides behind a disabled mode", "iot_device", CapabilityKind::PrintAgent,
       with(entry("disabled"), windows({bad_zone})), false, anon, {}, {V::Deny, DisabledMode, "disabled", S::Policy}},
      // Roles.
      {"role_gated with a matching role", "iot_device", CapabilityKind::CommandExecute,
       with(entry("role_gated"), [](CapabilityPolicy& c) { c.allowed_operator_roles = {"cashier"}; }), false, cashier,
       {}, {V::Allow, RoleMatch, "role_gated", S::Policy}},
      {"role_gated, operator without roles", "iot_device", CapabilityKind::CommandExecute,
       with(entry("role_gated"), [](CapabilityPolicy& c) { c.allowed_operator_roles = {"cashier"}; }), false, anon, {},
       {V::Deny, RoleMismatch, "role_gated", S::Policy}},
      {"role_gated, no allowed roles", "iot_device", CapabilityKind::CommandExecute, entry("role_gated"), false,
       cashier, {}, {V::Deny, RoleMismatch, "role_gated", S::Policy}},
      {"role differing in case", "iot_device", CapabilityKind::CommandExecute,
       with(entry("role_gated"), [](CapabilityPolicy& c) { c.allowed_operator_roles = {"Cashier"}; }), false, cashier,
       {}, {V::Deny, RoleMismatch, "role_gated", S::Policy}},
      {"role_gated ignores a remembered consent", "iot_device", CapabilityKind::CommandExecute, entry("role_gated"),
       false, cashier, cached(60s, 0s, 0s), {V::Deny, RoleMismatch, "role_gated", S::Policy}},
      // Remembered consent.
      {"cached: auto_accept", "iot_device", CapabilityKind::PrintAgent, with(entry("auto_accept"), limits(0, 30)),
       false, anon, cached(60s, 29s, 0s), {V::Allow, CachedConsentValid, "auto_accept", S::Policy}},
      {"cached: always_prompt", "iot_device", CapabilityKind::PrintAgent, with(entry("always_prompt"), limits(0, 30)),
       false, anon, cached(60s, 29s, 0s), {V::Allow, CachedConsentValid, "always_prompt", S::Policy}},
      {"cached: password mode", "iot_device", CapabilityKind::PrintAgent,
       with(entry("unattended_with_password"), limits(0, 30)), false, anon, cached(60s, 29s, 0s),
       {V::Allow, CachedConsentValid, "unattended_with_password", S::Policy}},
      {"idle exactly the limit", "iot_device", CapabilityKind::PrintAgent, with(entry("auto_accept"), limits(0, 30)),
       false, anon, cached(60s, 30s, 0s),
       {V::Prompt, IdleReauthRequired, "auto_accept", S::Policy, false, PromptKind::Live}},
      {"idle: password mode asks live", "iot_device", CapabilityKind::PrintAgent,
       with(entry("unattended_with_password"), limits(0, 30)), false, anon, cached(60s, 31s, 0s),
       {V::Prompt, IdleReauthRequired, "unattended_with_password", S::Policy, false, PromptKind::Live}},
      {"expired cache: auto_accept asks live", "iot_device", CapabilityKind::PrintAgent, entry("auto_accept"), false,
       anon, cached(0s, 0s, 0s), {V::Prompt, LivePromptRequired, "auto_accept", S::Policy, false, PromptKind::Live}},
      {"expired denial: password mode asks", "iot_device", CapabilityKind::PrintAgent,
       entry("unattended_with_password"), false, anon, cached(0s, 0s, 0s, true),
       {V::Prompt, PasswordRequired, "unattended_with_password", S::Policy, false, PromptKind::Password}},
      {"current denial", "iot_device", CapabilityKind::PrintAgent, entry("auto_accept"), false, anon,
       cached(60s, 0s, 0s, true), {V::Deny, ExpiredConsent, "auto_accept", S::Policy}},
      {"session of exactly the limit", "iot_device", CapabilityKind::PrintAgent, with(entry("auto_accept"), limits(1, 0)),
       false, anon, cached(60s, 0s, 60s), {V::Allow, CachedConsentValid, "auto_accept", S::Policy}},
      {"session past the limit", "iot_device", CapabilityKind::PrintAgent, with(entry("auto_accept"), limits(1, 0)),
       false, anon, cached(60s, 0s, 61s), {V::Deny, ExpiredConsent, "auto_accept", S::Policy}},
      {"session past the limit by a fraction", "iot_device", CapabilityKind::PrintAgent,
       with(entry("auto_accept"), limits(1, 0)), false, anon,
       CachedConsent{kNow + 60s, kNow, kNow - 60s - 999ms, false},
       {V::Allow, CachedConsentValid, "auto_accept", S::Policy}},
      {"no limits", "iot_device", CapabilityKind::PrintAgent, entry("auto_accept"), false, anon,
       cached(60s, 100000s, 100000s), {V::Allow, CachedConsentValid, "auto_accept", S::Policy}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevicePolicy p;
    p.device_type = c.device_type;
    // Without an entry the policy keeps its device type and an empty capability map. This
    // assignment replaces the whole policy, so the kill switch has to be set after it.
    if (c.entry) p = policy_with(c.device_type, c.capability, *c.entry);
    p.kill_switch = c.kill_switch;
    ConsentEvaluation ev = evaluate({p, c.op, kNow, c.cached, c.capability});
    EXPECT_EQ(ev.verdict, c.expect.verdict);
    EXPECT_EQ(ev.outcome, c.expect.outcome);
    // Checked on refusals as well, because evaluate reports the mode even when another gate
    // decided: a blackout row still says auto_accept.
    EXPECT_EQ(ev.mode, c.expect.mode);
    EXPECT_EQ(ev.mode_source, c.expect.source);
    // True as well for a trusted operator who is allowed during a blackout, since the flag tells
    // the state of the windows and not the reason for the verdict.
    EXPECT_EQ(ev.blackout_active, c.expect.blackout);
    EXPECT_EQ(ev.capability, c.capability);
    // Other verdicts leave prompt_kind at its default Live, so a check there would show nothing.
    if (c.expect.prompt) {
      EXPECT_EQ(ev.prompt_kind, *c.expect.prompt);
    }
  }
}

TEST(Evaluate, PromptCarriesTheEntrysLimits) {
  // With nothing remembered there is no age to measure, so the limits cannot affect the verdict;
  // they are merely handed on with the prompt.
  auto p = policy_with("iot_device", CapabilityKind::PrintAgent,
                       with(entry("always_prompt"), [](CapabilityPolicy& c) {
                         c.session_max_minutes = 15;
                         c.idle_reauth_seconds = 120;
                       }));
  command::OperatorRef op{"op-1", {}};
  auto ev = evaluate({p, op, kNow, std::nullopt, CapabilityKind::PrintAgent});
  EXPECT_EQ(ev.verdict, Verdict::Prompt);
  EXPECT_EQ(ev.session_max_minutes, 15u);
  EXPECT_EQ(ev.idle_reauth_seconds, 120u);
}

TEST(DefaultMode, IsDisabledUnlessTheTableListsThePair) {
  EXPECT_EQ(default_mode("iot_device", CapabilityKind::CommandExecute), "role_gated");
  EXPECT_EQ(default_mode("server_unattended", CapabilityKind::AgentInspect), "auto_accept");
  EXPECT_EQ(default_mode("workstation_personal", CapabilityKind::LlmModel), "always_prompt");
  EXPECT_EQ(default_mode("workstation_personal", CapabilityKind::PrintAgent), "disabled");
  // The lower-case spelling has a row with auto_accept for this pair; matching is by exact text,
  // so this spelling finds none.
  EXPECT_EQ(default_mode("Workstation_Kiosk", CapabilityKind::PrintAgent), "disabled");
  EXPECT_EQ(default_mode("", CapabilityKind::ProjectDrive), "disabled");
}

TEST(OutcomeNames, KeepTheirFixedPositions) {
  std::string sink;
  write_outcome_name(sink, ConsentOutcome::AutoAccept);
  EXPECT_EQ(sink, "AutoAccept");
  // Plain numbers instead of enumerators: inserting or moving an outcome ahead of these positions
  // shifts the names and fails here, whereas a test by enumerator could still pass.
  EXPECT_EQ(outcome_name(static_cast<ConsentOutcome>(11)), "PolicyRevisionChanged");
  EXPECT_EQ(outcome_name(static_cast<ConsentOutcome>(14)), "MissingOperatorRoles");
  EXPECT_EQ(outcome_name(static_cast<ConsentOutcome>(19)), "TrayUnavailable");
}

TEST(ReadExpiresAt, AcceptsRfc3339AndTheFormWithoutSeconds) {
  const WallTime ten = kNow;
  struct Case {
    const char* text;
    std::optional<WallTime> at;
  };
  // Offsets are subtracted to reach UTC: 09:30 at -00:30 and 11:00 at +01:00 are both 10:00. A
  // tenth fractional digit is finer than a nanosecond and drops out. Seconds may be left out but
  // the zone may not, and +0100 lacks its colon. 2025 is no leap year, so 29 February is refused,
  // as are hour 24, a point without digits, an offset of 24 hours and a space in place of T.
  const Case cases[] = {
      {"2025-03-03T10:00:00Z", ten},
      {"2025-03-03t10:00:00z", ten},
      {"2025-03-03T11:00:00+01:00", ten},
      {"2025-03-03T09:30:00-00:30", ten},
      {"2025-03-03T10:00:00.123456789Z", ten + 123456789ns},
      {"2025-03-03T10:00:00.1234567891Z", ten + 123456789ns},
      {"2025-03-03T10:00Z", ten},
      {"2025-03-03T10:00z", ten},
      {"2025-03-03T11:00+01:00", ten},
      {"2025-03-03T10:00", {}},
      {"2025-03-03T10:00:00", {}},
      {"2025-03-03T10:00+0100", {}},
      {"2025-02-29T10:00:00Z", {}},
      {"2025-03-03T24:00:00Z", {}},
      {"2025-03-03T10:00:00.Z", {}},
      {"2025-03-03T10:00:00+24:00", {}},
      {"2025-03-03 10:00Z", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_expires_at(c.text), c.at) << c.text;
}

TEST(Evaluate, ExpiryYearsBeyondTheNanosecondClockKeepTheirOrder) {
  // A nanosecond count in 64 bits only reaches 1677..2262; policies use far
  // dates as "never" and "long ago", and both must still compare with now.
  const command::OperatorRef op{"op-1", {}};
  // The entry says "disabled" and the kiosk default for PrintAgent is auto_accept, so the mode
  // shows which branch was taken. 0000-01-01T00:00:00+01:00 is 23:00 UTC on the last day before
  // year 0, so the wide instant has to reach below that year too.
  const struct {
    const char* expires_at;
    ModeSource source;
    const char* mode;
  } cases[] = {
      {"9999-12-31T23:59:59.999999999Z", ModeSource::Policy, "disabled"},
      {"2300-01-01T00:00Z", ModeSource::Policy, "disabled"},
      {"1600-01-01T00:00:00Z", ModeSource::ExpiredPolicy, "auto_accept"},
      {"0000-01-01T00:00:00+01:00", ModeSource::ExpiredPolicy, "auto_accept"},
  };
  for (const auto& c : cases) {
    auto p = policy_with("workstation_kiosk", CapabilityKind::PrintAgent,
                         with(entry("disabled"), [&](CapabilityPolicy& e) { e.expires_at = c.expires_at; }));
    // Goes through the unclamped comparison in evaluate; the clamped reading is tested separately
    // at the end.
    auto ev = evaluate({p, op, kNow, std::nullopt, CapabilityKind::PrintAgent});
    EXPECT_EQ(ev.mode_source, c.source) << c.expires_at;
    EXPECT_EQ(ev.mode, c.mode) << c.expires_at;
  }
  // Outside the clock's range the value read is pinned to its nearer end.
  EXPECT_EQ(read_expires_at("9999-12-31T23:59:59Z"), WallTime::max());
  EXPECT_EQ(read_expires_at("1600-01-01T00:00:00Z"), WallTime::min());
}

}  // namespace
}  // namespace vesk::consent
