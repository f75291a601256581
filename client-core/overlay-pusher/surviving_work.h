#pragma once
// The push that a dev-light lane owes after the agent restarted: work
// written to the workspace while no agent watched it. The module
// supervisor's startup/resume reconcile runs it once for each lane it is
// handed (see module-supervisor/lanes.h).

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "client-core/overlay-pusher/overlay_pusher.h"

namespace vesk::overlay_pusher {

// Pushes the work on `lane` that survived a restart, with the retries the
// push path gives it. The push path (sandbox, overlays, uploads) is not
// part of this build yet: this returns at once and pushes nothing, and
// reports no success it did not have.
boost::asio::awaitable<void> push_surviving_work(std::shared_ptr<OverlayPusher> lane);

}  // namespace vesk::overlay_pusher
