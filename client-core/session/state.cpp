/*
 * Allocates the client runtime's shared cells; copying the returned struct copies the handles, so
 * all the copies refer to the same five objects.
 */
#include "client-core/session/state.h"

namespace vesk::session {

SharedClientState new_shared_client_state(std::string device_id) {
  SharedClientState state;
  state.policy_state = std::make_shared<SharedDevicePolicyState>();
  state.session = make_gateway_session(std::move(device_id));
  state.operation_catalogs = std::make_shared<SharedCatalogTable>();
  state.supervisor = std::make_shared<SupervisorSlot>();
  state.answer_costs = std::make_shared<AnswerCosts>();
  return state;
}

}  // namespace vesk::session
