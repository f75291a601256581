#pragma once
// The client runtime drives the session: it speaks the session's vocabulary
// (its shared states, its gateway handle, its error and loop rules) as its
// own. The names stay defined once, in session/, which the folders below the
// runtime use without pulling the loop in.

#include "client-core/session/core_error.h"
#include "client-core/session/gateway_session.h"
#include "client-core/session/local_models.h"
#include "client-core/session/state.h"

namespace vesk::client_runtime {

namespace core_error = session::core_error;

using session::CoreErrc;
using session::kInitialConnectRateLimitWait;
using session::kMaxRateLimitWait;
using session::kMinReconnectRateLimitWait;
using session::kErrorRules;
using session::kRevokedWait;
using session::ErrorRule;
using session::LoopAction;
using session::LoopStep;
using session::loop_action;
using session::rate_limit_wait;

using session::device_id_of;
using session::GatewaySession;
using session::GatewaySessionHandle;
using session::make_gateway_session;
using session::SharedGatewaySession;

using session::LocalModelRuntime;

using session::CatalogTable;
using session::ConsentExcludedModule;
using session::DevicePolicyState;
using session::new_shared_client_state;
using session::SharedCatalogTable;
using session::SharedClientState;
using session::SharedDevicePolicyState;
using session::SupervisorSlot;

}  // namespace vesk::client_runtime
