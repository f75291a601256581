#pragma once
// One value shared between tasks behind the asynchronous reader-writer lock.
// Readers take a copy, writers replace the value whole or change it in
// place; the lock is held only inside these calls (for the copy, the
// assignment or the caller's function), so no holder can keep it across a
// network call, a file write or any other wait. Holders share the cell
// through a std::shared_ptr<Shared<T>>.
//
// The functions handed to read() and update() run under the lock: they may
// neither block nor suspend, and copy out what they need. GCC 12 mishandles
// temporaries inside a co_await expression (a lambda, or the copy of an
// argument that has a destructor), so name them, or make the awaitable
// first, before awaiting:
//
//   auto bind = [id = std::move(id)](GatewaySession& s) { s.operator_session_id = id; };
//   co_await session->update(std::move(bind));
//   auto replacing = policy->replace(std::move(loaded));
//   co_await std::move(replacing);

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "base/runtime/sync.h"

namespace vesk::runtime {

template <typename T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T initial) : value_(std::move(initial)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // A copy of the whole value, taken under the read lock.
  boost::asio::awaitable<T> snapshot() const {
    auto guard = co_await lock_.read();
    T copy = value_;
    guard.unlock();
    co_return copy;
  }

  // A copy without waiting; nothing when a writer holds the lock or anyone is
  // queued for it. For callers that must not wait (the client runtime's
  // construction checks).
  std::optional<T> try_snapshot() const {
    LockGuard guard = lock_.try_read();
    if (!guard.owns_lock()) return std::nullopt;
    return value_;
  }

  // Puts `value` in place of the old one under the write lock. The old value
  // is destroyed after the lock is released.
  boost::asio::awaitable<void> replace(T value) {
    auto guard = co_await lock_.write();
    std::swap(value_, value);
    guard.unlock();
  }

  // Runs `read_part` on the value under the read lock and returns its result
  // (a copy of the part the caller needs).
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&, const T&>> read(F read_part) const {
    auto guard = co_await lock_.read();
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const T&>>) {
      read_part(std::as_const(value_));
    } else {
      co_return read_part(std::as_const(value_));
    }
  }

  // Runs `change` on the value under the write lock and returns its result.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&, T&>> update(F change) {
    auto guard = co_await lock_.write();
    if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
      change(value_);
    } else {
      co_return change(value_);
    }
  }

 private:
  mutable AsyncRwLock lock_;
  T value_{};
};

}  // namespace vesk::runtime
