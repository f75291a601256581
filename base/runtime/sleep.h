#pragma once
// Waiting for time to pass, with time as a dependency: production code sleeps
// on a Sleeper; tests hand in a FakeSleeper and move its clock instead of
// waiting. Every sleep can be cancelled, and `sleep_or_stop` ends early when
// its stop is requested.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "base/runtime/stop_request.h"
#include "base/runtime/sync.h"
#include "base/time/clock.h"

namespace vesk::runtime {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual const Clock& clock() const = 0;
  // Completes after `duration` on the caller's executor; a zero or negative
  // duration still yields once. Cancellation throws operation_aborted.
  virtual boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) = 0;
  // As sleep_for, but a cancelled sleep ends quietly; through until_passed.
  // The real and fake sleepers wait so; one that only wraps sleep_for
  // catches the cancellation, which still unwinds.
  virtual boost::asio::awaitable<void> sleep_quietly_for(std::chrono::steady_clock::duration duration);
};

// Real time: steady timers on the caller's executor.
Sleeper& real_sleeper();

// Sleeps that end only when the test advances the clock.
class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock);
  ~FakeSleeper() override;

  const Clock& clock() const override { return clock_; }
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) override;
  boost::asio::awaitable<void> sleep_quietly_for(std::chrono::steady_clock::duration duration) override;

  // Moves the clock and wakes every sleep whose deadline has come, earliest first.
  void advance(std::chrono::steady_clock::duration duration);
  // Sleeps currently waiting; lets a test wait until a loop has gone to sleep.
  std::size_t sleeping() const;

 private:
  class Core;
  FakeClock& clock_;
  std::shared_ptr<Core> core_;
};

// The result of the awaitable that finished first; the other is cancelled
// and awaited before this returns. A void awaitable shows as std::monostate.
//
// Both branches must complete on one thread of control: the branch that
// finishes first cancels the other from its own thread, and Asio's
// cancellation slots are not thread-safe, so on an executor run by several
// threads a branch completing elsewhere at the same moment (an event set by
// another task, a socket closed by its peer) races that cancellation into
// freed memory. A task on the runtime's workers runs on a strand of its own
// (the waits of this runtime complete on their waiter's executor, so an
// event set from any thread reaches the strand); the session's tasks run on
// the one thread of block_on.
template <typename A, typename B>
auto first_of(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  return std::move(a) || std::move(b);
}

// Waits until `event` is set. A cancelled wait ends quietly instead of
// throwing operation_aborted: the side of a race (first_of) that watches
// for a stop is cancelled each time the other side wins, and an exception
// there (unwound through every loaded library) would cost each tick of an
// idle loop and each call cut by a stop.
boost::asio::awaitable<void> until_set(AsyncEvent& event);

// Waits `duration` on `sleeper`. A cancelled wait ends quietly, as
// until_set's does: the deadline side of a race (first_of) is cancelled
// each time the other side ends first (a child that exits, a message sent
// or answered, a wake-up), and its operation_aborted would be unwound at
// each such end. Whether the deadline passed is the race's index, not this.
boost::asio::awaitable<void> until_passed(Sleeper& sleeper, std::chrono::steady_clock::duration duration);

// Sleeps for `duration` unless `stop` is (or becomes) requested: the stop's
// cut (StopCut) over until_passed. True when the whole duration passed;
// false when stopped, when the stop came as the time passed (a loop paused
// so runs no pass after its stop), or when the caller was cancelled.
boost::asio::awaitable<bool> sleep_or_stop(Sleeper& sleeper, std::chrono::steady_clock::duration duration,
                                           StopRequest& stop);

}  // namespace vesk::runtime
