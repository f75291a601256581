#pragma once
// The client runtime: the one object through which the agent talks to the
// gateway and keeps its session state. The daemon builds it once, after
// every handler is registered, from its settings, its self-description, the
// handler registry and the shared states it already handed to handlers and
// background tasks; the session loop then drives it until the process stops.
//
// It is a record: the session's code (connect, the built-in commands,
// command admission, the loop) reads its members directly. Everything that
// changes while the agent runs sits in a shared cell with its own lock,
// which every holder takes only to copy or to replace; the rest is fixed at
// construction. It names no loop or socket type, so the code that only needs
// the record does not compile the loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "base/log/peer_log.h"
#include "base/runtime/shared.h"
#include "base/runtime/stop_request.h"
#include "base/runtime/sync.h"
#include "base/runtime/wake.h"
#include "base/time/clock.h"
#include "client-core/client-runtime/session_vocabulary.h"
#include "client-core/client-runtime/unreported_outcomes.h"
#include "client-core/command/command.h"
#include "client-core/decision-gate/floor_store.h"
#include "client-core/decision-gate/gate.h"
#include "client-core/dev-light/base/base_records.h"
#include "client-core/dev-light/lane/lane_registry.h"
#include "client-core/dev-light/lane/push_status.h"
#include "client-core/dev-light/rules/protected_roots.h"
#include "client-core/handlers/outcome_posted.h"
#include "client-core/handlers/registry.h"
#include "client-core/health/health_snapshot.h"
#include "client-core/inspection-policy/policy_handle.h"
#include "client-core/policy-cache/policy_cache.h"
#include "client-core/run-journal/run_journal.h"
#include "client-core/session/state.h"
#include "client-core/state-paths/state_paths.h"
#include "client-core/transport/transport.h"
#include "json/core/value.h"
#include "platform/fs/held_folder.h"

namespace vesk::runtime {
class BlockingPool;
class Sleeper;
}  // namespace vesk::runtime
namespace vesk::password_consent {
struct PasswordSubsystem;
}
namespace vesk::outbox {
class EventOutbox;
}
namespace vesk::module_supervisor {
struct SupervisorInputs;
}

namespace vesk::client_runtime {

using dev_light::lane::DevLightPushStatusTable;

// The start stamp the loop takes before each pull; dispatch hands it to the
// handler of the command that pull delivered.
using handlers::TimeAnchor;

// One module the agent reports as installed with a connect. Nothing in the
// agent fills the list yet; this is the form the connect body gives it.
struct InstalledModuleEntry {
  std::string module_id;
  std::string version;
  std::optional<std::string> sha256;  // written only when known
  bool running = false;
  std::optional<bool> healthy;        // written only when known
  std::optional<std::string> detail;  // written only when present
  bool operator==(const InstalledModuleEntry&) const = default;
};

// The agent's self-description, sent with every connect; filled once by the
// daemon.
struct AgentManifest {
  std::string agent_kind;
  std::string binary_version;
  std::string core_version;
  std::string contracts_version;
  std::optional<std::string> build_hash;  // written as null when absent
  std::vector<command::DeviceCommandKind> supported_kinds;
  std::vector<command::DeviceCommandKind> inspect_capabilities;
  json::Value metadata;
  std::vector<InstalledModuleEntry> installed_modules;  // left out of the body when empty
};

// The connection settings the daemon hands over.
struct ClientSettings {
  // The gateway base address as configured (trailing "/" allowed).
  std::string gateway_url;
  std::string device_id;
  // Presented on connect; never sent anywhere else.
  std::string bootstrap_token;
  std::filesystem::path config_file;
  std::filesystem::path health_file;
  // The health file's folder, held since the start: the health file and the
  // degraded-agent note beside it are reached through it, never by a name
  // someone could re-point since. Not held: the folder of `health_file` is
  // opened by name (made when missing) when the runtime is built, for tests
  // and tools; the daemon hands in the folder its start judged and holds.
  platform::fs::HeldFolder health_folder;
  std::filesystem::path audit_file;
  state_paths::PolicyCache policy_cache;
  // Where outcomes the gateway has not taken yet are kept across restarts
  // (the daemon: state_paths::kUnreportedOutcomesFile in the state folder it
  // holds since the start); absent: in memory only.
  std::optional<platform::fs::HeldFile> unreported_outcomes_file;
  // Where the ids of the commands that ran are kept (the daemon:
  // state_paths::kRunJournalFile in the state folder it holds since the
  // start); absent: in memory only.
  std::optional<platform::fs::HeldFile> run_journal_file;
  // Sent with each command pull when set.
  std::optional<std::string> station;
  // Present: the agent runs with a tray (consent prompts over the link);
  // absent: headless.
  std::optional<std::filesystem::path> tray_ipc_socket;
  // The installed modules folder; without one there is neither outbox nor
  // module supervisor for the run.
  std::optional<std::filesystem::path> modules_dir;
  // The key signed module manifests are verified against (64 lower-case hex
  // characters); absent: the key built into the agent.
  std::optional<std::string> module_root_key;
  std::chrono::milliseconds poll_interval{2000};
  std::chrono::milliseconds max_idle_interval{30000};
  // VESK_EDGE_PDP_V2_ENFORCE was exactly "1" at start: every kind but the
  // two print kinds needs a signed decision (data.mutate always does).
  bool pdp_v2_enforce = false;
  // VESK_GRID_G0_IDENTITY was exactly "1" at start: the session attests the
  // grid identity after its first connect.
  bool grid_identity = false;
  // VESK_TRAY_TRUSTED_UIDS as read at start, parsed when a prompt needs the
  // tray link.
  std::optional<std::string> tray_trusted_uids;
  // The folders no dev-light lane's workspace may overlap, the ones the
  // workspace commands protect. Empty: only the key folders are refused.
  dev_light::rules::ProtectedSources dev_light_protected;
  // How deep and how long a path the lanes' walks and materialisations go
  // to (VESK_DEVLIGHT_MAX_PATH_DEPTH, VESK_DEVLIGHT_MAX_PATH_BYTES,
  // VESK_DEVLIGHT_MAX_FILE_BYTES).
  dev_light::base::PathLimits dev_light_path_limits;
};

// Module health by module reference text, shared with the module supervisor,
// which keeps the entries of the modules it runs; desired-module admission
// writes the entries of the modules it holds back for consent.
using ModuleHealthMap = std::map<std::string, health::ModuleHealthEntry>;
using SharedModuleHealth = runtime::Shared<ModuleHealthMap>;

// What the module supervisor keeps between its starts; its contents are the
// supervisor's matter. Created empty here and handed on unchanged.
using SupervisorInputsSlot = runtime::Shared<std::shared_ptr<module_supervisor::SupervisorInputs>>;

// The event outbox, once the session loop has built it; empty before that
// and for a whole run without a modules folder or an outbox transport.
class OutboxSlot {
 public:
  void set(std::shared_ptr<vesk::outbox::EventOutbox> outbox);
  std::shared_ptr<vesk::outbox::EventOutbox> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<vesk::outbox::EventOutbox> outbox_;
};

// The first-pass flag of the first module supervisor the session starts: set
// once, never replaced (a later supervisor does not reset what the state
// report has already been told).
class FirstPassSlot {
 public:
  // Keeps `flag` when the slot is still empty; false when it was filled before.
  bool fill(std::shared_ptr<const std::atomic<bool>> flag);
  // The flag, or null before the session started a supervisor.
  std::shared_ptr<const std::atomic<bool>> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::atomic<bool>> flag_;
};

// Time and threads, as the composition root hands them in: the real ones in
// the daemon, fakes in tests. Both must outlive the runtime.
struct RuntimeServices {
  // Its clock() is the runtime's wall, steady and boot clock.
  runtime::Sleeper& sleeper;
  // Where file writes and other blocking work run.
  runtime::BlockingPool& blocking;
};

struct ClientRuntime {
  ClientRuntime(transport::GatewayTransport transport, RuntimeServices services);
  ClientRuntime(const ClientRuntime&) = delete;
  ClientRuntime& operator=(const ClientRuntime&) = delete;

  ClientSettings config;
  AgentManifest manifest;
  transport::GatewayTransport transport;
  // Fixed at start; looked up without a lock.
  handlers::HandlerRegistry handlers;
  // Told after each handler outcome's post (made or failed); the handlers
  // that end the process wait on it. Null: nobody waits.
  handlers::SharedOutcomePosted outcome_posted;
  inspection_policy::SharedInspectionPolicy inspection_policy;
  // Given by the daemon (the handlers hold the same cells).
  std::shared_ptr<SharedDevicePolicyState> policy_state;
  // A copy of the config's: where the policy cache (and beside it the
  // admission floor) lives.
  state_paths::PolicyCache policy_cache;
  // What the connects of this run last wrote there.
  std::shared_ptr<policy_cache::LastWritten> policy_cache_written = std::make_shared<policy_cache::LastWritten>();
  // Created empty here: no keyset, no anchor, zero floors, no nonces.
  std::shared_ptr<decision_gate::SharedAdmission> admission;
  // Where the admission floor is stored: the file beside the policy cache.
  std::shared_ptr<decision_gate::AdmissionFloorStore> floor_store;
  GatewaySessionHandle session;
  std::shared_ptr<SharedCatalogTable> operation_catalogs;
  std::shared_ptr<SupervisorSlot> supervisor;
  std::shared_ptr<FirstPassSlot> supervisor_first_pass;
  // Signalled after the admitted module set changed; the supervisor's
  // reconcile loop waits on it beside its timer.
  std::shared_ptr<runtime::WakeSignal> supervisor_wake;
  // Given by the daemon (the align handler's checkpoint reads the same cell).
  std::shared_ptr<dev_light::lane::SharedLaneRegistry> lane_registry;
  std::shared_ptr<SupervisorInputsSlot> supervisor_inputs;
  std::shared_ptr<SharedModuleHealth> module_health;
  std::shared_ptr<DevLightPushStatusTable> push_status;
  // The tray link's path; absent: headless.
  std::optional<std::filesystem::path> tray_socket;
  std::shared_ptr<OutboxSlot> outbox;
  // Set once by the daemon right after construction; null: none.
  std::shared_ptr<LocalModelRuntime> local_models;
  // The optional password component; null: none attached, and every
  // password consent is refused.
  std::shared_ptr<password_consent::PasswordSubsystem> password;
  // The Ed25519 key (64 lower-case hex characters) that must have signed a
  // policy-decision keyset: the one built into the agent. Tests sign with a
  // key of their own and put it here.
  std::string keyset_root_key;
  RuntimeServices services;
  // Outcomes the gateway has not taken yet; the loop loads them at start,
  // posts them again and answers a redelivery of their command with them.
  // In the configured file when there is one.
  std::shared_ptr<UnreportedOutcomes> unreported = std::make_shared<UnreportedOutcomes>();
  // The commands that ran: each is recorded before its handler starts, and
  // an offer of one of them is answered, never run again. The loop opens it
  // at start. In the configured file when there is one.
  std::shared_ptr<run_journal::RunJournal> journal = std::make_shared<run_journal::RunJournal>();
  // The gateway's share of the log, as a module has its own: the lines its
  // command stream causes (failures and refusals, offers of commands that
  // ran, the kept outcomes' warnings, a handler's refusal of its payload)
  // are written through it and so charged to it: a LogBudget of the
  // gateway's (as much as a module's: 200 KiB per 10 s); past it they are
  // counted, and the count is told once a window ("gateway log budget
  // exceeded — N lines suppressed"). Without a share (as some tests build a
  // runtime) the lines are written unbudgeted.
  log::PeerLog gateway_log;
  // Made when the agent is asked to stop (the service host's SIGTERM): the
  // session takes no new command, lets the one in flight finish and be
  // reported, ends its modules within what the stop's time has left, and
  // returns kStopRequested. Null: the agent is never asked.
  std::shared_ptr<runtime::StopRequest> stop_requested;

  const Clock& clock() const;
};

// Builds the runtime, in this order, the first failure ending it:
//   1. every inspect capability of the manifest must be an inspection kind
//      (CoreErrc::ManifestRejected "inspect_capabilities[] contains
//      non-inspect kind: <kind>") that is also a supported kind
//      ("inspect_capabilities[] entry <kind> not declared in
//      supported_kinds[]");
//   2. the gateway session is read without waiting: CoreErrc::Unknown
//      "shared gateway session unexpectedly locked during construction" when
//      anyone holds or waits for its lock, "shared gateway session device_id
//      mismatch" when it names a device id other than the config's (an empty
//      one fits any); it is not changed;
//   3. the transport's client, sending x-client-version from the manifest's
//      binary_version (CoreErrc::Network when it cannot be built), to the
//      gateway address without its trailing "/";
//   4. the states created here: admission state, floor store, module health,
//      push-status table, supervisor slots, supervisor inputs and wake-up
//      signal, outbox slot, the kept outcomes and the run journal (not
//      read yet: the loop loads them).
// Takes everything it is given; on failure it is all released.
Result<std::shared_ptr<ClientRuntime>> new_client_runtime(
    ClientSettings config, AgentManifest manifest, handlers::HandlerRegistry handlers,
    inspection_policy::SharedInspectionPolicy inspection_policy, SharedClientState shared,
    std::shared_ptr<dev_light::lane::SharedLaneRegistry> lane_registry, RuntimeServices services);

// Copies the dev-light push status into the health snapshot: at most
// kShownListEntries of the table's projects (the refused ones first) as
// dev_light_push_status_by_project, and their texts in project id order
// joined with " · " as dev_light_push_status (absent when the table is
// empty), followed by " · … ({n} more not shown)" and counted in
// dev_light_push_status_not_shown when some are left out.
void snapshot_push_status(const DevLightPushStatusTable& table, health::HealthSnapshot& snapshot);

}  // namespace vesk::client_runtime
