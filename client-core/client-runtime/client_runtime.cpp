/*
 * Builds the runtime that a session's parts share, and holds the small pieces that belong to it.
 * new_client_runtime makes its checks and creates the transport before it allocates the runtime,
 * so a failure returns an error and never a half-filled object. The slots are mutex-guarded
 * holders for pointers that are set after construction and may be read from other threads.
 * snapshot_push_status turns the table of push states into the fields of the health snapshot.
 */
#include "client-core/module-supervisor/log_budget.h"
#include "client-core/client-runtime/client_runtime.h"

#include <algorithm>
#include <utility>

#include "base/runtime/sleep.h"
#include "client-core/admission-floor/floor_file.h"
#include "client-core/session/core_error.h"
#include "pdp-verify/keyset/keyset.h"

namespace vesk::client_runtime {
namespace {

// Every declared capability must be an inspect kind and must also be listed among the supported
// kinds. The first entry that breaks a rule is the one named in the error, and an empty list
// passes.
Result<void> check_inspect_capabilities(const AgentManifest& manifest) {
  for (const command::DeviceCommandKind kind : manifest.inspect_capabilities) {
    const std::string name(command::wire_name(kind));
    if (!command::is_inspect(kind)) {
      return core_error::manifest_rejected("inspect_capabilities[] contains non-inspect kind: " + name);
    }
    if (std::find(manifest.supported_kinds.begin(), manifest.supported_kinds.end(), kind) ==
        manifest.supported_kinds.end()) {
      return core_error::manifest_rejected("inspect_capabilities[] entry " + name +
                                           " not declared in supported_kinds[]");
    }
  }
  return ok();
}

Result<void> check_shared_session(const SharedGatewaySession& session, std::string_view device_id) {
  // Construction must not wait: a lock held now means something is already
  // using a session that has not been handed to anyone yet.
  std::optional<GatewaySession> current = session.try_snapshot();
  if (!current) return core_error::unknown("shared gateway session unexpectedly locked during construction");
  // An empty device id means that the session has not been tied to a device yet, which is
  // accepted; only an id that is set and differs is refused.
  if (!current->device_id.empty() && current->device_id != device_id) {
    return core_error::unknown("shared gateway session device_id mismatch");
  }
  return ok();
}

}  // namespace

void OutboxSlot::set(std::shared_ptr<vesk::outbox::EventOutbox> outbox) {
  std::lock_guard lock(mu_);
  outbox_ = std::move(outbox);
}

// Returns a copy of the pointer, so a caller keeps its outbox alive even if set replaces it a
// moment later. The lock covers the copy alone, not the use of the outbox.
std::shared_ptr<vesk::outbox::EventOutbox> OutboxSlot::get() const {
  std::lock_guard lock(mu_);
  return outbox_;
}

// The first flag stays for good. A false result tells a later caller that its own flag was not
// taken, so those who already hold the first one are never left watching a flag that was replaced.
bool FirstPassSlot::fill(std::shared_ptr<const std::atomic<bool>> flag) {
  std::lock_guard lock(mu_);
  if (flag_) return false;
  flag_ = std::move(flag);
  return true;
}

std::shared_ptr<const std::atomic<bool>> FirstPassSlot::get() const {
  std::lock_guard lock(mu_);
  return flag_;
}

ClientRuntime::ClientRuntime(transport::GatewayTransport transport, RuntimeServices services)
    : transport(std::move(transport)),
      services(services),
      gateway_log(std::make_shared<module_supervisor::LogBudget>("gateway", services.sleeper.clock(),
                                                                 module_supervisor::LogBudget::Source::Gateway)) {
  // Covers the object the runtime starts with. new_client_runtime may put another in its place and
  // must then make this same call again, or the new one's lines would not be charged to the
  // gateway's budget.
  unreported->charge_lines_to(gateway_log);
}

const Clock& ClientRuntime::clock() const { return services.sleeper.clock(); }

Result<std::shared_ptr<ClientRuntime>> new_client_runtime(
    ClientSettings config, AgentManifest manifest, handlers::HandlerRegistry handlers,
    inspection_policy::SharedInspectionPolicy inspection_policy, SharedClientState shared,
    std::shared_ptr<dev_light::lane::SharedLaneRegistry> lane_registry, RuntimeServices services) {
  if (auto checked = check_inspect_capabilities(manifest); !checked.ok()) return std::move(checked).error();
  // Must come before the next check, which dereferences the session.
  if (!shared.session) return core_error::unknown("shared gateway session missing");
  if (auto checked = check_shared_session(*shared.session, config.device_id); !checked.ok()) {
    return std::move(checked).error();
  }

  // The health file is reached only through the folder the start judged
  // and holds, never by its name.
  if (!config.health_folder.held()) return core_error::io("the health file's folder is not held");

  // Its answers are counted with those of every other road the agent
  // builds (the handlers' included): one pace, one back-off.
  transport::TransportOptions road;
  road.costs = shared.answer_costs;
  auto transport = transport::new_gateway_transport(config.gateway_url, manifest.binary_version, road);
  if (!transport.ok()) return std::move(transport).error();

  auto rt = std::make_shared<ClientRuntime>(std::move(transport).value(), services);
  rt->handlers = std::move(handlers);
  rt->inspection_policy = std::move(inspection_policy);
  rt->policy_state = std::move(shared.policy_state);
  rt->policy_cache = config.policy_cache;
  rt->admission = std::make_shared<decision_gate::SharedAdmission>();
  rt->floor_store = std::make_shared<admission_floor::FileFloorStore>(
      admission_floor::FileFloorStore::beside_policy_cache(config.policy_cache.path));
  rt->session = std::move(shared.session);
  rt->operation_catalogs = std::move(shared.operation_catalogs);
  rt->supervisor = std::move(shared.supervisor);
  rt->supervisor_first_pass = std::make_shared<FirstPassSlot>();
  rt->supervisor_wake = std::make_shared<runtime::WakeSignal>();
  rt->lane_registry = std::move(lane_registry);
  rt->supervisor_inputs = std::make_shared<SupervisorInputsSlot>();
  rt->module_health = std::make_shared<SharedModuleHealth>();
  rt->push_status = std::make_shared<DevLightPushStatusTable>();
  rt->tray_socket = config.tray_ipc_socket;
  rt->outbox = std::make_shared<OutboxSlot>();
  // Without a configured file the object from construction stays in use, already tied to the
  // gateway log.
  if (config.unreported_outcomes_file) {
    rt->unreported = std::make_shared<UnreportedOutcomes>(*config.unreported_outcomes_file);
    rt->unreported->charge_lines_to(rt->gateway_log);
  }
  if (config.run_journal_file) rt->journal = std::make_shared<run_journal::RunJournal>(*config.run_journal_file);
  rt->keyset_root_key = std::string(pdp_verify::built_in_root_key());
  // The settings and the manifest are moved last because the steps above still read them: the
  // policy cache path, the tray socket and the two optional files among others. Neither parameter
  // may be used after this.
  rt->config = std::move(config);
  rt->manifest = std::move(manifest);
  return rt;
}

void snapshot_push_status(const DevLightPushStatusTable& table, health::HealthSnapshot& snapshot) {
  // The table keeps each project by its shown id and each status as shown.
  // How many lanes there are is the gateway's: the file, rewritten every
  // cycle, shows kShownListEntries of them and counts the rest.
  DevLightPushStatusTable::Shown shown = table.shown(health::kShownListEntries);
  // The map is ordered by project, so the joined text keeps the same order from one rewrite of the
  // file to the next.
  std::map<std::string, std::string> by_project = std::move(shown.by_project);
  if (by_project.empty()) {
    // Reset explicitly because the snapshot passed in may still hold the text of an earlier cycle;
    // the count of entries not shown is cleared below for the same reason.
    snapshot.dev_light_push_status.reset();
  } else {
    std::string joined;
    for (const auto& [project, status] : by_project) {
      if (!joined.empty()) joined += " \u00B7 ";
      joined += status;
    }
    // Two statuses "a" and "b" with 4 more left out give "a · b · … (4 more not shown)". The
    // remainder is added only when there is one.
    if (shown.not_shown > 0) joined += " \u00B7 \u2026 (" + std::to_string(shown.not_shown) + " more not shown)";
    snapshot.dev_light_push_status = std::move(joined);
  }
  // Moved only here, after the loop has read the statuses from it.
  snapshot.dev_light_push_status_by_project = std::move(by_project);
  snapshot.dev_light_push_status_not_shown.reset();
  if (shown.not_shown > 0) snapshot.dev_light_push_status_not_shown = shown.not_shown;
}

}  // namespace vesk::client_runtime
