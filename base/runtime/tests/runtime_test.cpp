#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime/blocking.h"
#include "base/runtime/runtime.h"
#include "base/runtime/sleep.h"
#include "base/runtime/sync.h"
#include "base/runtime/tests/pump.h"
#include "base/runtime/thread_cut.h"

namespace vesk::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, use_awaitable); }

TEST(Runtime, BodyRunsOnTheCallingThreadAndSpawnedTasksOnWorkers) {
  auto rt = Runtime::create({.workers = 3, .blocking_threads = 2});
  ASSERT_TRUE(rt.ok());
  EXPECT_EQ((*rt)->workers(), 3u);
  const auto main_id = std::this_thread::get_id();

  const auto [body_id, task_id] = (*rt)->block_on([](Runtime& r) -> awaitable<std::pair<std::thread::id, std::thread::id>> {
    std::promise<std::thread::id> spawned;
    auto seen = spawned.get_future();
    asio::co_spawn(r.executor(), [&]() -> awaitable<void> {
      spawned.set_value(std::this_thread::get_id());
      co_return;
    }, asio::detached);
    const auto waited = co_await run_blocking(r.blocking_pool(), [&] { return seen.get(); });
    co_return std::make_pair(std::this_thread::get_id(), waited);
  }(**rt));
  EXPECT_EQ(body_id, main_id);
  EXPECT_NE(task_id, main_id);
}

TEST(Runtime, BlockOnReturnsTheBodysValueAndRethrows) {
  auto rt = Runtime::create({});
  ASSERT_TRUE(rt.ok());
  EXPECT_EQ((*rt)->block_on([]() -> awaitable<std::string> { co_return "done"; }()), "done");
  EXPECT_THROW((*rt)->block_on([]() -> awaitable<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
}

// The end of a runtime given a deadline waits for a blocking job that ends
// before it, and no longer than the deadline for one that ignores its stop
// (here a job held until the end returned, or 5 s on a runtime that waits);
// the job left running then returns into parts of the runtime that are
// still there.
TEST(Runtime, ItsEndWaitsForBlockingJobsNoLaterThanItsDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds job_takes;  // zero: held until the end returned
    std::chrono::milliseconds deadline;
    bool job_done_at_the_end;
  };
  for (const Case& c : {Case{"a job ending before the deadline", 100ms, 10s, true},
                        Case{"a job ignoring its stop", 0ms, 300ms, false}}) {
    SCOPED_TRACE(c.name);
    auto created = Runtime::create({.workers = 1});
    ASSERT_TRUE(created.ok());
    std::unique_ptr<Runtime> rt = std::move(created).value();
    auto released = std::make_shared<std::promise<void>>();
    auto done = std::make_shared<std::promise<void>>();
    std::promise<void> started;
    auto job = [&started, takes = c.job_takes, release = released->get_future().share(), done] {
      started.set_value();
      if (takes > 0ms) {
        std::this_thread::sleep_for(takes);
      } else {
        release.wait_for(5s);
      }
      done->set_value();
      return 1;
    };
    asio::co_spawn(rt->executor(), [job, &rt]() -> awaitable<void> {
      auto running = run_blocking(rt->blocking_pool(), job);
      co_await std::move(running);
    }, asio::detached);
    started.get_future().wait();
    std::future<void> job_done = done->get_future();
    const auto began = std::chrono::steady_clock::now();
    rt->end_blocking_work_by(began + c.deadline);
    rt.reset();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(job_done.wait_for(0s) == std::future_status::ready, c.job_done_at_the_end);
    if (!c.job_done_at_the_end) {
      EXPECT_GE(took, c.deadline);
      EXPECT_LT(took, c.deadline + 2s);
      EXPECT_TRUE(Runtime::left_work_running());
    }
    released->set_value();
    job_done.wait();
  }
}

TEST(Runtime, ThreadCountsAboveTheCapAreAnErrorNotAnException) {
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  for (const RuntimeOptions& options : {RuntimeOptions{.workers = huge, .blocking_threads = 1},
                                        RuntimeOptions{.workers = kMaxThreads + 1, .blocking_threads = 1},
                                        RuntimeOptions{.workers = 1, .blocking_threads = huge}}) {
    auto rt = Runtime::create(options);
    ASSERT_FALSE(rt.ok());
    EXPECT_EQ(rt.error().message(), "cannot build the runtime: more than 1024 threads asked for");
  }
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  asio::io_context io;
  BlockingPool pool(1);
  std::thread::id fn_thread;
  std::thread::id resumed_on;
  int result = 0;
  bool threw = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    result = co_await run_blocking(pool, [&] {
      fn_thread = std::this_thread::get_id();
      return 42;
    });
    resumed_on = std::this_thread::get_id();
    try {
      co_await run_blocking(pool, []() -> void { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
  }, asio::detached);
  io.run();
  pool.join();
  EXPECT_EQ(result, 42);
  EXPECT_NE(fn_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_TRUE(threw);
}

awaitable<bool> set_at_last(AsyncEvent& event) {
  co_await event.wait();
  co_return true;
}

// A job that waits on a peer through its stop ends once the coroutine
// awaiting it is cut (here by a race a timer wins), and the await ends with
// it; a job left alone runs to its end with its stop never requested.
TEST(RunBlockingStoppable, TheAwaitsCancellationRequestsTheJobsStop) {
  asio::io_context io;
  BlockingPool pool(1);
  AsyncEvent never;
  bool cut = false;
  bool requested_when_left_alone = true;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto waits_for_its_stop = [&](StopRequest& stop) {
      return unless_stopped_from_thread(io.get_executor(), &stop, set_at_last(never)).has_value();
    };
    asio::steady_timer soon(co_await asio::this_coro::executor, 50ms);
    auto waiting = run_blocking_stoppable(pool, waits_for_its_stop);
    auto racing = first_of(std::move(waiting), soon.async_wait(use_awaitable));
    auto raced = co_await std::move(racing);
    cut = raced.index() == 1;
    auto quick = [](StopRequest& stop) { return stop.requested(); };
    requested_when_left_alone = co_await run_blocking_stoppable(pool, quick);
  }, asio::detached);
  io.run();
  pool.join();
  EXPECT_TRUE(cut);
  EXPECT_FALSE(requested_when_left_alone);
}

// A job that ended before the cut reached its await is not made a stopped
// one: the cut requests its stop too late to matter, and the await gives
// the job's own result.
TEST(RunBlockingStoppable, AJobThatEndedBeforeTheCutKeepsItsResult) {
  asio::io_context io;
  BlockingPool pool(1);
  std::promise<void> started;
  auto started_by = started.get_future();
  std::promise<void> may_end;
  auto job = [&started, end = may_end.get_future()](StopRequest& stop) {
    started.set_value();
    end.wait();
    return stop.requested() ? -1 : 42;
  };
  asio::cancellation_signal cut;
  std::optional<int> got;
  std::exception_ptr failure;
  asio::co_spawn(io, run_blocking_stoppable(pool, std::move(job)),
                 asio::bind_cancellation_slot(cut.slot(), [&](std::exception_ptr e, int value) {
                   failure = e;
                   if (!e) got = value;
                 }));
  // The await is parked and its job runs; the job ends, its answer on the
  // way, and only then does the cut reach the await.
  while (started_by.wait_for(1ms) != std::future_status::ready) pump(io);
  may_end.set_value();
  pool.join();
  cut.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run();
  EXPECT_FALSE(failure);
  EXPECT_EQ(got, 42);
}

TEST(RunBlockingCaught, HandsBackTheValueOrTheFailureText) {
  asio::io_context io;
  BlockingPool pool(1);
  std::vector<std::pair<std::optional<int>, std::string>> seen;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto fine = [] { return 7; };
    auto disk = []() -> int { throw std::runtime_error("disk"); };
    auto odd = []() -> int { throw 3; };
    auto first = run_blocking_caught(pool, fine);
    Caught<int> a = co_await std::move(first);
    auto second = run_blocking_caught(pool, disk);
    Caught<int> b = co_await std::move(second);
    auto third = run_blocking_caught(pool, odd);
    Caught<int> c = co_await std::move(third);
    for (Caught<int>* r : {&a, &b, &c}) seen.emplace_back(r->value, r->failure);
  }, asio::detached);
  io.run();
  pool.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(std::optional<int>(7), std::string()));
  EXPECT_EQ(seen[1], std::make_pair(std::optional<int>(), std::string("disk")));
  EXPECT_EQ(seen[2], std::make_pair(std::optional<int>(), std::string("unknown failure")));
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreadsAndSuspensions) {
  asio::io_context io(4);
  AsyncMutex mu;
  int inside = 0;  // guarded by mu, deliberately not atomic
  int max_inside = 0;
  int total = 0;
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(io, [&]() -> awaitable<void> {
      for (int j = 0; j < 20; ++j) {
        auto guard = co_await mu.lock();
        ++inside;
        max_inside = std::max(max_inside, inside);
        co_await yield();  // suspended while holding the lock
        ++total;
        --inside;
      }
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, 1000);
  EXPECT_EQ(max_inside, 1);
}

TEST(AsyncMutex, ServesWaitersInArrivalOrderAndSkipsCancelledOnes) {
  asio::io_context io;
  AsyncMutex mu;
  AsyncEvent give_up;
  std::vector<std::string> order;
  auto holder = mu.try_lock();
  ASSERT_TRUE(holder.owns_lock());
  EXPECT_FALSE(mu.try_lock().owns_lock());

  auto waiter = [&](std::string name) -> awaitable<void> {
    auto guard = co_await mu.lock();
    order.push_back(name);
  };
  asio::co_spawn(io, waiter("a"), asio::detached);
  // "b" stops waiting before the lock is free: it must leave the queue.
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto r = co_await first_of(mu.lock(), give_up.wait());
    if (r.index() == 0) order.push_back("b");
  }, asio::detached);
  asio::co_spawn(io, waiter("c"), asio::detached);
  pump(io);
  give_up.set();
  pump(io);
  holder.unlock();
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(mu.try_lock().owns_lock());  // nothing leaked
}

TEST(AsyncRwLock, ReadersShareAndAQueuedWriterHoldsBackLaterReaders) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> events;
  LockGuard r1, r2, w, r3;
  asio::co_spawn(io, [&]() -> awaitable<void> { r1 = co_await lock.read(); events.push_back("r1"); }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> { r2 = co_await lock.read(); events.push_back("r2"); }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> { w = co_await lock.write(); events.push_back("w"); }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> { r3 = co_await lock.read(); events.push_back("r3"); }, asio::detached);
  pump(io);
  EXPECT_EQ(events, (std::vector<std::string>{"r1", "r2"}));
  r1.unlock();
  pump(io);
  EXPECT_EQ(events.size(), 2u);
  r2.unlock();
  pump(io);
  EXPECT_EQ(events.back(), "w");
  w.unlock();
  pump(io);
  EXPECT_EQ(events.back(), "r3");
}

TEST(AsyncEvent, WakesCurrentAndLaterWaiters) {
  asio::io_context io;
  AsyncEvent ev;
  int woken = 0;
  auto wait = [&]() -> awaitable<void> {
    co_await ev.wait();
    ++woken;
  };
  asio::co_spawn(io, wait(), asio::detached);
  asio::co_spawn(io, wait(), asio::detached);
  pump(io);
  EXPECT_EQ(woken, 0);
  ev.set();
  pump(io);
  EXPECT_EQ(woken, 2);
  asio::co_spawn(io, wait(), asio::detached);
  pump(io);
  EXPECT_EQ(woken, 3);
}

// The branches of a race, on a strand of workers, completed from two other
// threads at once: the first to finish cancels the other while that one
// completes. Repeated many times, a cancellation that reaches a slot being
// cleared elsewhere shows (a sanitizer report or a crash).
TEST(FirstOf, BranchesCompletedFromTwoThreadsAtOnceEndTheRaceCleanlyOnAStrand) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });

  // Runs `race` on the workers while `finish` is called from this thread.
  const auto run = [&io](auto race, const std::function<void()>& finish) {
    std::promise<std::size_t> won;
    auto winner = won.get_future();
    asio::co_spawn(asio::make_strand(io), std::move(race), [&won](std::exception_ptr e, std::size_t index) {
      if (e) {
        won.set_exception(e);
      } else {
        won.set_value(index);
      }
    });
    finish();
    return winner.get();
  };
  for (int i = 0; i < 2000; ++i) {
    // Two events set together: both waits complete on the workers.
    auto a = std::make_shared<AsyncEvent>();
    auto b = std::make_shared<AsyncEvent>();
    const auto both = [a, b]() -> awaitable<std::size_t> {
      auto r = co_await first_of(a->wait(), b->wait());
      co_return r.index();
    };
    EXPECT_LT(run(both, [&] { a->set(); b->set(); }), 2u);
    // A stop set elsewhere while a pause ends by itself.
    auto stop = std::make_shared<StopRequest>();
    const auto pause = [stop]() -> awaitable<std::size_t> {
      co_return co_await sleep_or_stop(real_sleeper(), 0ms, *stop) ? 1 : 0;
    };
    EXPECT_LT(run(pause, [&] { stop->request(); }), 2u);
  }
  work.reset();
  for (auto& t : workers) t.join();
}

TEST(FakeSleeper, SleepEndsOnlyWhenTheClockReachesTheDeadline) {
  asio::io_context io;
  FakeClock clock;
  FakeSleeper sleeper(clock);
  StopRequest stop;
  std::optional<bool> slept;
  asio::co_spawn(io, [&]() -> awaitable<void> { slept = co_await sleep_or_stop(sleeper, 5s, stop); }, asio::detached);
  pump(io);
  ASSERT_EQ(sleeper.sleeping(), 1u);
  sleeper.advance(4999ms);
  pump(io);
  EXPECT_FALSE(slept.has_value());
  sleeper.advance(1ms);
  pump(io);
  EXPECT_EQ(slept, true);
  EXPECT_EQ(sleeper.sleeping(), 0u);
}

TEST(FakeSleeper, StopEndsTheSleepEarlyAndReleasesIt) {
  asio::io_context io;
  FakeClock clock;
  FakeSleeper sleeper(clock);
  StopRequest stop;
  std::optional<bool> slept;
  asio::co_spawn(io, [&]() -> awaitable<void> { slept = co_await sleep_or_stop(sleeper, 1h, stop); }, asio::detached);
  pump(io);
  stop.request();
  pump(io);
  EXPECT_EQ(slept, false);
  EXPECT_EQ(sleeper.sleeping(), 0u);

  slept.reset();
  asio::co_spawn(io, [&]() -> awaitable<void> { slept = co_await sleep_or_stop(sleeper, 1h, stop); }, asio::detached);
  pump(io);
  EXPECT_EQ(slept, false);  // already stopped: no sleep at all
}

// Cancelled from outside (its caller gave up on it), the pause ends at once
// as a stop would, releases its sleep, and sets nothing.
TEST(FakeSleeper, ACancelledPauseEndsAsStopped) {
  asio::io_context io;
  FakeClock clock;
  FakeSleeper sleeper(clock);
  StopRequest stop;
  asio::cancellation_signal cancel;
  std::optional<bool> slept;
  asio::co_spawn(io, [&]() -> awaitable<void> { slept = co_await sleep_or_stop(sleeper, 1h, stop); },
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  pump(io);
  ASSERT_EQ(sleeper.sleeping(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  pump(io);
  EXPECT_EQ(slept, false);
  EXPECT_EQ(sleeper.sleeping(), 0u);
  EXPECT_FALSE(stop.requested());
}

// A stop that comes as the pause ends is a stop, whichever of the two the
// loop's thread sees first: a loop paused so runs no pass after its stop.
TEST(FakeSleeper, AStopAsThePauseEndsIsAStop) {
  asio::io_context io;
  FakeClock clock;
  FakeSleeper sleeper(clock);
  StopRequest stop;
  std::optional<bool> slept;
  asio::co_spawn(io, [&]() -> awaitable<void> { slept = co_await sleep_or_stop(sleeper, 5s, stop); }, asio::detached);
  pump(io);
  ASSERT_EQ(sleeper.sleeping(), 1u);
  sleeper.advance(5s);
  stop.request();
  pump(io);
  EXPECT_EQ(slept, false);
  EXPECT_EQ(sleeper.sleeping(), 0u);
}

TEST(FakeSleeper, WakesSleepersEarliestFirst) {
  asio::io_context io;
  FakeClock clock;
  FakeSleeper sleeper(clock);
  std::vector<int> order;
  for (int s : {3, 1, 2}) {
    asio::co_spawn(io, [&, s]() -> awaitable<void> {
      co_await sleeper.sleep_for(std::chrono::seconds(s));
      order.push_back(s);
    }, asio::detached);
  }
  pump(io);
  sleeper.advance(10s);
  pump(io);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RealSleeper, StopInterruptsALongSleepPromptly) {
  asio::io_context io;
  StopRequest stop;
  std::optional<bool> slept;
  asio::co_spawn(io, [&]() -> awaitable<void> { slept = co_await sleep_or_stop(real_sleeper(), 1h, stop); }, asio::detached);
  asio::steady_timer t(io, 10ms);
  t.async_wait([&](auto) { stop.request(); });
  const auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_EQ(slept, false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace vesk::runtime
