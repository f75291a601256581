#pragma once
// The gateway's reply to connect: the capability session, the device policy
// of every project, the keyset for signed decisions with the server time,
// the desired modules, the data-operation catalogs and the configuration.
// Every member is optional. The keyset and the catalogs are held unread, so
// a malformed one fails only its own later reading, never the connect.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "client-core/records/desired_module.h"
#include "client-core/records/device_config.h"
#include "client-core/records/device_policy.h"
#include "json/core/record.h"

namespace vesk::records {

struct ConnectResponse {
  std::string session_id;
  std::string capability_token;  // the bearer token until the next connect
  std::string token_expires_at;  // not parsed here
  std::optional<DeviceConfig> config;
  std::vector<std::string> allowed_project_ids;
  std::map<std::string, DevicePolicy> policy_by_project;        // a repeated project keeps the last
  std::map<std::string, std::string> policy_status_by_project;  // a repeated project keeps the last
  std::optional<std::string> project_id;
  std::optional<json::Value> policy_decision_keyset;  // any JSON kind, verified later
  std::optional<std::string> server_time_iso;         // not parsed here
  std::vector<DesiredModule> desired_modules;
  std::optional<std::int64_t> module_set_revision;
  std::optional<std::string> module_set_digest;
  std::vector<json::Value> data_operation_catalogs;  // each held unread

  bool operator==(const ConnectResponse&) const = default;
};

inline auto json_describe(json::Of<ConnectResponse>) {
  using R = ConnectResponse;
  return json::record<R>("ConnectResponse", json::optional("session_id", &R::session_id),
                         json::optional("capability_token", &R::capability_token),
                         json::optional("token_expires_at", &R::token_expires_at),
                         json::optional("config", &R::config),
                         json::optional("allowed_project_ids", &R::allowed_project_ids),
                         json::optional("policy_by_project", &R::policy_by_project),
                         json::optional("policy_status_by_project", &R::policy_status_by_project),
                         json::optional("project_id", &R::project_id),
                         json::optional("policy_decision_keyset", &R::policy_decision_keyset),
                         json::optional("server_time_iso", &R::server_time_iso),
                         json::optional("desired_modules", &R::desired_modules),
                         json::optional("module_set_revision", &R::module_set_revision),
                         json::optional("module_set_digest", &R::module_set_digest),
                         json::optional("data_operation_catalogs", &R::data_operation_catalogs));
}

// Reads the whole reply body: one JSON value, only white space after it.
Result<ConnectResponse> read_connect_response(std::string_view body);

// The session's home project: `project_id` when present; else, with a
// configuration, its `customer_project` when present, else its
// `owner_project` when not empty; else none.
std::optional<std::string> home_project_id(const ConnectResponse& reply);

}  // namespace vesk::records
