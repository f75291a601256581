#include "client-core/dev-light/lane/lanes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <set>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "base/runtime/wake.h"
#include "client-core/dev-light/rules/held_root.h"
#include "client-core/dev-light/rules/protected_roots.h"
#include "client-core/dev-light/lane/push_task.h"
#include "client-core/dev-light/lane/validation_profile.h"
#include "client-core/module-supervisor/fingerprint.h"
#include "client-core/module-supervisor/session.h"
#include "client-core/outbox/delivery.h"

namespace vesk::dev_light::lane {
namespace {

// The lanes' lines go where every other line of a dev-light lane goes,
// though they ride on the supervisor.
constexpr std::string_view kLanesLog = "vesk_drovane_client_core::overlay_pusher";

constexpr std::string_view kNoRootDetail =
    "dev-light module has no module_config.workspaceRoot \u2014 cannot build the OverlayPusher";

constexpr std::string_view kOverlapDetail =
    "workspaceRoot overlaps another dev-light lane (equal or nested) \xE2\x80\x94 refusing both";

using Lane = std::shared_ptr<OverlayPusher>;
using module_supervisor::compact_json_bytes;
using module_supervisor::ProposalTaken;

// Awaitables are made first and then awaited: GCC 12 mishandles temporaries
// (argument copies included) inside a co_await expression.

const json::Value* validation_profile_of(const records::DesiredModule& module) {
  return watch::validation_profile_as_sent(module);
}

// What a built lane is compared with: module, project, root as written and
// the profile's digest, NUL-separated.
std::string lane_fingerprint(const records::DesiredModule& module, std::string_view root) {
  const json::Value* profile = validation_profile_of(module);
  const std::string profile_key = profile != nullptr ? sha256_hex(compact_json_bytes(*profile)) : "no-profile";
  std::string fingerprint = module.module_id;
  fingerprint += '\0';
  fingerprint += module.project_id;
  fingerprint += '\0';
  fingerprint += root;
  fingerprint += '\0';
  fingerprint += profile_key;
  return fingerprint;
}

}  // namespace

std::optional<std::string> dev_light_workspace_root(const records::DesiredModule& module) {
  // The last of repeated members counts, as in any map look-up.
  const watch::TextAsSent root = watch::workspace_root_as_sent(module).member;
  if (root.form != watch::TextAsSent::Form::Text || root.text.empty()) return std::nullopt;
  return std::string(root.text);
}

std::vector<DevLightLaneRoot> dev_light_watch_config(const std::vector<records::DesiredModule>& desired) {
  std::vector<DevLightLaneRoot> lanes;
  for (const auto& module : desired) {
    if (!watch::is_watch_assignment(module)) continue;
    const auto root = dev_light_workspace_root(module);
    if (!root) continue;
    lanes.push_back({module.module_id, module.project_id, *root});
  }
  return lanes;
}

boost::asio::awaitable<Lane> build_dev_light_lane(DevLightLanes& supervisor, const records::DesiredModule& module) {
  if (!supervisor.lane_factory) co_return nullptr;
  const auto root = dev_light_workspace_root(module);
  if (!root) {
    log::warn(kLanesLog, kNoRootDetail, {{"module", module.module_id}});
    co_return nullptr;
  }
  const std::string fingerprint = lane_fingerprint(module, *root);
  const ModuleKey key = ModuleKey::of(module);
  const std::string project = module.project_id;
  SharedLaneRegistry& registry = *supervisor.lane_registry;

  {
    auto read = co_await supervisor.built_lanes.lock.read();
    if (auto it = supervisor.built_lanes.lanes.find(key); it != supervisor.built_lanes.lanes.end()) {
      if (it->second.lane_fingerprint == fingerprint) {
        Lane lane = it->second.lane;
        if (supervisor.push_status) supervisor.push_status->lift_refusal(project);
        auto registering = register_lane(registry, project, lane);
        co_await std::move(registering);
        co_return lane;
      }
      const std::string_view changed =
          "dev-light assignment/profile changed vs the built lane \u2014 refusing to push the stale lane "
          "(core restart required to rebind)";
      log::warn(kLanesLog, changed, {{"module", module.module_id}, {"project", project}, {"root", *root}});
      if (supervisor.push_status) supervisor.push_status->refuse(project, changed);
      auto unregistering = unregister_lane(registry, project);
      co_await std::move(unregistering);
      co_return nullptr;
    }
  }

  std::optional<ValidationProfile> profile;
  if (const json::Value* wire = validation_profile_of(module)) {
    profile = parse_validation_profile(*wire);
  }
  // No lock is held while the factory runs, so two callers may build at
  // once; the check below keeps the first lane stored and drops the other.
  Lane built = supervisor.lane_factory->build(*root, project, std::move(profile));
  if (!built) co_return nullptr;

  Lane kept;
  bool inserted = false;
  {
    auto write = co_await supervisor.built_lanes.lock.write();
    auto [it, fresh] = supervisor.built_lanes.lanes.try_emplace(key, BuiltLane{fingerprint, built});
    if (fresh) {
      kept = built;
      inserted = true;
    } else if (it->second.lane_fingerprint == fingerprint) {
      kept = it->second.lane;
    } else {
      co_return nullptr;
    }
  }
  if (supervisor.push_status) supervisor.push_status->lift_refusal(project);
  auto registering = register_lane(registry, project, kept);
  co_await std::move(registering);
  if (inserted) {
    log::info(kLanesLog, "OverlayPusher built from the module-set config (dev-light lane armed)",
              {{"module", module.module_id}, {"project", project}, {"root", *root}});
  }
  co_return kept;
}

boost::asio::awaitable<bool> offer_lane(LaneTable& lanes, const ModuleKey& key, Lane lane) {
  auto locking = lanes.lock.lock();
  auto guard = co_await std::move(locking);
  LaneSlot& slot = lanes.slots[key];
  if (slot.reconcile_running) {
    slot.pending_lane = std::move(lane);
    co_return false;
  }
  slot.reconcile_running = true;
  co_return true;
}

boost::asio::awaitable<void> startup_reconcile_task(ModuleKey key, Lane lane, std::shared_ptr<LaneTable> lanes,
                                                    SurvivingWorkPush push) {
  while (lane) {
    auto pushing = push(std::move(lane));
    co_await std::move(pushing);
    auto locking = lanes->lock.lock();
    auto guard = co_await std::move(locking);
    LaneSlot& slot = lanes->slots[key];
    lane = std::move(slot.pending_lane);
    slot.pending_lane = nullptr;
    if (!lane) slot.reconcile_running = false;
  }
}

namespace {

// A lane's root as its walk holds it: the root, or the deepest folder that
// exists with the names below it, and the identities from there up to "/".
struct HeldLane {
  ModuleKey key;
  platform::fs::HeldRoot way;
  std::vector<rules::FolderIdentity> chain;
};

bool starts_with(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// Whether two lanes hold the same tree, one root at or below the other,
// judged by the folders held. A root not made yet lies where its deepest
// existing folder is, below it by its missing names; nothing that exists
// can lie inside it.
bool lanes_overlap(const HeldLane& a, const HeldLane& b) {
  const std::optional<rules::Nesting> nesting =
      rules::nesting_by_identity(a.way.deepest(), a.chain, b.way.deepest(), b.chain);
  const bool a_made = a.way.missing.empty();
  const bool b_made = b.way.missing.empty();
  if (a_made && b_made) return nesting.has_value();
  if (b_made) return nesting == rules::Nesting::Same || nesting == rules::Nesting::Inside;
  if (a_made) return nesting == rules::Nesting::Same || nesting == rules::Nesting::Holds;
  return nesting == rules::Nesting::Same &&
         (starts_with(a.way.missing, b.way.missing) || starts_with(b.way.missing, a.way.missing));
}

// Holds a lane's root by the trusted way, making nothing; why not, when the
// way is refused (a step someone else could re-point, a link of the
// developer's, ...) or its folders cannot be told.
Result<HeldLane> hold_lane(const DevLightLaneRoot& lane) {
  VESK_ASSIGN_OR_RETURN(platform::fs::HeldRoot way, rules::hold_workspace_way(lane.root));
  Result<std::vector<rules::FolderIdentity>> chain = rules::identity_chain_of(way.deepest());
  if (!chain) {
    return Error(rules::HeldRootErrc::Untrusted,
                 "workspace root " + lane.root + " refused: folder " + way.deepest_path().string() +
                     " cannot be examined: " + chain.error().message());
  }
  return HeldLane{ModuleKey{lane.module_id, lane.project_id}, std::move(way), std::move(*chain)};
}

bool grants_doorbell(const records::DesiredModule& module) {
  const auto& granted = module.event_kinds;
  return std::find(granted.begin(), granted.end(), kDoorbellEventKind) != granted.end();
}

// What the startup/resume reconcile task runs for each lane: the lane's own
// reconcile with the lanes' push entry, or nothing while there is none.
SurvivingWorkPush surviving_work_push(const DevLightLanes& sup) {
  if (!sup.reconcile_push) {
    return [](std::shared_ptr<OverlayPusher>) -> boost::asio::awaitable<void> { co_return; };
  }
  // Not a coroutine itself: the reconcile's frame owns its own copies.
  return [push = sup.reconcile_push, &sleeper = sup.sleeper](std::shared_ptr<OverlayPusher> lane) {
    return startup_reconcile(std::move(lane), push, sleeper);
  };
}

}  // namespace

DevLightLanes::DevLightLanes(DevLightLanesDeps deps)
    : lane_factory(std::move(deps.lane_factory)),
      lane_registry(std::move(deps.lane_registry)),
      lanes(std::make_shared<LaneTable>()),
      sleeper(deps.sleeper),
      blocking(deps.blocking),
      tasks(std::move(deps.tasks)),
      reconcile_push(std::move(deps.reconcile_push)),
      path_limits(deps.path_limits),
      supervisor_wake(std::move(deps.supervisor_wake)),
      push_status(std::move(deps.push_status)),
      way_watch(supervisor_wake ? WayWatch::make(tasks, supervisor_wake, sleeper) : nullptr) {}

DevLightLanes::~DevLightLanes() {
  if (way_watch) way_watch->watch({});
}

bool DevLightLanes::serves_many_projects(std::string_view module_id) const {
  return module_id == kDevLightWatchModuleId;
}

// The roots are held here, on the reconcile task: a few short calls per
// dev-light assignment, where a trip to the blocking pool would cost two
// thread wake-ups every pass, lanes or not. A lane's fate hangs on the
// folders it holds alone: a root its walk refuses (a developer's link to
// "/" among them) stops that lane and no other.
std::map<ModuleKey, std::string> DevLightLanes::refused_assignments(
    const std::vector<records::DesiredModule>& desired) {
  std::map<ModuleKey, std::string> refused;
  std::vector<HeldLane> held;
  const std::vector<DevLightLaneRoot> configured = dev_light_watch_config(desired);
  // Every way is watched before it is walked: a way put right after its
  // walk has its event waiting when the refused ways are watched below.
  std::vector<std::filesystem::path> refused_ways;
  if (way_watch) {
    for (const DevLightLaneRoot& lane : configured) refused_ways.emplace_back(lane.root);
    way_watch->prepare(refused_ways);
    refused_ways.clear();
  }
  // A refusal is logged when it is new or its reason changed, not at every
  // pass: the gateway decides how many lanes there are.
  std::map<ModuleKey, std::string> refused_alone;
  for (const DevLightLaneRoot& lane : configured) {
    Result<HeldLane> holding = hold_lane(lane);
    if (!holding) {
      const ModuleKey key{lane.module_id, lane.project_id};
      const std::string& why = holding.error().message();
      std::string why_digest = sha256_hex(why);
      if (const auto was = logged_refusals_.find(key); was == logged_refusals_.end() || was->second != why_digest) {
        log::warn(kLanesLog, "dev-light lane refused alone: " + why,
                  {{"module", lane.module_id}, {"project", lane.project_id}});
      }
      refused_alone.insert_or_assign(key, std::move(why_digest));
      refused.insert_or_assign(key, why);
      refused_ways.emplace_back(lane.root);
      continue;
    }
    held.push_back(std::move(*holding));
  }
  logged_refusals_ = std::move(refused_alone);
  if (way_watch) way_watch->watch(refused_ways);
  for (std::size_t i = 0; i < held.size(); ++i) {
    for (std::size_t j = i + 1; j < held.size(); ++j) {
      if (!lanes_overlap(held[i], held[j])) continue;
      refused.insert_or_assign(held[i].key, std::string(kOverlapDetail));
      refused.insert_or_assign(held[j].key, std::string(kOverlapDetail));
    }
  }
  if (push_status) {
    std::set<std::string> assigned;
    for (const records::DesiredModule& module : desired) {
      if (watch::is_watch_assignment(module)) assigned.insert(module.project_id);
    }
    push_status->keep_refusals_of(assigned);
    for (const auto& [key, why] : refused) push_status->refuse(key.project_id, why);
    // An assignment no lane can be built for shows why all the same; its
    // module runs, and its doorbells are dropped.
    for (const records::DesiredModule& module : desired) {
      if (watch::is_watch_assignment(module) && !dev_light_workspace_root(module)) {
        push_status->refuse(module.project_id, kNoRootDetail);
      }
    }
  }
  return refused;
}

boost::asio::awaitable<void> DevLightLanes::module_started(const records::DesiredModule& m) {
  if (m.module_id != kDevLightWatchModuleId || !grants_doorbell(m)) co_return;
  const ModuleKey key = ModuleKey::of(m);
  auto building = build_dev_light_lane(*this, m);
  Lane lane = co_await std::move(building);
  if (!lane) co_return;
  auto offering = offer_lane(*lanes, key, lane);
  if (!co_await std::move(offering)) co_return;  // the running reconcile takes it over
  log::info(kLanesLog, "dev-light lane started \u2192 startup/resume reconcile (push work surviving a restart)",
            {{"module", m.module_id}, {"project", m.project_id}});
  // Not awaited: the pass goes on while the lane catches up.
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto reconciling = startup_reconcile_task(key, std::move(lane), lanes, surviving_work_push(*this));
  boost::asio::co_spawn(executor, std::move(reconciling),
                        module_supervisor::log_task_failure("dev-light startup reconcile of " + key.text()));
}

boost::asio::awaitable<void> DevLightLanes::module_stopping(const ModuleKey& key) {
  if (key.module_id != kDevLightWatchModuleId) co_return;
  auto unregistering = unregister_lane(*lane_registry, key.project_id);
  co_await std::move(unregistering);
}

boost::asio::awaitable<ProposalTaken> DevLightLanes::event_proposal(const records::DesiredModule& module,
                                                                   std::string_view kind,
                                                                   const module_protocol::ModuleEventProposal& proposal,
                                                                   log::LineBudget& log) {
  if (kind != kDoorbellEventKind) co_return ProposalTaken::NotTaken;
  const std::string& id = module.module_id;
  const std::string shown_kind(kind);
  if (id != kDevLightWatchModuleId || !grants_doorbell(module)) {
    log::warn(kLanesLog,
              "devlight doorbell REJECTED: not the dev-light lane (module id and/or event-kind grant)",
              {{"module", id}, {"kind", shown_kind}}, log);
    co_return ProposalTaken::Refused;
  }
  auto building = build_dev_light_lane(*this, module);
  const Lane lane = co_await std::move(building);
  if (!lane) {
    log::warn(kLanesLog, "devlight doorbell admitted but no OverlayPusher wired \u2014 DROPPED (inert)",
              {{"module", id}, {"kind", shown_kind}, {"idem", outbox::shown_key(proposal.idempotency_key)}}, log);
    co_return ProposalTaken::Admitted;
  }
  // A ring moves the lane's doorbell generation on by one and starts a
  // push task; that task pushes after the lane's quiet time only if no
  // later ring has moved the generation again meanwhile, so a burst of
  // rings yields one push.
  ring_and_push(lane, PushEnv{blocking, sleeper, kMaxBaseBlobBytes, path_limits}, tasks);
  // A watch module rings as often as it likes: these lines are its share of the log.
  log::info(kLanesLog, "devlight doorbell admitted \u2192 OverlayPusher triggered (debounced)",
            {{"module", id}, {"kind", shown_kind}, {"idem", outbox::shown_key(proposal.idempotency_key)}}, log);
  co_return ProposalTaken::Admitted;
}

}  // namespace vesk::dev_light::lane
