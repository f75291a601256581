#pragma once
// Dev-light lanes: the dev-light watch module ("vesk.dev_light_watch") is
// assigned to a project with a module configuration naming the developer's
// workspace folder ("workspaceRoot") and, optionally, a governed validation
// profile ("validationProfile"). The agent pushes that folder through one
// OverlayPusher lane per module assignment, built once per run through the
// lane factory and entered in the lane registry under the project.
// DevLightLanes holds all of it and plugs into the module supervisor as its
// hooks: it refuses overlapping roots, arms a started watch module's lane,
// withdraws a stopped one's and rings a lane for each doorbell.
//
// A lane keeps the configuration it was built with for the whole run: when
// the assignment's root or profile later differs, the lane is withdrawn from
// the registry and none is handed out until the agent restarts (or the
// configuration returns to the one the lane was built with).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/sync.h"
#include "client-core/dev-light/base/base_records.h"
#include "client-core/dev-light/lane/lane_registry.h"
#include "client-core/dev-light/lane/overlay_pusher.h"
#include "client-core/dev-light/lane/push_status.h"
#include "client-core/dev-light/lane/startup_reconcile.h"
#include "client-core/dev-light/lane/way_watch.h"
#include "client-core/module-supervisor/hooks.h"
#include "client-core/module-supervisor/module_key.h"
#include "client-core/dev-light/watch/watch_assignment.h"
#include "client-core/records/desired_module.h"

namespace vesk::runtime {
class BlockingPool;
class Sleeper;
class WakeSignal;
}

namespace vesk::dev_light::lane {

using module_supervisor::ModuleKey;

inline constexpr std::string_view kDevLightWatchModuleId = watch::kModuleId;
// The event kind with which the dev-light watch module reports a change.
inline constexpr std::string_view kDoorbellEventKind = "vesk:devlight.change.observed";

// One dev-light assignment's workspace root, as configured.
struct DevLightLaneRoot {
  std::string module_id;
  std::string project_id;
  std::string root;
  bool operator==(const DevLightLaneRoot&) const = default;
};

// The workspace root of a dev-light assignment: its moduleConfig's
// "workspaceRoot" when moduleConfig is an object and that member a non-empty
// text; absent otherwise.
std::optional<std::string> dev_light_workspace_root(const records::DesiredModule& module);

// The dev-light assignments of the desired set (module id exactly
// "vesk.dev_light_watch", with a workspace root), in desired-set order, each
// with its root as configured; no name is looked up. Others are passed over
// silently.
std::vector<DevLightLaneRoot> dev_light_watch_config(const std::vector<records::DesiredModule>& desired);

// The dev-light lane hand-over between two starts of the dev-light watch
// module while its startup reconcile task runs.
struct LaneSlot {
  // The lane of a later start, for the running reconcile task to take over.
  std::shared_ptr<OverlayPusher> pending_lane;
  // True while a startup/resume reconcile task runs for the key.
  bool reconcile_running = false;
};

struct LaneTable {
  runtime::AsyncMutex lock;
  std::map<ModuleKey, LaneSlot> slots;  // guarded by lock
};

// A lane built for one assignment, kept for the rest of the run.
struct BuiltLane {
  std::string lane_fingerprint;
  std::shared_ptr<OverlayPusher> lane;
};

struct BuiltLaneTable {
  runtime::AsyncRwLock lock;
  std::map<ModuleKey, BuiltLane> lanes;  // guarded by lock; entries are never removed or replaced
};

// Everything the dev-light lanes are built from.
struct DevLightLanesDeps {
  // Null when the runtime's outbox transport could not be built: no lane is
  // built then, and doorbells are dropped.
  std::shared_ptr<LaneFactory> lane_factory;
  // The registry the align handler's checkpoint reads; always present.
  std::shared_ptr<SharedLaneRegistry> lane_registry;
  // Time and the blocking pool of the pushes; both must outlive the lanes.
  runtime::Sleeper& sleeper;
  runtime::BlockingPool& blocking;
  // Where the push task of each doorbell runs, detached: the runtime's
  // executor.
  boost::asio::any_io_executor tasks;
  // One push of a lane through its push entry, which the startup reconcile
  // of each new lane retries (startup_reconcile). Empty: lanes have no push
  // entry; the startup reconcile then only hands lanes over and pushes
  // nothing.
  ReconcilePush reconcile_push = {};
  // The path limits of the pushes a doorbell starts (push_env.h).
  base::PathLimits path_limits = {};
  // The supervisor's wake-up, which a change on the way to a workspace
  // refused for its way gives (way_watch.h). Null: such a way is judged
  // again only at the supervisor's next tick.
  std::shared_ptr<runtime::WakeSignal> supervisor_wake = nullptr;
  // Where a lane refused before it can push shows the refusal, in its
  // project's place (push_status.h): the runtime's one table. Null: the
  // refusals are logged only.
  std::shared_ptr<DevLightPushStatusTable> push_status = nullptr;
};

// The dev-light lanes of one supervisor run. Locks are taken in this order
// only: `built_lanes`, then the lane registry; the supervisor's running map,
// then the lane registry (a stop).
class DevLightLanes final : public module_supervisor::SupervisorHooks {
 public:
  explicit DevLightLanes(DevLightLanesDeps deps);
  ~DevLightLanes() override;

  // The dev-light watch module serves one lane per project.
  bool serves_many_projects(std::string_view module_id) const override;
  // Each dev-light assignment's root is held by the trusted way, making
  // nothing (rules::hold_workspace_way). One whose way is refused is refused
  // alone, with the walk's text as its detail and in a warning ("dev-light
  // lane refused alone: {text}"); of the others, two that hold the same tree
  // (one root at or below the other, judged by the identities of the folders
  // held and of every folder above them) are both refused with
  // "workspaceRoot overlaps another dev-light lane (equal or nested) —
  // refusing both". Each refusal is its project's push status too
  // ("[<project>] REJECTED: <text>"), until its lane is built again; so is
  // an assignment without a usable root ("dev-light module has no
  // module_config.workspaceRoot — cannot build the OverlayPusher"), though
  // its module is not refused. A refusal for the way is logged once, and
  // again only when its reason changes. No root
  // is resolved by name. The ways refused are
  // watched from then on (way_watch.h), those of the last pass alone, so
  // that the pass after the developer puts one right comes at once; each
  // way is watched before it is walked, so none put right meanwhile is
  // missed.
  std::map<ModuleKey, std::string> refused_assignments(const std::vector<records::DesiredModule>& desired) override;
  // A started dev-light watch with the doorbell: its lane, built and entered
  // in the lane registry for the project, catches up in the background.
  boost::asio::awaitable<void> module_started(const records::DesiredModule& module) override;
  // A stopping dev-light watch module's lane leaves the registry.
  boost::asio::awaitable<void> module_stopping(const ModuleKey& key) override;
  // The doorbell kind is taken: accepted only from the dev-light watch
  // module that is granted it, and rings its project's lane (never a device
  // event). Other kinds are not taken.
  boost::asio::awaitable<module_supervisor::ProposalTaken> event_proposal(
      const records::DesiredModule& module, std::string_view kind,
      const module_protocol::ModuleEventProposal& proposal, log::LineBudget& log) override;

  const std::shared_ptr<LaneFactory> lane_factory;
  const std::shared_ptr<SharedLaneRegistry> lane_registry;
  BuiltLaneTable built_lanes;
  // Shared with the startup reconcile tasks.
  const std::shared_ptr<LaneTable> lanes;
  runtime::Sleeper& sleeper;
  runtime::BlockingPool& blocking;
  const boost::asio::any_io_executor tasks;
  const ReconcilePush reconcile_push;
  const base::PathLimits path_limits;
  const std::shared_ptr<runtime::WakeSignal> supervisor_wake;
  const std::shared_ptr<DevLightPushStatusTable> push_status;
  // Null without supervisor_wake.
  const std::shared_ptr<WayWatch> way_watch;

 private:
  // The refusals of the last pass for their way, by the SHA-256 of their
  // text (which quotes a root as long as the gateway made it): only a new
  // one or a changed one is logged again. Used by the reconcile pass alone.
  std::map<ModuleKey, std::string> logged_refusals_;
};

// The lane of one dev-light assignment: built through the lane factory the
// first time, the same object afterwards while the configuration is
// unchanged, registered for the project each time it is returned. Null when
// there is no lane factory, the assignment has no workspace root
// (logged), the factory builds nothing (it logs why), or the configuration
// differs from the one the lane was built with (logged; the project's lane
// is unregistered). Callers call it only for dev-light watch assignments.
boost::asio::awaitable<std::shared_ptr<OverlayPusher>> build_dev_light_lane(DevLightLanes& lanes,
                                                                           const records::DesiredModule& module);

// The startup/resume reconcile of dev-light lanes. Once a started dev-light
// watch module has its lane, the lane owes a push of the work that survived
// a restart. One task per module key does that; a lane built by a later
// start while the task still runs waits in the key's slot and the running
// task takes it over, so two such tasks never run for one key.

// What the task runs for each lane it is handed (in the agent:
// startup_reconcile with the lanes' reconcile push).
using SurvivingWorkPush = std::function<boost::asio::awaitable<void>(std::shared_ptr<OverlayPusher>)>;

// Hands `lane` to the slot of `key`. True when no startup reconcile runs for
// the key: the slot is now marked running and the caller must start one with
// the lane. False when one runs: the lane waits for it in the slot,
// replacing any lane that waited there.
boost::asio::awaitable<bool> offer_lane(LaneTable& lanes, const ModuleKey& key,
                                        std::shared_ptr<OverlayPusher> lane);

// The startup/resume reconcile task of `key`: runs `push` for `lane`, then
// for each lane left waiting in the slot meanwhile, and ends by marking the
// slot idle once none waits.
boost::asio::awaitable<void> startup_reconcile_task(ModuleKey key, std::shared_ptr<OverlayPusher> lane,
                                                    std::shared_ptr<LaneTable> lanes, SurvivingWorkPush push);

}  // namespace vesk::dev_light::lane
