/*
 * Keeps one flag and a list of parked waits under one lock: a notification goes to the oldest wait
 * or, with none parked, sets the flag, which the next wait or take clears.
 */
#include "base/runtime/wake.h"

#include <boost/asio/as_tuple.hpp>

#include <utility>

namespace vesk::runtime::detail {

void WakeCore::wait(Parked parked) {
  std::unique_lock lock(mu_);
  if (pending_) {
    pending_ = false;
    lock.unlock();
    complete(std::move(parked), {});
    return;
  }
  const std::uint64_t id = track_cancellation(parked);
  waiters_.push_back({id, std::move(parked), false, {}});
}

void WakeCore::notify() {
  std::list<Waiter> woken;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      pending_ = true;
      return;
    }
    // The waiter's node leaves the list under the lock, so a second notification finds the next
    // waiter, and the completion is called after the lock is released.
    woken.splice(woken.end(), waiters_, waiters_.begin());
  }
  complete(std::move(woken.front().parked), {});
}

bool WakeCore::take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

bool WakeCore::pending() {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace vesk::runtime::detail

namespace vesk::runtime {

boost::asio::awaitable<void> until_set(WakeSignal& signal) {
  auto [ignored] = co_await signal.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ignored;
}

}  // namespace vesk::runtime
