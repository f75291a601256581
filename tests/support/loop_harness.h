#pragma once
// A test bench for background loops: one io_context driven by the test, a
// fake clock and a fake sleeper, so a loop that sleeps minutes runs through
// its cycles in milliseconds.
//
//   testing::LoopHarness bench;
//   bench.spawn([&]() -> boost::asio::awaitable<void> { co_await reload_task(..., bench.sleeper(), stop); });
//   ASSERT_TRUE(bench.run_until([&] { return bench.sleeper().sleeping() == 1; }));
//   bench.advance(10s);
//
// The io_context runs only inside run_until, advance and poll, on the test's
// own thread. Work a loop hands to another thread (the blocking pool, an
// HTTP transfer) finishes in real time, so run_until also waits, briefly,
// for that.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <thread>

#include "base/runtime/sleep.h"
#include "base/time/clock.h"

namespace vesk::testing {

class LoopHarness {
 public:
  explicit LoopHarness(std::chrono::system_clock::time_point start = {}) : clock_(start), sleeper_(clock_) {}
  LoopHarness(const LoopHarness&) = delete;
  LoopHarness& operator=(const LoopHarness&) = delete;

  FakeClock& clock() { return clock_; }
  const FakeClock& clock() const { return clock_; }
  runtime::FakeSleeper& sleeper() { return sleeper_; }
  boost::asio::io_context& io() { return io_; }

  // Starts `task` on the harness's io_context: an awaitable<void>, or a
  // function returning one (a coroutine lambda, which then lives as long as
  // the task). An exception escaping it is rethrown by the next run_until,
  // advance or poll.
  template <typename Task>
  void spawn(Task task) {
    boost::asio::co_spawn(io_, std::move(task), [this](std::exception_ptr e) {
      if (e && !failure_) failure_ = e;
    });
  }

  // Runs every handler that is ready now.
  void poll() {
    io_.restart();
    io_.poll();
    rethrow();
  }

  // Runs ready handlers until `done` holds; false when it still does not
  // after `limit` of real time.
  template <typename Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      poll();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Moves the fake time on (waking the sleeps that are due) and runs what
  // became ready.
  void advance(std::chrono::steady_clock::duration duration) {
    sleeper_.advance(duration);
    poll();
  }

 private:
  void rethrow() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

  // Declared first, so it goes last: tasks still running are destroyed
  // with it, as in a test that declares its io_context before the rest.
  boost::asio::io_context io_;
  FakeClock clock_;
  runtime::FakeSleeper sleeper_;
  std::exception_ptr failure_;
};

}  // namespace vesk::testing
