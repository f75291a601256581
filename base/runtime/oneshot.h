#pragma once
// A one-shot channel: one value, handed once from a sending side to a
// receiving side that may wait for it.
// - send() hands the value over; it fails (false, the value is dropped) when
//   the receiving side is gone or closed, which the sender can also ask
//   beforehand with is_closed().
// - receive() waits for the value; it gives nothing when the sending side was
//   dropped without sending. A cancelled receive (operation_aborted) leaves a
//   value that comes later for the next receive.
// Both sides are move-only; dropping one closes the channel for the other.
//
//   auto [tx, rx] = make_oneshot<Outcome>();
//   tx.send(outcome);                     // from anywhere
//   std::optional<Outcome> o = co_await rx.receive();

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime/sync.h"

namespace vesk::runtime {

namespace detail {

template <typename T>
class OneshotState final : public WaitCore {
 public:
  bool put(T& value) {
    std::list<Waiter> woken;
    {
      std::lock_guard lock(mu_);
      if (receiver_closed_ || sender_done_) return false;
      value_.emplace(std::move(value));
      sender_done_ = true;
      woken.swap(waiters_);
    }
    for (auto& w : woken) complete(std::move(w.parked), {});
    return true;
  }

  // Takes the value into `out` when there is one, completes at once when the
  // sender is done (sent or gone), else parks until it is.
  void take_or_park(std::optional<T>& out, bool& done, Parked parked) {
    std::unique_lock lock(mu_);
    if (sender_done_) {
      done = true;
      if (value_) {
        out.emplace(std::move(*value_));
        value_.reset();
      }
      lock.unlock();
      complete(std::move(parked), {});
      return;
    }
    done = false;
    const std::uint64_t id = track_cancellation(parked);
    waiters_.push_back({id, std::move(parked), false, {}});
  }

  void drop_sender() {
    std::list<Waiter> woken;
    {
      std::lock_guard lock(mu_);
      sender_done_ = true;
      woken.swap(waiters_);
    }
    for (auto& w : woken) complete(std::move(w.parked), {});
  }

  void close_receiver() {
    std::optional<T> dropped;
    std::lock_guard lock(mu_);
    receiver_closed_ = true;
    dropped.swap(value_);
  }

  bool receiver_closed() {
    std::lock_guard lock(mu_);
    return receiver_closed_;
  }

 private:
  std::optional<T> value_;
  bool sender_done_ = false;  // the value was sent, or the sender is gone
  bool receiver_closed_ = false;
};

// Not inside the coroutine: GCC 12 destroys a lambda temporary inside a
// co_await expression twice.
template <typename T>
auto async_take(std::shared_ptr<OneshotState<T>> state, std::optional<T>& out, bool& done) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [state = std::move(state), &out, &done](auto handler) {
        state->take_or_park(out, done, park(std::move(handler)));
      },
      boost::asio::use_awaitable);
}

}  // namespace detail

template <typename T>
class OneshotSender {
  using State = detail::OneshotState<T>;

 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  ~OneshotSender() {
    if (state_) state_->drop_sender();
  }

  // Hands `value` to the receiving side. False when it is gone or closed, or
  // when this sender has sent already; the value is then dropped.
  bool send(T value) {
    if (!state_) return false;
    const bool sent = state_->put(value);
    state_.reset();  // a sender sends once
    return sent;
  }
  // True when a send would fail.
  bool is_closed() const { return !state_ || state_->receiver_closed(); }

 private:
  std::shared_ptr<State> state_;
};

template <typename T>
class OneshotReceiver {
  using State = detail::OneshotState<T>;

 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { close(); }

  // The value once it is sent; empty when the sender went without sending,
  // or when the value was received before.
  boost::asio::awaitable<std::optional<T>> receive() {
    std::optional<T> out;
    if (!state_) co_return out;
    bool done = false;
    while (!done) co_await detail::async_take(state_, out, done);
    co_return out;
  }

  // Refuses the value from now on (a value already sent is dropped).
  void close() {
    if (state_) state_->close_receiver();
  }

 private:
  std::shared_ptr<State> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vesk::runtime
