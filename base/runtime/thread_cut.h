#pragma once
// The one bridge from a stop (StopRequest) to a blocking thread. A job of
// the blocking pool that waits on a peer (a request the runtime makes for
// it) hands the call to the runtime cut by the stop (unless_stopped), and
// waits for nothing but the call's end: the thread never watches the stop
// itself, so the cut stays the one race of a call against a stop, and a
// stop that comes at any moment of the thread's wait (before it, as it
// begins) ends the call, whose end ends the wait.
//
// A job that only looks whether it was asked to stop between steps reads
// StopRequest::requested(); one that waits, waits here.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cassert>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime/stop_request.h"
#include "base/runtime/unless_stopped.h"

namespace vesk::runtime {

namespace detail {

// What the call on the runtime hands back to the blocked thread, shared by
// the two.
template <typename T>
struct ThreadHandover {
  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;          // under mu: the call ended
  std::optional<T> out;        // under mu: the call's result; empty: cut by the stop
  std::exception_ptr failure;  // under mu: what the call threw, when not cut

  void end(std::optional<T> value, std::exception_ptr thrown) {
    std::lock_guard lock(mu);
    ended = true;
    out = std::move(value);
    failure = std::move(thrown);
    ended_cv.notify_all();
  }
};

template <typename T>
boost::asio::awaitable<void> cut_and_hand_over(StopRequest* stop, boost::asio::awaitable<T> call,
                                               std::shared_ptr<ThreadHandover<T>> handover) {
  std::optional<T> out;
  std::exception_ptr thrown;
  try {
    auto cutting = unless_stopped(stop, std::move(call));
    out = co_await std::move(cutting);
  } catch (...) {
    thrown = std::current_exception();
  }
  handover->end(std::move(out), std::move(thrown));
}

}  // namespace detail

// From a thread of the blocking pool: runs `call` on `runtime`, cut by
// `stop` as any call of the runtime's is (unless_stopped; a null `stop`
// never cuts), and blocks this thread until it has ended. Its result, or
// nothing when the stop cut it or came first (a call that ended as the stop
// came counts as cut, as the cut says). What the call threw, when not cut,
// is thrown here. The runtime must run until the call ends, as it must for
// the coroutine awaiting the job; on a runtime worker this would wait for
// work that may need that very thread (asserted).
template <typename T>
std::optional<T> unless_stopped_from_thread(boost::asio::io_context::executor_type runtime, StopRequest* stop,
                                            boost::asio::awaitable<T> call) {
  assert(!runtime.running_in_this_thread() && "a blocking thread's call is made from the blocking pool");
  auto handover = std::make_shared<detail::ThreadHandover<T>>();
  // A strand of its own: the cut and the call it cuts run on one thread of
  // control, as Asio's cancellation slots need.
  boost::asio::co_spawn(boost::asio::make_strand(runtime), detail::cut_and_hand_over(stop, std::move(call), handover),
                        boost::asio::detached);
  std::unique_lock lock(handover->mu);
  handover->ended_cv.wait(lock, [&] { return handover->ended; });
  if (handover->failure) std::rethrow_exception(handover->failure);
  return std::move(handover->out);
}

}  // namespace vesk::runtime
