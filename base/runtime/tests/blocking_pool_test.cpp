/*
 * Checks how a pool of threads for blocking jobs starts, limits and ends its threads, and what
 * becomes of jobs that are still queued when it is joined, stopped or destroyed. Where a test
 * needs some jobs running and others queued, it holds the running ones in a Gate, so the state can
 * be looked at without relying on timing. Such a test posts its jobs, waits for arrivals, checks,
 * and lets the gate open before it expects the pool to finish. Plain variables written by jobs are
 * read only once those jobs are known to have ended.
 */
#include "base/runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime/blocking.h"

namespace vesk::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Holds jobs until opened; counts the jobs that reached it.
class Gate {
 public:
  // One condition variable serves both directions: an arrival wakes wait_for_arrivals, and open
  // wakes the held jobs. That is why notify_all is used, since notify_one could wake a waiter
  // whose condition is still false. The gate never closes again, so jobs that come after open pass
  // straight through.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_for_arrivals(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// The idle spell is real time; the deadline only bounds a broken pool.
bool wait_until_no_threads(const BlockingPool& pool) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pool.threads() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BlockingPool, StartsThreadsOnlyForWorkAndHandsResultsBack) {
  // Made first, so it ends last: a pool thread may still be handing the last
  // result to the context when run() returns, and the pool's end joins it.
  asio::io_context io;
  BlockingPool pool(2);
  EXPECT_EQ(pool.threads(), 0u);
  std::vector<int> results;
  std::thread::id ran_on;
  // co_spawn gets the lambda itself, not the awaitable from calling it, so it keeps the closure,
  // and with it the captures, alive while the coroutine is suspended.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 1; i <= 3; ++i) {
      auto job = [&, i] {
        ran_on = std::this_thread::get_id();
        return i * 10;
      };
      auto running = run_blocking(pool, job);
      results.push_back(co_await std::move(running));
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(results, (std::vector<int>{10, 20, 30}));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(pool.threads(), 1u);
}

TEST(BlockingPool, ABurstNeverGoesPastTheMaximumAndEveryQueuedJobRuns) {
  BlockingPool pool(3);
  Gate gate;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    asio::post(pool, [&] {
      const int now = ++inside;
      int seen = most.load();
      // A failed exchange reloads `seen`, so the loop ends once this count is stored or another
      // thread has stored one at least as large. With now = 2 and most = 1, a thread that stores 3
      // first makes `seen` 3, and 2 is not written over it.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.pass();
      --inside;
      ++done;
    });
  }
  // Three jobs held at the gate occupy the three threads the pool may have and leave 17 queued, so
  // a fourth thread would show here.
  gate.wait_for_arrivals(3);
  EXPECT_EQ(pool.threads(), 3u);
  gate.open();
  pool.join();
  EXPECT_EQ(done.load(), 20);
  // Exactly 3, not just at most 3: no job can leave the gate before three have been counted in.
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(BlockingPool, ThreadsEndAfterTheIdleSpellAndStartAgainForNewWork) {
  BlockingPool pool(2, 50ms);
  for (int round = 0; round < 2; ++round) {
    std::promise<void> ran;
    asio::post(pool.get_executor(), [&] { ran.set_value(); });
    // Read straight after post, so the pool has to count the new thread by the time post returns,
    // not when the job begins.
    EXPECT_EQ(pool.threads(), 1u);
    ran.get_future().wait();
    EXPECT_TRUE(wait_until_no_threads(pool)) << "round " << round;
  }
}

TEST(BlockingPool, AStrandOfThePoolRunsItsJobsOneAtATimeInOrder) {
  BlockingPool pool(4);
  asio::strand<BlockingPool::executor_type> strand = asio::make_strand(pool);
  std::atomic<bool> busy{false};
  bool overlapped = false;  // written inside the strand only
  std::vector<int> order;
  for (int i = 0; i < 200; ++i) {
    asio::post(strand, [&, i] {
      // exchange gives the previous value: true means another job is still between this line and
      // the reset below. The yield widens that window.
      if (busy.exchange(true)) overlapped = true;
      order.push_back(i);
      std::this_thread::yield();
      busy = false;
    });
  }
  pool.join();
  EXPECT_FALSE(overlapped);
  // The size is checked first because a list with jobs missing could still be sorted.
  ASSERT_EQ(order.size(), 200u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(BlockingPool, JoinRunsQueuedWorkAndWhatThatWorkSubmits) {
  BlockingPool pool(1);
  Gate gate;
  std::vector<int> order;  // one thread: no lock needed
  asio::post(pool, [&] { gate.pass(); });
  for (int i = 0; i < 5; ++i) {
    asio::post(pool, [&, i] {
      order.push_back(i);
      // Posted from inside a pool job, possibly while join is already waiting, so join must also
      // cover work that did not exist when it was called.
      if (i == 4) asio::post(pool, [&] { order.push_back(5); });
    });
  }
  gate.wait_for_arrivals(1);
  gate.open();
  pool.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(BlockingPool, StopDropsJobsNotStartedAndLetsTheRunningOneFinish) {
  BlockingPool pool(1);
  Gate gate;
  bool first_finished = false;
  std::atomic<int> late_ran{0};
  auto token = std::make_shared<int>(0);  // each queued job holds a copy
  asio::post(pool, [&] {
    gate.pass();
    first_finished = true;
  });
  for (int i = 0; i < 5; ++i) asio::post(pool, [&late_ran, token] { ++late_ran; });
  gate.wait_for_arrivals(1);
  // One copy here and one in each of the five queued jobs.
  EXPECT_EQ(token.use_count(), 6);
  pool.stop();
  // The gate is still closed, so stop has destroyed the queued jobs without waiting for the
  // running one.
  EXPECT_EQ(token.use_count(), 1);
  asio::post(pool, [&late_ran, token] { ++late_ran; });
  EXPECT_EQ(token.use_count(), 1);
  // This must come before join, which waits for the running job, which in turn waits for the gate.
  gate.open();
  pool.join();
  EXPECT_TRUE(first_finished);
  EXPECT_EQ(late_ran.load(), 0);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(BlockingPool, DestroyingItWithJobsQueuedDropsThemAndWaitsForTheRunningOne) {
  // Dropping the queued jobs is what lets the running one finish.
  struct OpenOnDrop {
    explicit OpenOnDrop(Gate& g) : gate(g) {}  // make_shared cannot start an aggregate in clang 14
    Gate& gate;
    ~OpenOnDrop() { gate.open(); }
  };
  // The gate, token and flags are declared outside the block because jobs refer to them until the
  // pool's destructor is done.
  Gate gate;
  auto token = std::make_shared<int>(0);
  std::atomic<int> queued_ran{0};
  bool first_finished = false;
  {
    BlockingPool pool(1);
    auto strand = asio::make_strand(pool);
    asio::post(pool, [&] {
      gate.pass();
      first_finished = true;
    });
    // The shared_ptr lets the closure be moved or copied without opening the gate; only the end of
    // its last copy does that.
    asio::post(pool, [&queued_ran, opener = std::make_shared<OpenOnDrop>(gate)] { ++queued_ran; });
    for (int i = 0; i < 3; ++i) {
      asio::post(pool, [&queued_ran, token] { ++queued_ran; });
      // Jobs queued through a strand must be dropped as well: the token count returns to 1 only if
      // all six copies are gone.
      asio::post(strand, [&queued_ran, token] { ++queued_ran; });
    }
    gate.wait_for_arrivals(1);
  }
  EXPECT_TRUE(first_finished);
  EXPECT_EQ(queued_ran.load(), 0);
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace vesk::runtime
