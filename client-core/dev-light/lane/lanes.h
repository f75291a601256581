#pragma once
// Dev-light lanes: the dev-light watch module ("vesk.dev_light_watch") is
// assigned to a project with a module configuration naming the developer's
// workspace folder ("workspaceRoot") and, optionally, a governed validation
// profile ("validationProfile"). The agent pushes that folder through one
// OverlayPusher lane per module assignment, built once per run through the
// supervisor's lane factory and entered in the lane registry under the
// project.
//
// A lane keeps the configuration it was built with for the whole run: when
// the assignment's root or profile later differs, the lane is withdrawn from
// the registry and none is handed out until the agent restarts (or the
// configuration returns to the one the lane was built with).

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client-core/dev-light/lane/overlay_pusher.h"
#include "client-core/records/desired_module.h"

namespace vesk::module_supervisor {

class ModuleSupervisor;
struct LaneTable;
struct ModuleKey;

inline constexpr std::string_view kDevLightWatchModuleId = "vesk.dev_light_watch";
// The event kind with which the dev-light watch module reports a change.
inline constexpr std::string_view kDoorbellEventKind = "vesk:devlight.change.observed";

// One dev-light assignment's workspace root, normalised for comparison.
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

// `root` in the form the reconcile pass compares roots in: resolved through
// the file system when it exists (links followed), as written otherwise;
// any leading "\\?\" removed, "\" turned into "/", trailing "/" removed,
// A-Z lower-cased. Blocks on one file-system call.
std::string normalise_workspace_root(std::string_view root);

// The dev-light assignments of the desired set (module id exactly
// "vesk.dev_light_watch", with a workspace root), in desired-set order, each
// with its normalised root. Others are passed over silently.
std::vector<DevLightLaneRoot> dev_light_watch_config(const std::vector<records::DesiredModule>& desired);

// The lane of one dev-light assignment: built through the lane factory the
// first time, the same object afterwards while the configuration is
// unchanged, registered for the project each time it is returned. Null when
// the supervisor has no lane factory, the assignment has no workspace root
// (logged), the factory builds nothing (it logs why), or the configuration
// differs from the one the lane was built with (logged; the project's lane
// is unregistered). Callers call it only for dev-light watch assignments.
boost::asio::awaitable<std::shared_ptr<dev_light::lane::OverlayPusher>> build_dev_light_lane(
    ModuleSupervisor& supervisor, const records::DesiredModule& module);

// The startup/resume reconcile of dev-light lanes. Once a started dev-light
// watch module has its lane, the lane owes a push of the work that survived
// a restart. One task per module key does that; a lane built by a later
// start while the task still runs waits in the key's slot and the running
// task takes it over, so two such tasks never run for one key.

// What the task runs for each lane it is handed (in the agent:
// dev_light::lane::startup_reconcile with the supervisor's reconcile push).
using SurvivingWorkPush = std::function<boost::asio::awaitable<void>(std::shared_ptr<dev_light::lane::OverlayPusher>)>;

// Hands `lane` to the slot of `key`. True when no startup reconcile runs for
// the key: the slot is now marked running and the caller must start one with
// the lane. False when one runs: the lane waits for it in the slot,
// replacing any lane that waited there.
boost::asio::awaitable<bool> offer_lane(LaneTable& lanes, const ModuleKey& key,
                                        std::shared_ptr<dev_light::lane::OverlayPusher> lane);

// The startup/resume reconcile task of `key`: runs `push` for `lane`, then
// for each lane left waiting in the slot meanwhile, and ends by marking the
// slot idle once none waits.
boost::asio::awaitable<void> startup_reconcile(ModuleKey key, std::shared_ptr<dev_light::lane::OverlayPusher> lane,
                                               std::shared_ptr<LaneTable> lanes, SurvivingWorkPush push);

}  // namespace vesk::module_supervisor
