/*
 * Each call waits for its lock, then runs the callback to completion; the guard releases when the
 * coroutine ends.
 */
#include "client-core/transport/live_module_set.h"

namespace vesk::transport {

boost::asio::awaitable<void> SharedLiveModuleSet::read(std::function<void(const LiveModuleSet&)> visit) {
  auto guard = co_await lock_.read();
  visit(state_);
}

boost::asio::awaitable<void> SharedLiveModuleSet::update(std::function<void(LiveModuleSet&)> change) {
  auto guard = co_await lock_.write();
  change(state_);
}

}  // namespace vesk::transport
