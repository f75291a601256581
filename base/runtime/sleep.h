#pragma once
// Waiting for time to pass, with time as a dependency: production code sleeps
// on a Sleeper; tests hand in a FakeSleeper and move its clock instead of
// waiting. Every sleep can be cancelled, and `sleep_or_stop` ends early when
// the stop event is set.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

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

  // Moves the clock and wakes every sleep whose deadline has come, earliest first.
  void advance(std::chrono::steady_clock::duration duration);
  // Sleeps currently waiting; lets a test wait until a loop has gone to sleep.
  std::size_t sleeping() const;

 private:
  class Core;
  FakeClock& clock_;
  std::shared_ptr<Core> core_;
};

namespace detail {

// Whether `executor` runs what is handed to it one piece at a time.
bool is_strand(const boost::asio::any_io_executor& executor);

// Forwards a cancellation of the awaiting side onto the strand that runs the
// race, by a post holding the signal: the emitter may be on any thread, and
// the race may have ended (and its slot been cleared) before the post runs.
struct StrandCancel {
  std::shared_ptr<boost::asio::cancellation_signal> signal;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  void operator()(boost::asio::cancellation_type type) const {
    boost::asio::post(strand, [signal = signal, type] { signal->emit(type); });
  }
};

template <typename R>
struct RaceResult {
  std::optional<R> value;
};

template <typename R>
boost::asio::awaitable<void> race_into(boost::asio::awaitable<R> race, std::shared_ptr<RaceResult<R>> out) {
  out->value.emplace(co_await std::move(race));
}

// Runs `race` as a task of its own on `strand` and completes the awaiting
// side on its own executor with the race's end (an exception travels).
inline auto async_race_on(boost::asio::strand<boost::asio::any_io_executor> strand, boost::asio::awaitable<void> race) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [](auto handler, boost::asio::strand<boost::asio::any_io_executor> strand,
         boost::asio::awaitable<void> race) {
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        auto outer = boost::asio::get_associated_cancellation_slot(handler);
        if (outer.is_connected()) outer.template emplace<StrandCancel>(StrandCancel{signal, strand});
        auto ended = [handler = std::move(handler), signal](std::exception_ptr error) mutable {
          // On the strand, one at a time with every forwarded cancellation:
          // one that comes later finds nothing to reach.
          signal->slot().clear();
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::dispatch(executor, [handler = std::move(handler), error]() mutable {
            std::move(handler)(error);
          });
        };
        boost::asio::co_spawn(strand, std::move(race),
                              boost::asio::bind_cancellation_slot(signal->slot(), std::move(ended)));
      },
      boost::asio::use_awaitable, std::move(strand), std::move(race));
}

// What `a || b` gives: the winner's value, variants of variants flattened.
template <typename A, typename B>
using RaceOf = typename decltype(boost::asio::experimental::awaitable_operators::operator||(
    std::declval<boost::asio::awaitable<A>>(), std::declval<boost::asio::awaitable<B>>()))::value_type;

}  // namespace detail

// The result of the awaitable that finished first; the other is cancelled
// and awaited before this returns. A void awaitable shows as std::monostate.
//
// Both run on one strand, whatever executor the caller has: the branch that
// finishes first cancels the other from its own thread, and Asio's
// cancellation slots are not thread-safe, so a branch completing on another
// thread at the same moment (an event set elsewhere, a socket closed by its
// peer) would race the cancellation into freed memory. A caller already on
// a strand keeps it; any other gets a strand of its own for the race.
template <typename A, typename B>
boost::asio::awaitable<detail::RaceOf<A, B>> first_of(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  using R = detail::RaceOf<A, B>;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto race = std::move(a) || std::move(b);
  if (detail::is_strand(executor)) co_return co_await std::move(race);
  auto result = std::make_shared<detail::RaceResult<R>>();
  auto running = detail::race_into(std::move(race), result);
  auto hop = detail::async_race_on(boost::asio::make_strand(executor), std::move(running));
  co_await std::move(hop);
  co_return std::move(*result->value);
}

// Sleeps for `duration` unless `stop` is (or becomes) set. True when the
// whole duration passed, false when stopped or cancelled.
boost::asio::awaitable<bool> sleep_or_stop(Sleeper& sleeper, std::chrono::steady_clock::duration duration,
                                           AsyncEvent& stop);

}  // namespace vesk::runtime
