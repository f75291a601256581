#include "client-core/module-supervisor/lanes.h"

#include <climits>
#include <cstdlib>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "base/text/ascii.h"
#include "client-core/dev-light/lane/lane_registry.h"
#include "client-core/module-supervisor/fingerprint.h"
#include "client-core/module-supervisor/supervisor.h"
#include "client-core/dev-light/lane/validation_profile.h"

namespace vesk::module_supervisor {
namespace {

constexpr std::string_view kSupervisorLog = "client_core::module_supervisor";

using Lane = std::shared_ptr<dev_light::lane::OverlayPusher>;

// Awaitables are made first and then awaited: GCC 12 mishandles temporaries
// (argument copies included) inside a co_await expression.

const json::Value* validation_profile_of(const records::DesiredModule& module) {
  const json::Object* config = module.module_config.if_object();
  return config != nullptr ? config->find("validationProfile") : nullptr;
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
  const json::Object* config = module.module_config.if_object();
  if (config == nullptr) return std::nullopt;
  const json::Value* root = config->find("workspaceRoot");
  if (root == nullptr || !root->is_string() || root->as_string().empty()) return std::nullopt;
  return root->as_string();
}

std::string normalise_workspace_root(std::string_view root) {
  std::string text(root);
  char resolved[PATH_MAX];
  if (::realpath(text.c_str(), resolved) != nullptr) text = resolved;
  std::string_view rest = text;
  while (rest.starts_with("\\\\?\\")) rest.remove_prefix(4);
  std::string out(rest);
  for (char& c : out) {
    if (c == '\\') c = '/';
    c = text::ascii_lower(c);
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::vector<DevLightLaneRoot> dev_light_watch_config(const std::vector<records::DesiredModule>& desired) {
  std::vector<DevLightLaneRoot> lanes;
  for (const auto& module : desired) {
    if (module.module_id != kDevLightWatchModuleId) continue;
    const auto root = dev_light_workspace_root(module);
    if (!root) continue;
    lanes.push_back({module.module_id, module.project_id, normalise_workspace_root(*root)});
  }
  return lanes;
}

boost::asio::awaitable<Lane> build_dev_light_lane(ModuleSupervisor& supervisor, const records::DesiredModule& module) {
  if (!supervisor.lane_factory) co_return nullptr;
  const auto root = dev_light_workspace_root(module);
  if (!root) {
    log::warn(kSupervisorLog,
              "dev-light module has no module_config.workspaceRoot \u2014 cannot build the OverlayPusher",
              {{"module", module.module_id}});
    co_return nullptr;
  }
  const std::string fingerprint = lane_fingerprint(module, *root);
  const ModuleKey key = ModuleKey::of(module);
  const std::string project = module.project_id;
  session::SharedLaneRegistry& registry = *supervisor.lane_registry;

  {
    auto read = co_await supervisor.built_lanes.lock.read();
    if (auto it = supervisor.built_lanes.lanes.find(key); it != supervisor.built_lanes.lanes.end()) {
      if (it->second.lane_fingerprint == fingerprint) {
        Lane lane = it->second.lane;
        auto registering = dev_light::lane::register_lane(registry, project, lane);
        co_await std::move(registering);
        co_return lane;
      }
      log::warn(kSupervisorLog,
                "dev-light assignment/profile changed vs the built lane \u2014 refusing to push the stale lane "
                "(core restart required to rebind)",
                {{"module", module.module_id}, {"project", project}, {"root", *root}});
      auto unregistering = dev_light::lane::unregister_lane(registry, project);
      co_await std::move(unregistering);
      co_return nullptr;
    }
  }

  std::optional<dev_light::lane::ValidationProfile> profile;
  if (const json::Value* wire = validation_profile_of(module)) {
    profile = dev_light::lane::parse_validation_profile(*wire);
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
  auto registering = dev_light::lane::register_lane(registry, project, kept);
  co_await std::move(registering);
  if (inserted) {
    log::info(kSupervisorLog, "OverlayPusher built from the module-set config (dev-light lane armed)",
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

boost::asio::awaitable<void> startup_reconcile(ModuleKey key, Lane lane, std::shared_ptr<LaneTable> lanes,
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

}  // namespace vesk::module_supervisor
