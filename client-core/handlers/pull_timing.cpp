/*
 * Guards one optional timing with an asynchronous mutex.
 */
#include "client-core/handlers/pull_timing.h"

namespace vesk::handlers {

boost::asio::awaitable<void> PullTimingSlot::store(PullTiming timing) {
  runtime::LockGuard guard = co_await mutex_.lock();
  timing_ = timing;
}

boost::asio::awaitable<std::optional<PullTiming>> PullTimingSlot::load() {
  runtime::LockGuard guard = co_await mutex_.lock();
  std::optional<PullTiming> copy = timing_;
  // The copy is complete, so the lock need not last until the coroutine ends.
  guard.unlock();
  co_return copy;
}

}  // namespace vesk::handlers
