/*
 * Drives the channel by hand on a single thread: interrupts are plain calls, and the waiting
 * coroutines advance only while the test polls its io_context. The order of interrupt() and poll()
 * therefore decides what a watcher can have seen, without sleeps.
 */
#include "host-agent/console-interrupt/interrupt_channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace vesk::console_interrupt {
namespace {

namespace asio = boost::asio;

TEST(InterruptChannel, EveryWatcherSeesAnUpdateOnceAndLateWatchersOnlyLaterOnes) {
  auto sender = interrupt_channel_new();
  sender->interrupt();  // nobody watches yet: only the count moves
  EXPECT_EQ(sender->count(), 1u);

  auto first = sender->subscribe();
  auto second = sender->subscribe();
  EXPECT_FALSE(first.has_changed()) << "an interrupt before subscribing is not seen";

  asio::io_context io;
  int first_woke = 0;
  int second_woke = 0;
  // Captures nothing, because the coroutine outlives this call; its reference parameters are kept
  // in its frame. The watchers are declared before io, so they still exist when io destroys the
  // suspended loops.
  auto watch = [](InterruptWatcher& w, int& woke) -> asio::awaitable<void> {
    for (;;) {
      co_await w.changed();
      ++woke;
    }
  };
  asio::co_spawn(io, watch(first, first_woke), asio::detached);
  asio::co_spawn(io, watch(second, second_woke), asio::detached);
  io.poll();
  EXPECT_EQ(first_woke, 0);

  sender->interrupt();
  io.poll();
  EXPECT_EQ(first_woke, 1);
  EXPECT_EQ(second_woke, 1);

  // A burst while the watchers are busy is merged into one wake-up each.
  sender->interrupt();
  // The count goes from 2 to 4 before either loop runs again; changed() stores 4 as seen, so the
  // next look finds nothing new.
  sender->interrupt();
  io.poll();
  EXPECT_EQ(first_woke, 2);
  EXPECT_EQ(second_woke, 2);
  EXPECT_EQ(first.count(), 4u);

  auto late = sender->subscribe();
  EXPECT_FALSE(late.has_changed());
  sender->interrupt();
  EXPECT_TRUE(late.has_changed());
}

TEST(InterruptChannel, UpdateBetweenLookAndWaitIsNotLost) {
  auto sender = interrupt_channel_new();
  auto watcher = sender->subscribe();
  sender->interrupt();
  // The update came before the watcher waits: changed() returns at once.
  asio::io_context io;
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await watcher.changed();
    woke = true;
  }, asio::detached);
  io.poll();
  EXPECT_TRUE(woke);
  // changed() stored count 1 as seen before it returned.
  EXPECT_FALSE(watcher.has_changed());
}

TEST(InterruptChannel, DroppedWatchersLeaveTheSenderWorking) {
  auto sender = interrupt_channel_new();
  { auto gone = sender->subscribe(); }
  // Erases the destroyed watcher's expired entry before waking anyone.
  sender->interrupt();
  auto kept = sender->subscribe();
  sender->interrupt();
  EXPECT_TRUE(kept.has_changed());
  EXPECT_EQ(sender->count(), 2u);
}

}  // namespace
}  // namespace vesk::console_interrupt
