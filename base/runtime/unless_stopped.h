#pragma once
// The one race of a call against a stop (StopRequest): a gateway call the
// agent makes for itself waits on a peer, and the stop waits on nothing a
// peer holds; a loop's pause ends on its stop (sleep_or_stop is built on
// this). No call is raced against a stop by hand (first_of with a wait on
// it): the stop's wait is the cut's alone.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "base/runtime/stop_request.h"

namespace vesk::runtime {

namespace detail {

// co_spawn hands a default-made value with a call's exception, which a
// call's own result type need not have.
template <typename T>
boost::asio::awaitable<std::optional<T>> carried(boost::asio::awaitable<T> call) {
  co_return co_await std::move(call);
}

}  // namespace detail

// Cuts the calls of one thread of control when `stop` is requested. The
// stop is watched once, from the first call until the cut is dropped, and
// the call in flight then is cancelled through one signal bound to each
// call in turn. Racing each call against a wait on the stop of its own cost
// every call a second coroutine, a parked wait and its cancellation, and so
// a pass through the scheduler: on the session's loop that was every pull.
//
// The calls, and the cut's end, run on one thread of control (the
// session's, or a strand): Asio's cancellation signals are not thread-safe.
// A cut carries one call at a time: each call in turn is bound to its one
// signal, so two calls in flight at once each need a cut of their own.
// The stop may be requested from any thread; its wake-up reaches the
// executor of the first call.
class StopCut {
 public:
  // A null `stop` never cuts.
  explicit StopCut(StopRequest* stop) : stop_(stop) {}
  ~StopCut();
  StopCut(const StopCut&) = delete;
  StopCut& operator=(const StopCut&) = delete;

  // `call`'s result, or nothing when the stop is (or becomes) requested
  // first: the call is then cancelled, or never started. A call that ended
  // as the stop came (the stop requested before the caller saw the end) is
  // counted as cut, whichever of the two wake-ups ran first: what it
  // answered is dropped, as a call still waiting would be. A call cut by
  // the stop may throw (a cancelled wait); that is the stop's too, never the
  // caller's.
  template <typename T>
  boost::asio::awaitable<std::optional<T>> run(boost::asio::awaitable<T> call) {
    if (stop_ == nullptr) co_return co_await std::move(call);
    if (cut()) co_return std::nullopt;
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    watch(executor);
    // The call's slot is the cut's, so the caller's own cancellation (a race
    // it lost, the end of what awaits it) is handed on from the caller's
    // slot: the cut adds the stop to what cuts a call, and takes nothing
    // away. The slot is cleared when the call ends.
    const boost::asio::cancellation_state caller = co_await boost::asio::this_coro::cancellation_state;
    if (boost::asio::cancellation_slot from_caller = caller.slot(); from_caller.is_connected()) {
      from_caller.assign([watch = watch_](boost::asio::cancellation_type type) { watch->cut.emit(type); });
    }
    auto carrying = detail::carried(std::move(call));
    auto spawned = boost::asio::co_spawn(
        executor, std::move(carrying),
        boost::asio::bind_cancellation_slot(watch_->cut.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    std::tuple<std::exception_ptr, std::optional<T>> ended = co_await std::move(spawned);
    // What the call put into the slot goes with it: a later stop emits into
    // an empty slot, never into a call that has ended.
    watch_->cut.slot().clear();
    if (cut()) co_return std::nullopt;
    if (std::get<0>(ended)) std::rethrow_exception(std::get<0>(ended));
    co_return std::move(std::get<1>(ended));
  }

  // A call without a result: true when it ended, false when the stop cut
  // it (or came first). A cancelled wait that ends quietly (until_passed)
  // is cut so without an exception. A wait the caller's own cancellation
  // ended quietly ended all the same: true (sleep_or_stop tells it apart).
  boost::asio::awaitable<bool> run(boost::asio::awaitable<void> call);

 private:
  struct Watch {
    boost::asio::cancellation_signal cut;
    boost::asio::cancellation_signal unwatch;
    bool fired = false;
  };

  bool cut() const { return (watch_ && watch_->fired) || stop_->requested(); }
  // Parks one wait on the stop, on `executor`, unless one is parked already.
  void watch(const boost::asio::any_io_executor& executor);

  StopRequest* stop_;
  std::shared_ptr<Watch> watch_;
};

// A single call cut by `stop` (see StopCut); a caller with a call after call
// to cut keeps a StopCut of its own, which watches the stop once for all.
template <typename T>
boost::asio::awaitable<std::optional<T>> unless_stopped(StopRequest* stop, boost::asio::awaitable<T> call) {
  StopCut cut(stop);
  auto running = cut.run(std::move(call));
  co_return co_await std::move(running);
}

// As above, for a call without a result: true when it ended, false when the
// stop cut it (or came first).
boost::asio::awaitable<bool> unless_stopped(StopRequest* stop, boost::asio::awaitable<void> call);

// Waits until `stop` is requested (at once when it was): the cut of a wait
// that never ends by itself, for what follows a stop (its deadline), never
// a side of a race. A cancelled wait ends quietly.
boost::asio::awaitable<void> until_requested(StopRequest& stop);

}  // namespace vesk::runtime
