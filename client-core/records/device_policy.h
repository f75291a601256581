#pragma once
// The gateway's device policy for one project: per capability, how operator
// consent is obtained and when the capability is barred.
//
// The readers only check JSON form; what the texts mean (mode names, times,
// zones, day codes) is judged by consent evaluation when it uses them, so an
// odd text never makes a whole policy unreadable. Unlisted keys are dropped;
// only what sits under `extra` survives, and is written back unchanged.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "json/core/record.h"

namespace vesk::records {

struct BlackoutWindow {
  std::vector<std::string> weekdays;  // "MO".."SU" or "ALL"; empty is allowed
  std::string start;                  // "HH:MM"
  std::string end;                    // "HH:MM"
  std::string timezone;               // IANA name the three above are read in

  bool operator==(const BlackoutWindow&) const = default;
};

struct CapabilityPolicy {
  std::string consent_mode;  // compared byte for byte by consent evaluation
  std::uint32_t session_max_minutes = 0;  // 0: no limit
  std::uint32_t idle_reauth_seconds = 0;  // 0: never ask again
  std::vector<BlackoutWindow> blackout_hours;
  std::vector<std::string> allowed_operator_roles;
  std::vector<std::string> trusted_operators;
  std::optional<std::string> expires_at;  // JSON null reads as absent; absent is not written
  json::Object extra;                     // written back only when not empty

  // `extra` compares as a map (the last of repeated names).
  friend bool operator==(const CapabilityPolicy& a, const CapabilityPolicy& b);
};

struct DevicePolicy {
  std::string schema_version;  // as the gateway wrote it; not checked
  std::string device_type;
  // Keyed by capability name, in ascending byte order. Any key is carried;
  // consent evaluation only looks up the exact capability names.
  std::map<std::string, CapabilityPolicy> capabilities;
  bool kill_switch = false;
  std::string policy_revision;  // a text, never a number
  json::Object extra;           // written back only when not empty

  // `extra` compares as a map (the last of repeated names).
  friend bool operator==(const DevicePolicy& a, const DevicePolicy& b);
};

// Writes an `extra` object's members in ascending key order.
void write_device_policy_extra(json::Writer& w, const json::Object& extra);

inline auto json_describe(json::Of<BlackoutWindow>) {
  using B = BlackoutWindow;
  return json::record<B>("BlackoutWindow", json::required("weekdays", &B::weekdays),
                         json::required("start", &B::start), json::required("end", &B::end),
                         json::required("timezone", &B::timezone));
}

inline auto json_describe(json::Of<CapabilityPolicy>) {
  using C = CapabilityPolicy;
  return json::record<C>("CapabilityPolicy", json::required("consentMode", &C::consent_mode),
                         json::required("sessionMaxMinutes", &C::session_max_minutes),
                         json::required("idleReauthSeconds", &C::idle_reauth_seconds),
                         json::optional("blackoutHours", &C::blackout_hours),
                         json::optional("allowedOperatorRoles", &C::allowed_operator_roles),
                         json::optional("trustedOperators", &C::trusted_operators),
                         json::optional("expiresAt", &C::expires_at),
                         json::optional("extra", &C::extra).omit_empty().write_with(&write_device_policy_extra));
}

inline auto json_describe(json::Of<DevicePolicy>) {
  using P = DevicePolicy;
  return json::record<P>("DevicePolicy", json::required("schemaVersion", &P::schema_version),
                         json::required("deviceType", &P::device_type),
                         json::required("capabilities", &P::capabilities),
                         json::optional("killSwitch", &P::kill_switch),
                         json::required("policyRevision", &P::policy_revision),
                         json::optional("extra", &P::extra).omit_empty().write_with(&write_device_policy_extra));
}

// Reads one policy from JSON text (a repeated listed key fails the policy;
// errors carry the line and column).
Result<DevicePolicy> read_device_policy(std::string_view text);

// The policy as two-space indented JSON, members in declaration order,
// capabilities by name; absent `expiresAt` and empty `extra` left out.
std::string write_device_policy(const DevicePolicy& policy);

}  // namespace vesk::records
