#pragma once
// A wake-up signal that stores at most one pending wake-up: notify() wakes
// the task waiting on it, or, when none waits, leaves one wake-up behind for
// the next wait, which then completes at once. Notifications that come
// while a wake-up is already pending change nothing, so a burst of changes
// during one run of a loop causes one more run, not one per change.
//
// Meant for one waiting task (a background loop); with several waiters each
// notification wakes the one that has waited longest. A cancelled wait
// takes no wake-up away.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

#include "base/runtime/sync.h"

namespace vesk::runtime {

namespace detail {

class WakeCore final : public WaitCore {
 public:
  void wait(Parked parked);
  void notify();
  bool take();
  bool pending();

 private:
  bool pending_ = false;
};

}  // namespace detail

class WakeSignal {
 public:
  WakeSignal() : core_(std::make_shared<detail::WakeCore>()) {}
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Wakes the waiter, or stores one wake-up when nobody waits.
  void notify() { core_->notify(); }
  // Whether a wake-up is stored (nobody took it yet).
  bool pending() const { return core_->pending(); }
  // Takes the stored wake-up without waiting; whether there was one. For a
  // loop that is about to look at the state itself, so a wake-up about a
  // change it is going to see anyway does not cost it another run.
  bool take() { return core_->take(); }

  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_](auto handler) { core->wait(detail::park(std::move(handler))); }, token);
  }
  // Completes at once when a wake-up is stored (taking it), else at the
  // next notify(). Cancellation throws operation_aborted.
  boost::asio::awaitable<void> wait() { co_await async_wait(boost::asio::use_awaitable); }

 private:
  std::shared_ptr<detail::WakeCore> core_;
};

// Waits until `signal` is notified, taking the wake-up. A cancelled wait
// ends quietly and takes nothing, as until_set's on an event does: the side
// of a race (first_of) that waits for a wake-up is cancelled each time the
// other side ends first.
boost::asio::awaitable<void> until_set(WakeSignal& signal);

}  // namespace vesk::runtime
