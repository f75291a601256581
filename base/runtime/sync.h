#pragma once
// Asynchronous locks and events for coroutines on the runtime. Waiting never
// blocks a thread, every wait can be cancelled (a cancelled wait completes
// with operation_aborted, which use_awaitable turns into an exception), and
// a lock handed to a waiter stays held until its guard is dropped. Never hold
// a guard across a network call or a file write.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace vesk::runtime {

namespace detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// A type-erased handler with the executor it must be completed on.
// Boost 1.81's any_completion_handler move assignment recurses until the
// stack overflows, so a parked handler is only ever move-constructed:
// assignment is deleted, and waiters live in node containers that never
// assign their elements.
struct Parked {
  WaitHandler handler;
  boost::asio::any_io_executor executor;

  Parked(WaitHandler h, boost::asio::any_io_executor ex) : handler(std::move(h)), executor(std::move(ex)) {}
  Parked(Parked&&) = default;
  Parked& operator=(Parked&&) = delete;
};

template <typename Handler>
Parked park(Handler&& handler) {
  boost::asio::any_io_executor executor =
      boost::asio::get_associated_executor(handler, boost::asio::system_executor());
  return Parked{WaitHandler(std::forward<Handler>(handler)), std::move(executor)};
}

// Shared state of a primitive. Parked handlers are completed on their own
// executor, never inline and never under the state's mutex.
class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  virtual ~WaitCore() = default;

 protected:
  struct Waiter {
    std::uint64_t id;
    Parked parked;
    bool exclusive = false;                          // locks: a writer
    std::chrono::steady_clock::time_point deadline;  // fake sleeps: when to wake
  };

  // Registers cancellation for the handler and returns its id. Call with mu_ held.
  std::uint64_t track_cancellation(Parked& parked);
  // Removes a parked waiter by id; called by the cancellation slot.
  void cancel(std::uint64_t id);
  static void complete(Parked parked, boost::system::error_code ec);
  // Runs after a cancelled waiter left the queue, without mu_ held.
  virtual void on_cancelled() {}

  std::mutex mu_;
  std::list<Waiter> waiters_;
  std::uint64_t next_id_ = 1;

 private:
  struct CancelFn;
};

class LockCore final : public WaitCore {
 public:
  void acquire(Parked parked, bool exclusive);
  bool try_acquire(bool exclusive);
  void release(bool exclusive);

 private:
  void on_cancelled() override;
  void grant_locked(std::list<Waiter>& ready);
  int readers_ = 0;
  bool writer_ = false;
};

class EventCore final : public WaitCore {
 public:
  void wait(Parked parked);
  void set();
  bool is_set();

 private:
  bool set_ = false;
};

}  // namespace detail

// Releases the lock it holds when dropped.
class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(std::shared_ptr<detail::LockCore> core, bool exclusive) : core_(std::move(core)), exclusive_(exclusive) {}
  LockGuard(LockGuard&& other) noexcept = default;
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      core_ = std::move(other.core_);
      exclusive_ = other.exclusive_;
    }
    return *this;
  }
  ~LockGuard() { unlock(); }
  bool owns_lock() const { return core_ != nullptr; }
  void unlock() {
    if (core_) std::exchange(core_, nullptr)->release(exclusive_);
  }

 private:
  std::shared_ptr<detail::LockCore> core_;
  bool exclusive_ = true;
};

// First come, first served: a waiter queued earlier is served earlier.
class AsyncMutex {
 public:
  AsyncMutex() : core_(std::make_shared<detail::LockCore>()) {}

  template <typename Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_](auto handler) { core->acquire(detail::park(std::move(handler)), true); }, token);
  }
  boost::asio::awaitable<LockGuard> lock() {
    co_await async_lock(boost::asio::use_awaitable);
    co_return LockGuard(core_, true);
  }
  LockGuard try_lock() { return core_->try_acquire(true) ? LockGuard(core_, true) : LockGuard(); }

 private:
  std::shared_ptr<detail::LockCore> core_;
};

// Many readers or one writer, in arrival order: a queued writer holds back
// readers that come after it, so writers are not starved.
class AsyncRwLock {
  // Kept out of the coroutines below: GCC 12 destroys a lambda temporary
  // inside a co_await expression twice.
  template <typename Token>
  auto async_acquire(bool exclusive, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_, exclusive](auto handler) { core->acquire(detail::park(std::move(handler)), exclusive); }, token);
  }

 public:
  AsyncRwLock() : core_(std::make_shared<detail::LockCore>()) {}

  boost::asio::awaitable<LockGuard> read() {
    co_await async_acquire(false, boost::asio::use_awaitable);
    co_return LockGuard(core_, false);
  }
  boost::asio::awaitable<LockGuard> write() {
    co_await async_acquire(true, boost::asio::use_awaitable);
    co_return LockGuard(core_, true);
  }
  // Without waiting: an empty guard when a writer holds the lock or anyone
  // is queued for it (a reader too, so arrival order still holds).
  LockGuard try_read() { return core_->try_acquire(false) ? LockGuard(core_, false) : LockGuard(); }
  LockGuard try_write() { return core_->try_acquire(true) ? LockGuard(core_, true) : LockGuard(); }

 private:
  std::shared_ptr<detail::LockCore> core_;
};

// A one-way latch: once set it stays set and every wait completes at once:
// something that happened (a child ended, a write done). Never a stop: a
// stop is a StopRequest (base/runtime/stop_request.h), which nothing waits
// on but its cut.
class AsyncEvent {
 public:
  AsyncEvent() : core_(std::make_shared<detail::EventCore>()) {}
  void set() { core_->set(); }
  bool is_set() const { return core_->is_set(); }

  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_](auto handler) { core->wait(detail::park(std::move(handler))); }, token);
  }
  boost::asio::awaitable<void> wait() { co_await async_wait(boost::asio::use_awaitable); }

 private:
  std::shared_ptr<detail::EventCore> core_;
};

}  // namespace vesk::runtime
