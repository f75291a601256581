#pragma once
// Runs one coroutine to completion on a private io_context, for tests.
//
//   auto result = vesk::testing::run_async(client.send(request));
//
// `threads` > 1 runs the io_context on that many threads, to exercise code
// that resumes on another thread than the one it started on.
//
// An operation that has not finished within kRunAsyncBound (one waiting
// for a peer that never answers) fails the test with an exception rather
// than holding it until the test runner's own time runs out.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

// Far past what any one operation of a test takes on a loaded machine.
inline constexpr std::chrono::minutes kRunAsyncBound{5};

template <typename T>
T run_async(boost::asio::awaitable<T> op, int threads = 1) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&ctx] { ctx.run(); });
  // Returns once the context has no work left, which the operation's end
  // brings, or at the bound.
  ctx.run_for(kRunAsyncBound);
  ctx.stop();
  for (auto& t : extra) t.join();
  if (failure) std::rethrow_exception(failure);
  if (!out) {
    throw std::runtime_error("run_async: the operation did not finish within " +
                             std::to_string(kRunAsyncBound.count()) + " minutes");
  }
  return std::move(*out);
}

inline void run_async(boost::asio::awaitable<void> op, int threads = 1) {
  run_async([](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  }(std::move(op)), threads);
}

}  // namespace vesk::testing
