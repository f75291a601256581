#pragma once
// The shared states of the client runtime. The daemon creates them once,
// before any handler, and hands the same cells both to the handlers and to
// the client runtime; each is one value in a runtime::Shared cell (an
// asynchronous reader-writer lock) inside a reference-counted handle, and
// every holder takes the lock only to copy or to replace.
//
// Handlers depend on this header and never on the session loop: it names no
// loop, socket or HTTP type. The types of other subsystems that the cells
// hold (the module supervisor, the data-operation catalogs) are only declared here, so this header does not depend on them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/runtime/shared.h"
#include "client-core/records/desired_module.h"
#include "client-core/records/device_policy.h"
#include "client-core/session/gateway_session.h"

namespace vesk::module_supervisor {
class ModuleSupervisor;
}
namespace vesk::data_operation_catalog {
struct DataOperationCatalogV2;
}

namespace vesk::session {

// A module that the last desired-module admission held back until the
// server records a consent grant for it.
struct ConsentExcludedModule {
  std::string module_id;
  std::string project_id;
  std::string version;
};

// What the last connect and the last desired module set left behind.
// Connect writes the first four members, desired-module admission the last
// four.
struct DevicePolicyState {
  // The device's home project; absent when the last connect named none.
  std::optional<std::string> home_project;
  // The home policy warmed at start from the policy cache file; cleared by
  // every successful connect.
  std::optional<records::DevicePolicy> cached_policy;
  // Replaced (never merged) by every successful connect.
  std::map<std::string, records::DevicePolicy> policy_by_project;
  // Projects whose policy status in the last connect reply was not "ok".
  std::set<std::string> missing_projects;
  // The admitted desired modules in the gateway's order: what the module
  // supervisor reconciles against and the file commands find their roots in.
  std::vector<records::DesiredModule> admitted_modules;
  // By module reference text (module id, "@", version).
  std::map<std::string, ConsentExcludedModule> consent_excluded;
  // The revision of the desired module set last applied; 0 at start, only
  // ever raised.
  std::int64_t set_revision = 0;
  // The digest of the desired module set last applied; absent until one
  // came with a digest.
  std::optional<std::string> set_digest;
};
using SharedDevicePolicyState = runtime::Shared<DevicePolicyState>;

// Catalog id -> the live data-operation catalog; replaced as a whole by
// every connect. The catalogs are immutable once read, so copies of the
// table share them.
using CatalogTable = std::map<std::string, std::shared_ptr<const data_operation_catalog::DataOperationCatalogV2>>;
using SharedCatalogTable = runtime::Shared<CatalogTable>;

// The running module supervisor; empty until the session loop starts one
// (data commands are refused while it is empty).
using SupervisorSlot = runtime::Shared<std::shared_ptr<module_supervisor::ModuleSupervisor>>;

// The five handles, in the order the daemon creates them.
struct SharedClientState {
  std::shared_ptr<SharedDevicePolicyState> policy_state;
  GatewaySessionHandle session;
  std::shared_ptr<SharedCatalogTable> operation_catalogs;
  std::shared_ptr<SupervisorSlot> supervisor;
  // Of every road to the gateway and the kernel this agent builds.
  std::shared_ptr<AnswerCosts> answer_costs;
};

// Every state empty, the gateway session holding only `device_id`.
SharedClientState new_shared_client_state(std::string device_id);

}  // namespace vesk::session
