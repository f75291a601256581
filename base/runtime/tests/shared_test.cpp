/*
 * Exercises a lock-guarded value from one thread, then from four. The first two tests drive each
 * awaitable through run_async and check its result before the next step, so their expectations
 * build on the state left by earlier calls. The last runs coroutines on a shared io_context and
 * judges the total only after the threads have joined.
 */
#include "base/runtime/shared.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_async.h"

namespace vesk::runtime {
namespace {

namespace asio = boost::asio;

struct Pair {
  std::string name;
  int count = 0;
};

TEST(Shared, SnapshotReplaceAndUpdate) {
  Shared<Pair> shared(Pair{"a", 1});
  EXPECT_EQ(testing::run_async(shared.snapshot()).name, "a");

  testing::run_async(shared.replace(Pair{"b", 2}));
  const Pair after_replace = testing::run_async(shared.snapshot());
  EXPECT_EQ(after_replace.name, "b");
  EXPECT_EQ(after_replace.count, 2);

  // update() passes on what the callable returns: the count of 2 set by replace() becomes 3.
  auto bump = [](Pair& p) { return ++p.count; };
  EXPECT_EQ(testing::run_async(shared.update(bump)), 3);
  auto rename = [](Pair& p) { p.name = "c"; };
  testing::run_async(shared.update(rename));
  auto name_of = [](const Pair& p) { return p.name; };
  EXPECT_EQ(testing::run_async(shared.read(name_of)), "c");
}

TEST(Shared, TrySnapshotNeverWaitsForAWriter) {
  Shared<Pair> shared(Pair{"a", 1});
  ASSERT_TRUE(shared.try_snapshot().has_value());

  // Inside update() the write lock is held: a non-waiting copy is refused.
  std::optional<Pair> during_write = Pair{};
  // during_write starts out holding a value, so it ends empty only if this callback ran and
  // try_snapshot() gave nothing.
  auto look = [&](Pair&) { during_write = shared.try_snapshot(); };
  testing::run_async(shared.update(look));
  EXPECT_FALSE(during_write.has_value());

  // Readers share the lock, so a copy inside read() is fine.
  std::optional<Pair> during_read;
  auto look_shared = [&](const Pair&) { during_read = shared.try_snapshot(); };
  testing::run_async(shared.read(look_shared));
  ASSERT_TRUE(during_read.has_value());
  EXPECT_EQ(during_read->name, "a");
}

// Writers on several threads, each yielding between its updates, never lose
// an update and readers never see a value half written.
TEST(Shared, UpdatesFromManyThreadsAreNotLost) {
  Shared<Pair> shared;
  asio::io_context io;
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  bool torn = false;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        // Ties name to count under one write lock, so a copy where they differ, such as count 5
        // with name "4", is torn.
        auto step = [](Pair& p) {
          ++p.count;
          p.name = std::to_string(p.count);
        };
        co_await shared.update(step);
        // Taken after this task's own update, so the initial empty name with count 0, which would
        // look torn, is not seen here.
        const Pair seen = co_await shared.snapshot();
        if (seen.name != std::to_string(seen.count)) torn = true;
        // Requeues the coroutine so that another thread may resume it and the tasks interleave.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  // The tasks are spawned before this, since run() returns at once when the context has no work.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  // No writer is left after the joins, so the copy is available; 8 tasks of 200 rounds give 1600.
  EXPECT_EQ(shared.try_snapshot()->count, kTasks * kRounds);
}

}  // namespace
}  // namespace vesk::runtime
