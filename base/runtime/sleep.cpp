/*
 * Suspends a coroutine until a duration has passed, on real steady timers or on a test clock. The
 * fake side parks each handler with its deadline in a shared core; advancing the clock takes the
 * due ones out and posts them to their own executors. A quiet sleep receives the cancellation
 * error as a plain result, and the race of a sleep against a stop is built on that, so the losing
 * sleep ends without an exception.
 */
#include "base/runtime/sleep.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/runtime/unless_stopped.h"

namespace vesk::runtime {
namespace {

class RealSleeper final : public Sleeper {
 public:
  const Clock& clock() const override { return system_clock(); }
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  boost::asio::awaitable<void> sleep_quietly_for(std::chrono::steady_clock::duration duration) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    // as_tuple hands the error code back as a value, so a cancelled wait resumes here normally
    // instead of throwing.
    auto [ignored] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ignored;
  }
};

}  // namespace

boost::asio::awaitable<void> Sleeper::sleep_quietly_for(std::chrono::steady_clock::duration duration) {
  try {
    auto sleeping = sleep_for(duration);
    co_await std::move(sleeping);
  } catch (const boost::system::system_error& e) {
    // Only a cancellation is swallowed; any other error goes on to the caller.
    if (e.code() != boost::asio::error::operation_aborted) throw;
  }
}

Sleeper& real_sleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

class FakeSleeper::Core final : public detail::WaitCore {
 public:
  void sleep_until(detail::Parked parked, std::chrono::steady_clock::time_point deadline, bool due) {
    std::unique_lock lock(mu_);
    // A due sleep still goes through complete(), which posts the handler, so the coroutine yields
    // once and needs no advance to wake.
    if (due) {
      lock.unlock();
      complete(std::move(parked), {});
      return;
    }
    // Registered and queued under one hold of mu_: a cancellation that fires in between waits for
    // the mutex and then finds its id in the list.
    const std::uint64_t id = track_cancellation(parked);
    waiters_.push_back({id, std::move(parked), false, deadline});
  }

  void wake_until(std::chrono::steady_clock::time_point now) {
    std::list<Waiter> due;
    {
      std::lock_guard lock(mu_);
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        // Taken before the splice, which moves the node into `due`; stepping on from `it`
        // afterwards would walk that list instead.
        auto next = std::next(it);
        if (it->deadline <= now) due.splice(due.end(), waiters_, it);
        it = next;
      }
    }
    // The list is in arrival order, so deadlines 15, 12, 15 become 12, 15, 15. The sort is stable
    // and relinks nodes, which matters because a Parked cannot be assigned.
    due.sort([](const Waiter& a, const Waiter& b) { return a.deadline < b.deadline; });
    for (auto& w : due) complete(std::move(w.parked), {});
  }

  std::size_t count() {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }
};

FakeSleeper::FakeSleeper(FakeClock& clock) : clock_(clock), core_(std::make_shared<Core>()) {}
FakeSleeper::~FakeSleeper() = default;

namespace {
// Not inside the coroutine: GCC 12 destroys a lambda temporary inside a
// co_await expression twice.
template <typename Core, typename Token>
auto async_sleep_until(std::shared_ptr<Core> core, std::chrono::steady_clock::time_point deadline, bool due,
                       Token token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [core = std::move(core), deadline, due](auto handler) {
        core->sleep_until(detail::park(std::move(handler)), deadline, due);
      },
      token);
}
}  // namespace

boost::asio::awaitable<void> FakeSleeper::sleep_for(std::chrono::steady_clock::duration duration) {
  const auto deadline = clock_.steady_now() + duration;
  const bool due = duration <= std::chrono::steady_clock::duration::zero();
  co_await async_sleep_until(core_, deadline, due, boost::asio::use_awaitable);
}

boost::asio::awaitable<void> FakeSleeper::sleep_quietly_for(std::chrono::steady_clock::duration duration) {
  const auto deadline = clock_.steady_now() + duration;
  const bool due = duration <= std::chrono::steady_clock::duration::zero();
  auto [ignored] = co_await async_sleep_until(core_, deadline, due, boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ignored;
}

void FakeSleeper::advance(std::chrono::steady_clock::duration duration) {
  // The clock moves first, because waking compares deadlines with the new time: a 5 s sleep begun
  // at 10 s is due at 15 s, stays parked after an advance of 3 s and wakes after 2 s more.
  clock_.advance(duration);
  core_->wake_until(clock_.steady_now());
}

std::size_t FakeSleeper::sleeping() const { return core_->count(); }

boost::asio::awaitable<void> until_set(AsyncEvent& event) {
  auto [ignored] = co_await event.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ignored;
}

boost::asio::awaitable<void> until_passed(Sleeper& sleeper, std::chrono::steady_clock::duration duration) {
  auto sleeping = sleeper.sleep_quietly_for(duration);
  co_await std::move(sleeping);
}

boost::asio::awaitable<bool> sleep_or_stop(Sleeper& sleeper, std::chrono::steady_clock::duration duration,
                                           StopRequest& stop) {
  StopCut cut(&stop);
  auto sleeping = cut.run(until_passed(sleeper, duration));
  const bool ended = co_await std::move(sleeping);
  // A caller cancelled ends the quiet wait too, which is no time passed: a
  // loop paused so must not run another pass.
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  co_return ended && state.cancelled() == boost::asio::cancellation_type::none;
}

}  // namespace vesk::runtime
