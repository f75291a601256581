#include "base/runtime/sync.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <optional>

namespace vesk::runtime::detail {

// Lives in the caller's cancellation slot; holds the state weakly so a slot
// that outlives the primitive never touches freed memory. A late emit finds
// no waiter with the id and does nothing.
struct WaitCore::CancelFn {
  std::weak_ptr<WaitCore> core;
  std::uint64_t id;
  void operator()(boost::asio::cancellation_type type) const {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto c = core.lock()) c->cancel(id);
  }
};

std::uint64_t WaitCore::track_cancellation(Parked& parked) {
  const std::uint64_t id = next_id_++;
  auto slot = parked.handler.get_cancellation_slot();
  if (slot.is_connected()) slot.template emplace<CancelFn>(CancelFn{weak_from_this(), id});
  return id;
}

void WaitCore::cancel(std::uint64_t id) {
  std::optional<Parked> parked;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) return;
    parked.emplace(std::move(it->parked));
    waiters_.erase(it);
  }
  complete(std::move(*parked), boost::asio::error::operation_aborted);
  on_cancelled();
}

// The waiter has left the table under the mutex, so a cancellation that
// comes from now on finds no id to cancel. Its slot is cleared on the
// waiter's own executor, where its cancellations are emitted (one strand per
// connection, per race of first_of), before the handler runs: nothing of
// this primitive is left in it for the handler's next operation to replace
// while an emit is still on its way. Clearing it from the thread that sets
// the event would itself race that emit.
void WaitCore::complete(Parked parked, boost::system::error_code ec) {
  auto executor = std::move(parked.executor);
  boost::asio::post(executor, [handler = std::move(parked.handler), ec]() mutable {
    auto slot = handler.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec);
  });
}

void LockCore::acquire(Parked parked, bool exclusive) {
  std::unique_lock lock(mu_);
  const bool free_now = waiters_.empty() && (exclusive ? (!writer_ && readers_ == 0) : !writer_);
  if (free_now) {
    if (exclusive) {
      writer_ = true;
    } else {
      ++readers_;
    }
    lock.unlock();
    complete(std::move(parked), {});
    return;
  }
  const std::uint64_t id = track_cancellation(parked);
  waiters_.push_back({id, std::move(parked), exclusive, {}});
}

bool LockCore::try_acquire(bool exclusive) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || writer_ || (exclusive && readers_ > 0)) return false;
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

void LockCore::grant_locked(std::list<Waiter>& ready) {
  while (!waiters_.empty()) {
    Waiter& front = waiters_.front();
    if (front.exclusive) {
      if (writer_ || readers_ > 0) return;
      writer_ = true;
    } else {
      if (writer_) return;
      ++readers_;
    }
    ready.splice(ready.end(), waiters_, waiters_.begin());
    if (writer_) return;
  }
}

void LockCore::release(bool exclusive) {
  std::list<Waiter> ready;
  {
    std::lock_guard lock(mu_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    grant_locked(ready);
  }
  for (auto& w : ready) complete(std::move(w.parked), {});
}

// A cancelled writer at the head may have held back readers behind it.
void LockCore::on_cancelled() {
  std::list<Waiter> ready;
  {
    std::lock_guard lock(mu_);
    grant_locked(ready);
  }
  for (auto& w : ready) complete(std::move(w.parked), {});
}

void EventCore::wait(Parked parked) {
  std::unique_lock lock(mu_);
  if (set_) {
    lock.unlock();
    complete(std::move(parked), {});
    return;
  }
  const std::uint64_t id = track_cancellation(parked);
  waiters_.push_back({id, std::move(parked), false, {}});
}

void EventCore::set() {
  std::list<Waiter> woken;
  {
    std::lock_guard lock(mu_);
    set_ = true;
    woken.swap(waiters_);
  }
  for (auto& w : woken) complete(std::move(w.parked), {});
}

bool EventCore::is_set() {
  std::lock_guard lock(mu_);
  return set_;
}

}  // namespace vesk::runtime::detail
