#include "client-core/dev-light/lane/push_status.h"

namespace vesk::dev_light::lane {

void DevLightPushStatusTable::set(std::string project_id, std::string status) {
  std::lock_guard lock(mu_);
  by_project_.insert_or_assign(std::move(project_id), std::move(status));
}

std::map<std::string, std::string> DevLightPushStatusTable::copy() const {
  std::lock_guard lock(mu_);
  return by_project_;
}

}  // namespace vesk::dev_light::lane
