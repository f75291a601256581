#pragma once
// A bounded first-in first-out queue between coroutines: many senders, one
// receiving side. A sender waits while the queue is full; a receiver waits
// while it is empty. Either side can close it:
// - the sending side, by close() or by dropping the last sender: what is
//   queued is still received, then receive() reports the end;
// - the receiving side, by close() or by being dropped: every send from then
//   on fails at once (senders waiting for room included). A dropped receiver
//   also drops what was still queued.
// Every wait can be cancelled (it then throws operation_aborted, as the
// other primitives of sync.h do); a cancelled send has queued nothing.
//
//   auto [tx, rx] = make_bounded_queue<Message>(8);
//   co_await tx.send(m);                        // false: the receiver is gone
//   while (auto m = co_await rx.receive()) ...  // empty: closed and drained

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime/sync.h"

namespace vesk::runtime {

enum class TrySend { Sent, Full, Closed };

namespace detail {

// The queue's shared state. Waiters with `exclusive` set are senders waiting
// for room, the others receivers waiting for an item. A woken waiter is only
// told to look again; what it finds decides. Every waiter of the kind is
// woken, not just one: a woken coroutine can be cancelled before it looks
// again, and the room or item it was woken for must not be lost with it.
template <typename T>
class QueueState final : public WaitCore {
 public:
  enum class Step { Done, Closed, Woken };

  explicit QueueState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Queues `value`, or parks `parked` until there may be room. A sender that
  // was woken for room may take it; a new one queues behind parked senders.
  void push_or_park(T& value, bool woken, Step& step, Parked parked) {
    std::unique_lock lock(mu_);
    if (receiver_closed_ || senders_closed_) {
      step = Step::Closed;
    } else if (items_.size() < capacity_ && (woken || !has_waiting(true))) {
      items_.push_back(std::move(value));
      step = Step::Done;
      std::list<Waiter> ready;
      take_all(false, ready);
      lock.unlock();
      for (auto& w : ready) complete(std::move(w.parked), {});
    } else {
      step = Step::Woken;
      const std::uint64_t id = track_cancellation(parked);
      waiters_.push_back({id, std::move(parked), true, {}});
      return;
    }
    if (lock.owns_lock()) lock.unlock();
    complete(std::move(parked), {});
  }

  TrySend try_push(T& value) {
    std::unique_lock lock(mu_);
    if (receiver_closed_ || senders_closed_) return TrySend::Closed;
    if (items_.size() >= capacity_ || has_waiting(true)) return TrySend::Full;
    items_.push_back(std::move(value));
    std::list<Waiter> ready;
    take_all(false, ready);
    lock.unlock();
    for (auto& w : ready) complete(std::move(w.parked), {});
    return TrySend::Sent;
  }

  // Takes the oldest item into `out`, reports the end (step Closed), or
  // parks `parked` until an item or the end may have come.
  void pop_or_park(std::optional<T>& out, Step& step, Parked parked) {
    std::unique_lock lock(mu_);
    if (!items_.empty()) {
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      step = Step::Done;
      std::list<Waiter> ready;
      take_all(true, ready);
      lock.unlock();
      for (auto& w : ready) complete(std::move(w.parked), {});
    } else if (senders_closed_ || receiver_closed_) {
      step = Step::Closed;
      lock.unlock();
    } else {
      step = Step::Woken;
      const std::uint64_t id = track_cancellation(parked);
      waiters_.push_back({id, std::move(parked), false, {}});
      return;
    }
    complete(std::move(parked), {});
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::unique_lock lock(mu_);
    if (--senders_ == 0) close_senders_locked(lock);
  }
  void close_senders() {
    std::unique_lock lock(mu_);
    close_senders_locked(lock);
  }
  // `drop_items`: the receiver is gone, nobody will take them.
  void close_receiver(bool drop_items) {
    std::deque<T> dropped;
    std::list<Waiter> woken;
    {
      std::lock_guard lock(mu_);
      receiver_closed_ = true;
      if (drop_items) dropped.swap(items_);
      woken.swap(waiters_);
    }
    for (auto& w : woken) complete(std::move(w.parked), {});
  }

  bool receiver_closed() {
    std::lock_guard lock(mu_);
    return receiver_closed_;
  }
  bool senders_closed() {
    std::lock_guard lock(mu_);
    return senders_closed_;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  bool has_waiting(bool senders) const {
    for (const auto& w : waiters_) {
      if (w.exclusive == senders) return true;
    }
    return false;
  }
  void take_all(bool senders, std::list<Waiter>& out) {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      auto next = std::next(it);
      if (it->exclusive == senders) out.splice(out.end(), waiters_, it);
      it = next;
    }
  }
  void close_senders_locked(std::unique_lock<std::mutex>& lock) {
    senders_closed_ = true;
    std::list<Waiter> woken;
    woken.swap(waiters_);
    lock.unlock();
    for (auto& w : woken) complete(std::move(w.parked), {});
  }

  const std::size_t capacity_;
  std::deque<T> items_;
  std::size_t senders_ = 0;
  bool senders_closed_ = false;
  bool receiver_closed_ = false;
};

// Not inside the coroutines: GCC 12 destroys a lambda temporary inside a
// co_await expression twice.
template <typename T>
auto async_push(std::shared_ptr<QueueState<T>> state, T& value, bool woken,
                typename QueueState<T>::Step& step) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [state = std::move(state), &value, woken, &step](auto handler) {
        state->push_or_park(value, woken, step, park(std::move(handler)));
      },
      boost::asio::use_awaitable);
}

template <typename T>
auto async_pop(std::shared_ptr<QueueState<T>> state, std::optional<T>& out, typename QueueState<T>::Step& step) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [state = std::move(state), &out, &step](auto handler) { state->pop_or_park(out, step, park(std::move(handler))); },
      boost::asio::use_awaitable);
}

}  // namespace detail

// A sending side; copies are further senders of the same queue.
template <typename T>
class QueueSender {
  using State = detail::QueueState<T>;

 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<State> state) : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() {
    if (state_) state_->drop_sender();
  }

  // Queues `value`, waiting while the queue is full. False when the queue is
  // closed (by the receiving side, or by a sender's close()); the value is
  // then dropped.
  boost::asio::awaitable<bool> send(T value) {
    if (!state_) co_return false;
    using Step = typename State::Step;
    Step step = Step::Woken;
    for (bool woken = false;; woken = true) {
      co_await detail::async_push(state_, value, woken, step);
      if (step != Step::Woken) co_return step == Step::Done;
    }
  }

  // Queues `value` only when that needs no wait. On Full or Closed `value`
  // is left as it was.
  TrySend try_send(T& value) {
    if (!state_) return TrySend::Closed;
    return state_->try_push(value);
  }

  // Closes the queue for every sender; the receiver still gets what is queued.
  void close() {
    if (state_) state_->close_senders();
  }
  // True once sends fail: the receiving side is gone or closed, or a sender
  // closed the queue.
  bool is_closed() const { return !state_ || state_->receiver_closed() || state_->senders_closed(); }

 private:
  std::shared_ptr<State> state_;
};

// The one receiving side. Dropping it closes the queue and drops what is in it.
template <typename T>
class QueueReceiver {
  using State = detail::QueueState<T>;

 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() {
    if (state_) state_->close_receiver(true);
  }

  // The oldest queued value, waiting while the queue is empty; empty once
  // the queue is closed and everything queued before has been received.
  boost::asio::awaitable<std::optional<T>> receive() {
    std::optional<T> out;
    if (!state_) co_return out;
    using Step = typename State::Step;
    Step step = Step::Woken;
    while (true) {
      co_await detail::async_pop(state_, out, step);
      if (step != Step::Woken) co_return out;
    }
  }

  // Refuses every send from now on; what is queued can still be received.
  void close() {
    if (state_) state_->close_receiver(false);
  }
  std::size_t size() const { return state_ ? state_->size() : 0; }

 private:
  std::shared_ptr<State> state_;
};

// A queue holding at most `capacity` values (at least 1).
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace vesk::runtime
