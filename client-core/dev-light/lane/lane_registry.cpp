#include "client-core/dev-light/lane/lane_registry.h"

namespace vesk::dev_light::lane {

using Lane = std::shared_ptr<OverlayPusher>;

boost::asio::awaitable<void> register_lane(SharedLaneRegistry& registry, std::string project_id, Lane lane) {
  // The replaced lane leaves the lock in the return value and is released
  // here, after the write lock: its last holder's release may run a push
  // lane's destructor, which has no business under the registry's lock.
  auto store = [&project_id, &lane](DevLightLaneRegistry& lanes) {
    Lane& slot = lanes[project_id];
    std::swap(slot, lane);
    return std::move(lane);
  };
  auto storing = registry.update(std::move(store));
  Lane replaced = co_await std::move(storing);
}

boost::asio::awaitable<void> unregister_lane(SharedLaneRegistry& registry, std::string project_id) {
  auto remove = [&project_id](DevLightLaneRegistry& lanes) {
    Lane removed;
    if (auto it = lanes.find(project_id); it != lanes.end()) {
      removed = std::move(it->second);
      lanes.erase(it);
    }
    return removed;
  };
  auto removing = registry.update(std::move(remove));
  Lane removed = co_await std::move(removing);
}

boost::asio::awaitable<Lane> lookup_lane(const SharedLaneRegistry& registry, std::string project_id) {
  auto find = [&project_id](const DevLightLaneRegistry& lanes) {
    const auto it = lanes.find(project_id);
    return it == lanes.end() ? Lane{} : it->second;
  };
  auto finding = registry.read(std::move(find));
  co_return co_await std::move(finding);
}

}  // namespace vesk::dev_light::lane
