#include "client-core/session/state.h"

namespace vesk::session {

void DevLightPushStatusTable::set(std::string project_id, std::string status) {
  std::lock_guard lock(mu_);
  by_project_.insert_or_assign(std::move(project_id), std::move(status));
}

std::map<std::string, std::string> DevLightPushStatusTable::copy() const {
  std::lock_guard lock(mu_);
  return by_project_;
}

SharedClientState new_shared_client_state(std::string device_id) {
  SharedClientState state;
  state.policy_state = std::make_shared<SharedDevicePolicyState>();
  state.session = make_gateway_session(std::move(device_id));
  state.operation_catalogs = std::make_shared<SharedCatalogTable>();
  state.supervisor = std::make_shared<SupervisorSlot>();
  return state;
}

}  // namespace vesk::session
