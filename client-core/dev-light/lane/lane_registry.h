#pragma once
// The dev-light lane registry (project id -> the armed lane of that
// project), written by the dev-light lanes the supervisor's hooks arm and
// read by the align handler's pre-align checkpoint. At most one lane per
// project. The daemon creates the one cell and hands it to both.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

#include "base/runtime/shared.h"
#include "client-core/dev-light/lane/overlay_pusher.h"

namespace vesk::dev_light::lane {

// Project id -> the armed dev-light lane of that project.
using DevLightLaneRegistry = std::map<std::string, std::shared_ptr<OverlayPusher>>;
using SharedLaneRegistry = runtime::Shared<DevLightLaneRegistry>;

// Stores `lane` under `project_id`, replacing the lane stored there before;
// the registry's hold on the replaced lane ends after the lock is released.
boost::asio::awaitable<void> register_lane(SharedLaneRegistry& registry, std::string project_id,
                                           std::shared_ptr<OverlayPusher> lane);

// Removes the project's lane, if it has one; a project without a lane is no
// error.
boost::asio::awaitable<void> unregister_lane(SharedLaneRegistry& registry, std::string project_id);

// The lane registered under exactly `project_id` (byte for byte: no case
// folding, no trimming), or null. The registry's read lock is held only for
// the look-up; the caller pushes the lane after it is released, and the
// returned reference keeps the lane alive even if it is unregistered
// meanwhile.
boost::asio::awaitable<std::shared_ptr<OverlayPusher>> lookup_lane(
    const SharedLaneRegistry& registry, std::string project_id);

}  // namespace vesk::dev_light::lane
