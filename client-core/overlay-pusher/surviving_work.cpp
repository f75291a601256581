#include "client-core/overlay-pusher/surviving_work.h"

#include <utility>

namespace vesk::overlay_pusher {

boost::asio::awaitable<void> push_surviving_work(std::shared_ptr<OverlayPusher> lane) {
  // Nothing to push through yet; the lane is only kept alive until here.
  std::shared_ptr<OverlayPusher> held = std::move(lane);
  co_return;
}

}  // namespace vesk::overlay_pusher
