/*
 * Gathers local files, configuration and finished probe results into one DoctorSnapshot.
 * collect_snapshot reads the health file and the policy cache, lets read_health and read_policy
 * copy over what has the expected type, and then adds the probe results it was given. A missing or
 * mistyped member leaves an empty value, a zero or the snapshot's default instead of stopping the
 * collection. Timestamps are turned into ages here, so later steps need no clock. URLs pass
 * through redact_url before they are stored.
 */
#include "host-agent/doctor-readiness/snapshot.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/rfc3339/rfc3339.h"
#include "base/text/utf8.h"
#include "json/core/reader.h"
#include "platform/fs/fs.h"

namespace vesk::doctor {

std::string_view wire_name(TokenState t) {
  switch (t) {
    case TokenState::Present: return "present";
    case TokenState::Missing: return "missing";
    case TokenState::Expired: return "expired";
    case TokenState::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view display_name(TcpProbeResult r) {
  switch (r) {
    case TcpProbeResult::Open: return "Open";
    case TcpProbeResult::Refused: return "Refused";
    case TcpProbeResult::Timeout: return "Timeout";
    case TcpProbeResult::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string_view display_name(ProbeResult r) {
  switch (r) {
    case ProbeResult::Ok: return "Ok";
    case ProbeResult::Failed: return "Failed";
    case ProbeResult::Unknown: return "Unknown";
  }
  return "Unknown";
}

// An unreadable file and malformed JSON give the same empty result; callers cannot tell them
// apart.
std::optional<json::Value> read_json_value(const std::filesystem::path& path) {
  auto bytes = platform::fs::read_file(path);
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

namespace {

// The health file, by its name in the held folder.
std::optional<json::Value> read_health_file(const DoctorContext& context) {
  if (!context.health_folder.held()) return std::nullopt;
  // Only the last part of the configured path is used, because the folder is already held:
  // "/x/y/health.json" is read as "health.json" inside it.
  auto bytes = context.health_folder.read(context.health_file.filename().string());
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::string redact_url(std::string_view url) {
  std::string_view text = text::trim_unicode_white_space(url);
  std::string_view scheme;
  std::string_view rest = text;
  if (const auto slashes = text.find("//"); slashes != std::string_view::npos) {
    scheme = text.substr(0, slashes);
    rest = text.substr(slashes + 2);
  }
  // The authority ends at a query or fragment as well as at a path, so that
  // neither can ride along in it.
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // The last "@" counts, so a password that itself contains an "@" is cut off whole.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view path;
  if (authority_end != std::string_view::npos && rest[authority_end] == '/') {
    path = rest.substr(authority_end);
    path = path.substr(0, path.find_first_of("?#"));
    while (path.ends_with('/')) path.remove_suffix(1);
  }
  std::string out;
  out.reserve(scheme.size() + 2 + authority.size() + path.size());
  out += scheme;
  out += "//";
  out += authority;
  out += path;
  return out;
}

namespace {

// now - then in whole seconds, truncated toward zero.
std::int64_t seconds_between(UtcInstant now, UtcInstant then) {
  std::int64_t secs = now.seconds - then.seconds;
  const std::int64_t nanos = static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(then.nanos);
  // The whole seconds and the nanoseconds are subtracted separately, so a borrow is needed when
  // their signs differ. From 5.9 to 10.2 gives 5 s and -0.7 s, corrected to 4; the other way round
  // gives -5 and +0.7, corrected to -4.
  if (secs > 0 && nanos < 0) --secs;
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

WallTime wall_now(const Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now());
}

// Nothing for a member that is missing, null, not a string or not a valid timestamp. A timestamp
// ahead of the local clock gives a negative age, which is passed on as it is.
std::optional<std::int64_t> age_of(const json::Value* member, const Clock& clock) {
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const auto then = parse_rfc3339(member->as_string());
  if (!then) return std::nullopt;
  return seconds_between(to_utc_instant(wall_now(clock)), *then);
}

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// A value of another type reads as absent, which read_health turns into 0 for its counters.
std::optional<std::uint64_t> count_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_uint()) return std::nullopt;
  return v->as_uint();
}

std::vector<std::string> text_elements(const json::Value& object, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& item : v->as_array()) {
    // Elements that are not strings are skipped one by one; the others are kept in their order.
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

// Expects an object; collect_snapshot checks that before the call. Fields it does not find keep an
// empty or default value.
void read_health(const json::Value& health, const Clock& clock, DoctorSnapshot& s) {
  const json::Value* connected = health.find("connected");
  // Only a JSON true counts; a missing member, a null or the string "true" means not connected.
  s.connected = connected != nullptr && connected->is_bool() && connected->as_bool();

  // A present last_successful_poll_ts wins even when it is null: the agent
  // has never polled successfully, and an older poll attempt says nothing.
  const json::Value* poll = health.find("last_successful_poll_ts");
  if (poll == nullptr) poll = health.find("last_poll_ts");
  s.poll_age_sec = age_of(poll, clock);

  const std::optional<std::uint64_t> failures = count_member(health, "consecutive_poll_failures");
  // A count past the 32-bit range stays at its largest value; keeping only
  // the low bits could turn billions of failures into none.
  s.consecutive_poll_failures =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(failures.value_or(0), UINT32_MAX));
  // A connected agent that keeps failing its polls may have lost its token;
  // only a clean record counts as a token in hand.
  if (s.connected && failures.value_or(0) == 0) s.token_state = TokenState::Present;

  s.device_id = text_member(health, "device_id");
  s.allowed_project_ids = text_elements(health, "allowed_project_ids");
  if (const json::Value* projects = health.find("policy_status_by_project"); projects && projects->is_object()) {
    for (const json::Member* m : projects->as_object().sorted()) {
      // A project whose status is not a string is left out of the map altogether.
      if (m->value.is_string()) s.policy_status_by_project.emplace(m->name, m->value.as_string());
    }
  }
  s.degraded_reason = text_member(health, "degraded_reason");
  s.run_journal_fault = text_member(health, "run_journal_fault");
  s.run_journal_file = text_member(health, "run_journal_file");
  s.last_command_ts = text_member(health, "last_command_ts");
  s.last_command_age_sec = age_of(health.find("last_command_ts"), clock);
  s.commands_processed_total = count_member(health, "commands_processed_total").value_or(0);
  s.commands_failed_total = count_member(health, "commands_failed_total").value_or(0);
  if (const json::Value* modules = health.find("module_health_by_id"); modules && modules->is_object()) {
    for (const json::Member* m : modules->as_object().sorted()) {
      // Counted before the status is looked at, so a module with a missing or odd status is still
      // desired but not running. Statuses "running", "running" and "starting" give 3 desired and 2
      // running.
      ++s.modules_desired;
      const json::Value* status = m->value.find("status");
      if (status != nullptr && status->is_string() && status->as_string() == "running") ++s.modules_running;
    }
  }
  s.unsatisfiable_password_capabilities = text_elements(health, "unsatisfiable_password_capabilities");
  s.unsatisfiable_consent_capabilities = text_elements(health, "unsatisfiable_consent_capabilities");
}

void read_policy(const json::Value& cache, DoctorSnapshot& s) {
  const json::Value* policy = cache.find("policy");
  if (policy == nullptr) return;
  // A missing or non-boolean switch leaves the snapshot's default in place.
  if (const json::Value* kill = policy->find("killSwitch"); kill && kill->is_bool()) s.kill_switch = kill->as_bool();
  const json::Value* capabilities = policy->find("capabilities");
  if (capabilities == nullptr || !capabilities->is_object()) return;
  // sorted(): ascending byte order, one entry per name.
  for (const json::Member* m : capabilities->as_object().sorted()) {
    const json::Value* mode = m->value.find("consentMode");
    // Only the exact text "disabled" removes a capability. One without a consentMode, or with a
    // mode this code does not know, is still listed.
    if (mode != nullptr && mode->is_string() && mode->as_string() == "disabled") continue;
    s.capabilities.push_back(m->name);
  }
}

}  // namespace

// Puts the snapshot together without doing any network work: both probe results come in finished,
// so the probes must have been awaited first.
DoctorSnapshot collect_snapshot(const DoctorContext& context, const GatewayProbe& cloud,
                                const NetworkProbeResult& network, const Clock& clock) {
  DoctorSnapshot s;
  const std::optional<json::Value> health = read_health_file(context);
  const std::optional<json::Value> cache = read_json_value(context.policy_cache);

  // This is a clock reading of its own; each age in read_health takes another, so they can differ
  // slightly from generated_at.
  s.generated_at = format_rfc3339_offset(wall_now(clock));
  s.binary_version = context.binary_version;
  s.gateway_url = redact_url(context.gateway_url);
  s.kernel_url = redact_url(context.kernel_url);
  s.allow_loopback = context.allow_loopback;

  // Means that the file was read and parsed, not that its content fits. A health file holding just
  // "[]" counts as readable, yet read_health is skipped and its fields keep their defaults.
  s.health_readable = health.has_value();
  if (health && health->is_object()) read_health(*health, clock, s);
  if (cache) read_policy(*cache, s);

  s.gateway_probe = cloud;
  s.link = network.link;
  s.dns = network.dns;
  s.tcp443 = network.tcp443;
  s.tls = network.tls;
  s.proxy = network.proxy;
  s.captive_portal = network.captive_portal;
  s.clock_skew_sec = network.clock_skew_sec;
  return s;
}

}  // namespace vesk::doctor
