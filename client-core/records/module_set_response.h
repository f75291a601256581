#pragma once
// The gateway's reply to the module-set fetch of a module reconcile: the
// desired module set with its revision and digest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "client-core/records/desired_module.h"
#include "json/core/record.h"

namespace vesk::records {

struct ModuleSetResponse {
  std::string device_id;  // empty when absent
  std::optional<std::string> home_project_id;  // JSON null reads as absent
  std::int64_t revision = 0;                   // required
  std::string set_digest;                      // required; not checked here
  std::vector<DesiredModule> desired_modules;  // empty when absent

  bool operator==(const ModuleSetResponse&) const = default;
};

inline auto json_describe(json::Of<ModuleSetResponse>) {
  using R = ModuleSetResponse;
  return json::record<R>("ModuleSetResponse", json::optional("device_id", &R::device_id),
                         json::optional("home_project_id", &R::home_project_id),
                         json::required("revision", &R::revision), json::required("set_digest", &R::set_digest),
                         json::optional("desired_modules", &R::desired_modules));
}

// Reads the reply body: one JSON value, only white space after it.
Result<ModuleSetResponse> read_module_set_response(std::string_view body);

}  // namespace vesk::records
