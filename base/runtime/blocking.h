#pragma once
// Runs a blocking function on the runtime's blocking pool and resumes the
// awaiting coroutine on its own executor with the function's result. The
// function cannot be interrupted: cancelling the await waits for it to end.
// run_blocking_stoppable hands the function a stop (StopRequest) instead,
// which the cancellation of the await requests, so a job that heeds it (a
// wait on a peer through unless_stopped_from_thread in thread_cut.h) ends
// soon after the coroutine that started it is cut.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/stop_request.h"

namespace vesk::runtime {

namespace detail {

// Not inside the coroutine: GCC 12 destroys a lambda temporary inside a
// co_await expression twice.
template <typename F, typename Out>
auto async_run_on(BlockingPool& pool, F& fn, Out& out) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&pool, &out, &fn](auto handler) {
        boost::asio::post(pool, [&out, &fn, handler = std::move(handler)]() mutable {
          std::exception_ptr error;
          try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
              fn();
              out.emplace(true);
            } else {
              out.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          // The failure moves with the handler: this thread keeps no share
          // of it after the post, so its last owner is the awaiting side.
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, [handler = std::move(handler), error = std::move(error)]() mutable {
            std::move(handler)(std::move(error));
          });
        });
      },
      boost::asio::use_awaitable);
}

// The same, the awaiting coroutine's cancellation requesting `stop`.
// The cancellation slot is the awaiter's: it is assigned and cleared on the
// awaiting coroutine's executor, where its cancellation is emitted.
template <typename F, typename Out>
auto async_run_stoppable_on(BlockingPool& pool, F& fn, Out& out, std::shared_ptr<StopRequest> stop) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&pool, &out, &fn, stop](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([stop](boost::asio::cancellation_type) { stop->request(); });
        }
        boost::asio::post(pool, [&out, &fn, stop, handler = std::move(handler)]() mutable {
          std::exception_ptr error;
          try {
            out.emplace(fn(*stop));
          } catch (...) {
            error = std::current_exception();
          }
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, [handler = std::move(handler), error = std::move(error)]() mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(error));
          });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace detail

// run_blocking of `fn(StopRequest&)`, whose stop the cancellation of the
// await requests. A job that ended is never made a stopped one: its result
// is the await's, whenever the stop came. `fn` must not return void.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&, StopRequest&>> run_blocking_stoppable(BlockingPool& pool, F fn) {
  std::optional<std::invoke_result_t<F&, StopRequest&>> out;  // in this frame, suspended until the pool is done
  auto stop = std::make_shared<StopRequest>();
  co_await detail::async_run_stoppable_on(pool, fn, out, std::move(stop));
  co_return std::move(*out);
}

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Stored> out;  // lives in this frame, which stays suspended until the pool is done
  co_await detail::async_run_on(pool, fn, out);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// run_blocking on `pool`, or `fn` right here where there is none (a handler
// a test builds without a pool). The pool's call is awaited from a local:
// GCC 12 destroys the temporaries of a co_await inside a conditional
// expression twice.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_or_here(BlockingPool* pool, F fn) {
  if (pool == nullptr) co_return fn();
  auto running = run_blocking(*pool, std::move(fn));
  co_return co_await std::move(running);
}

// What run_blocking_caught hands back: the function's result, or the text of
// the exception that ended it.
template <typename T>
struct Caught {
  std::optional<T> value;  // empty: the function threw
  std::string failure;     // the exception's what(), "unknown failure" for anything else thrown

  bool ok() const { return value.has_value(); }
  T& operator*() & { return *value; }
  T&& operator*() && { return std::move(*value); }
  T* operator->() { return &*value; }
};

// run_blocking for callers that turn a function ending by an exception into
// their own outcome rather than letting it travel up. `fn` must not return
// void.
template <typename F>
boost::asio::awaitable<Caught<std::invoke_result_t<F&>>> run_blocking_caught(BlockingPool& pool, F fn) {
  Caught<std::invoke_result_t<F&>> out;
  try {
    auto running = run_blocking(pool, std::move(fn));
    out.value.emplace(co_await std::move(running));
  } catch (const std::exception& e) {
    out.failure = e.what();
  } catch (...) {
    out.failure = "unknown failure";
  }
  co_return out;
}

}  // namespace vesk::runtime
