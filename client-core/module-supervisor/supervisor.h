#pragma once
// The module supervisor's shared state: one ModuleSupervisor per client
// runtime run, held by reference counting by everything that deals with
// modules (the reconcile task, the module sessions, command routing, the
// outbox delivery task). It keeps the sidecar
// modules of the PC in line with the desired module set the gateway assigns.
//
// Every table is behind an asynchronous lock, never a blocking one. Locks
// are taken in these orders only: `running`, then the status map (write),
// then `failures`; `running`, then whatever the hooks take when told of a
// stop. No lock is held across a download, a process start or a file write.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/peer_log.h"
#include "base/runtime/shared.h"
#include "base/runtime/sync.h"
#include "base/runtime/wake.h"
#include "client-core/module-manifest/verify.h"
#include "client-core/module-supervisor/hooks.h"
#include "client-core/module-supervisor/log_budget.h"
#include "client-core/module-supervisor/module_key.h"
#include "client-core/module-supervisor/module_status.h"
#include "client-core/records/desired_module.h"
#include "client-core/session/gateway_session.h"
#include "client-core/session/state.h"

namespace vesk::runtime {
class BlockingPool;
}
namespace vesk {
class Clock;
}
namespace vesk::runtime {
class Sleeper;
}
namespace vesk::outbox {
class EventOutbox;
}
namespace vesk::transport {
struct GatewayTransport;
}

namespace vesk::module_supervisor {

using records::DesiredModule;

// Module ids and versions name folders below the modules root: 1 to 128
// bytes of a-z, 0-9, ".", "_" and "-", not beginning with ".".
bool is_safe_module_token(std::string_view token);

// One module's restart back-off (see backoff.h).
struct ModuleFailureRecord {
  std::int64_t retry_at_ms = 0;  // Unix milliseconds before which it is not tried again
  std::uint32_t failures = 0;    // since the record was created, saturating
};

// A running module's process, tasks and queues; defined by the module start.
struct RunningModule;

struct RunningTable {
  runtime::AsyncMutex lock;
  std::map<ModuleKey, std::shared_ptr<RunningModule>> modules;  // guarded by lock
};

struct FailureTable {
  runtime::AsyncMutex lock;
  std::map<ModuleKey, ModuleFailureRecord> records;  // guarded by lock
};

// What module installs download through: the gateway transport and the
// shared gateway session (device id, capability token).
struct Installer {
  std::shared_ptr<const transport::GatewayTransport> transport;
  session::GatewaySessionHandle session;
};

// What the runtime builds from its outbox transport, all or nothing: when
// that transport cannot be built the supervisor gets none of them, so module
// event proposals are dropped and nothing is installed (modules already on
// disk still start). Every member must be set.
struct OutboxWiring {
  std::shared_ptr<outbox::EventOutbox> outbox;
  Installer installer;
};

struct SupervisorConfig {
  // The "modules" folder of the state folder.
  std::filesystem::path modules_root;
  // Time between two reconcile passes.
  std::chrono::seconds interval{30};
  // The module root key that signed manifests are verified against (64
  // lower-case hex characters; empty: no manifest is ever accepted). The
  // daemon keeps the key built into the agent; tests sign with a key of
  // their own and put it here.
  std::string module_root_key = std::string(module_manifest::built_in_module_root_key());
};

// Everything the supervisor is built from.
struct SupervisorDeps {
  SupervisorConfig config;
  // The runtime's admitted module set (the live module set).
  std::shared_ptr<session::SharedDevicePolicyState> live_set;
  // The module status map the health file publishes.
  std::shared_ptr<SharedModuleHealth> health;
  // Signalled by the runtime after it changed the live module set.
  std::shared_ptr<runtime::WakeSignal> wake;
  // Absent when the runtime's outbox transport could not be built.
  std::optional<OutboxWiring> outbox_wiring;
  // Time (its clock is the supervisor's wall clock) and the blocking pool
  // for file work; both must outlive the supervisor.
  runtime::Sleeper& sleeper;
  runtime::BlockingPool& blocking;
  // Told of reconciled sets, starts, stops and proposals; null: none.
  std::shared_ptr<SupervisorHooks> hooks = nullptr;
  // The gateway's share of the log: the lines its module set causes (an
  // entry ignored, an install that failed) are charged to it. Without a
  // share they are the agent's own.
  log::PeerLog gateway_log = {};
};

class ModuleSupervisor {
 public:
  explicit ModuleSupervisor(SupervisorDeps deps);
  ~ModuleSupervisor();
  ModuleSupervisor(const ModuleSupervisor&) = delete;
  ModuleSupervisor& operator=(const ModuleSupervisor&) = delete;

  const std::filesystem::path modules_root;
  const std::chrono::seconds interval;
  const std::string module_root_key;

  const std::shared_ptr<session::SharedDevicePolicyState> live_set;
  const std::shared_ptr<SharedModuleHealth> health;
  // False until the end of the first reconcile pass; the runtime keeps a
  // handle of its own.
  const std::shared_ptr<std::atomic<bool>> reconciled_once;
  const std::shared_ptr<runtime::WakeSignal> wake;
  RunningTable running;
  FailureTable failures;
  // outbox and installer: both set or both absent.
  const std::shared_ptr<outbox::EventOutbox> outbox;
  const std::optional<Installer> installer;
  const std::shared_ptr<SupervisorHooks> hooks;

  runtime::Sleeper& sleeper;
  runtime::BlockingPool& blocking;
  // Each module's share of the log, which its error relay, its session and
  // the outbox's lines about its events all charge.
  const std::shared_ptr<LogShares> log_shares;
  // The gateway's share, which the lines about its module set charge.
  const log::PeerLog gateway_log;

  const Clock& clock() const;

 private:
  ModuleSupervisor(SupervisorDeps&& deps, std::optional<OutboxWiring> wiring);
};

// A new supervisor: reconciled_once false, every table empty. Cannot fail.
std::shared_ptr<ModuleSupervisor> new_supervisor(SupervisorDeps deps);

// The supervisor clock's wall time in Unix milliseconds.
std::int64_t now_unix_ms(const ModuleSupervisor& supervisor);

}  // namespace vesk::module_supervisor
