#pragma once
// The device configuration that a connect reply may carry: which projects
// own and use the device, how it is deployed, its profile and a few hints.
// Only the project members are acted on (home project of the session); the
// rest is checked for JSON form and held with the reply.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "client-core/records/device_policy.h"
#include "json/core/record.h"

namespace vesk::records {

inline constexpr std::string_view kDefaultDeviceProfileSchema = "vesk.device-profile/v1";
inline constexpr std::uint64_t kDefaultHeartbeatIntervalMs = 60000;

// A profile is open: besides `policy` it keeps every other member as sent
// (JSON null included), by name; of two members with one name the later wins.
struct DeviceProfile {
  std::optional<DevicePolicy> policy;  // JSON null reads as absent
  std::map<std::string, json::Value> other;

  bool operator==(const DeviceProfile&) const = default;
};

struct DeviceDeployment {
  std::string kiosk_id;  // required
  std::optional<std::string> fleet_label;
  std::optional<std::string> tenant_id;
  std::optional<std::string> status;
  std::optional<DeviceProfile> device_profile;

  bool operator==(const DeviceDeployment&) const = default;
};

struct DeviceConfig {
  std::string schema_version{kDefaultDeviceProfileSchema};  // not compared with the default
  std::string device_id;
  std::string owner_project;  // "" counts as no owner
  std::optional<std::string> customer_project;
  std::optional<json::Value> assignment;  // held unread
  std::optional<DeviceDeployment> deployment;
  std::vector<std::string> accepted_commands;  // not matched against the kinds
  std::uint64_t heartbeat_interval_ms = kDefaultHeartbeatIntervalMs;
  std::optional<std::string> kernel_base_url;  // not parsed here
  std::optional<bool> not_provisioned;
  std::optional<bool> not_found;

  bool operator==(const DeviceConfig&) const = default;
};

// A profile is read from an object only (no positional form).
Result<void> json_read(const json::Input& in, DeviceProfile& out);
// A deployment in positional form must give all five values.
Result<void> json_read(const json::Input& in, DeviceDeployment& out);

inline auto json_describe(json::Of<DeviceDeployment>) {
  using D = DeviceDeployment;
  return json::record<D>("DeviceDeployment", json::required("kiosk_id", &D::kiosk_id),
                         json::optional("fleet_label", &D::fleet_label),
                         json::optional("tenant_id", &D::tenant_id), json::optional("status", &D::status),
                         json::optional("device_profile", &D::device_profile));
}

inline auto json_describe(json::Of<DeviceConfig>) {
  using C = DeviceConfig;
  return json::record<C>("DeviceConfig", json::optional("schema_version", &C::schema_version),
                         json::optional("device_id", &C::device_id),
                         json::optional("owner_project", &C::owner_project),
                         json::optional("customer_project", &C::customer_project),
                         json::optional("assignment", &C::assignment),
                         json::optional("deployment", &C::deployment),
                         json::optional("accepted_commands", &C::accepted_commands),
                         json::optional("heartbeat_interval_ms", &C::heartbeat_interval_ms),
                         json::optional("kernel_base_url", &C::kernel_base_url),
                         json::optional("not_provisioned", &C::not_provisioned),
                         json::optional("not_found", &C::not_found));
}

// Each reads one value from JSON text; the literal null gives nullopt.
Result<std::optional<DeviceConfig>> read_device_config(std::string_view text);
Result<std::optional<DeviceDeployment>> read_device_deployment(std::string_view text);
Result<std::optional<DeviceProfile>> read_device_profile(std::string_view text);

}  // namespace vesk::records
