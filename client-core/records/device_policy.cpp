#include "client-core/records/device_policy.h"

#include "client-core/records/policy_extra.h"

namespace vesk::records {

namespace {

bool same_object(const json::Object& a, const json::Object& b) {
  const auto sa = a.sorted();
  const auto sb = b.sorted();
  if (sa.size() != sb.size()) return false;
  for (std::size_t i = 0; i < sa.size(); ++i) {
    if (sa[i]->name != sb[i]->name || !(sa[i]->value == sb[i]->value)) return false;
  }
  return true;
}

// Counts the values of `value` at `depth` into `values`; false as soon as a
// bound is passed.
bool within_bounds(const json::Value& value, std::size_t depth, std::size_t& values) {
  if (++values > kMaxExtraValues || depth > kMaxExtraDepth) return false;
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) {
      if (!within_bounds(element, depth + 1, values)) return false;
    }
  } else if (value.is_object()) {
    for (const json::Member& member : value.as_object().members()) {
      if (++values > kMaxExtraValues) return false;  // the member's name
      if (!within_bounds(member.value, depth + 1, values)) return false;
    }
  }
  return true;
}

bool extra_within_bounds(const json::Object& extra, std::size_t& values) {
  if (extra.size() == 0) return true;
  ++values;
  for (const json::Member& member : extra.members()) {
    if (++values > kMaxExtraValues) return false;
    if (!within_bounds(member.value, 2, values)) return false;
  }
  return true;
}

}  // namespace

Result<void> check_extra_bounds(const DevicePolicy& policy) {
  std::size_t values = 0;
  bool within = extra_within_bounds(policy.extra, values);
  for (auto it = policy.capabilities.begin(); within && it != policy.capabilities.end(); ++it) {
    within = extra_within_bounds(it->second.extra, values);
  }
  if (within) return ok();
  return Error(json::JsonErrc::Syntax, "policy `extra` deeper than " + std::to_string(kMaxExtraDepth) +
                                           " levels or holding more than " + std::to_string(kMaxExtraValues) +
                                           " values");
}

bool operator==(const CapabilityPolicy& a, const CapabilityPolicy& b) {
  return a.consent_mode == b.consent_mode && a.session_max_minutes == b.session_max_minutes &&
         a.idle_reauth_seconds == b.idle_reauth_seconds && a.blackout_hours == b.blackout_hours &&
         a.allowed_operator_roles == b.allowed_operator_roles && a.trusted_operators == b.trusted_operators &&
         a.expires_at == b.expires_at && same_object(a.extra, b.extra);
}

bool operator==(const DevicePolicy& a, const DevicePolicy& b) {
  return a.schema_version == b.schema_version && a.device_type == b.device_type &&
         a.capabilities == b.capabilities && a.kill_switch == b.kill_switch &&
         a.policy_revision == b.policy_revision && same_object(a.extra, b.extra);
}

void write_device_policy_extra(json::Writer& w, const json::Object& extra) {
  w.begin_object();
  for (const json::Member* m : extra.sorted()) {
    w.key(m->name);
    w.value(m->value);
  }
  w.end_object();
}

Result<DevicePolicy> read_device_policy(std::string_view text) { return json::read_text<DevicePolicy>(text); }

std::string write_device_policy(const DevicePolicy& policy) { return json::to_pretty(policy); }

}  // namespace vesk::records
