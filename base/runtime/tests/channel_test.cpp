/*
 * Checks a bounded queue and a one-shot channel: order, waiting for room, closing from either end,
 * and waits that are cancelled. Most tests run on one thread: coroutines are spawned on an
 * io_context and pump runs them until nothing is ready, so after a pump each is either finished or
 * parked at a known co_await. Ends are closed by close() or by dropping them, and a wait is
 * cancelled by racing it in first_of against an AsyncEvent. The last test of each half uses real
 * threads and io.run() instead.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/oneshot.h"
#include "base/runtime/queue.h"
#include "base/runtime/sleep.h"
#include "base/runtime/sync.h"
#include "base/runtime/tests/pump.h"

namespace vesk::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// The tests name each end of a queue as a reference into the pair rather
// than with a structured binding: the lambdas below capture them, which the
// test build's clang 14 does not allow for a binding.

// ---------------------------------------------------------------------------
// Bounded queue

TEST(BoundedQueue, KeepsOrderAndMakesSendersWaitForRoom) {
  asio::io_context io;
  auto ends = make_bounded_queue<int>(2);
  auto& tx = ends.first;
  auto& rx = ends.second;
  std::vector<int> sent;
  // The task gets its own copy of the sender, so the one in `ends` still holds the queue open
  // after the task is done.
  asio::co_spawn(io, [&, tx = tx]() mutable -> awaitable<void> {
    for (int i = 1; i <= 5; ++i) {
      EXPECT_TRUE(co_await tx.send(i));
      sent.push_back(i);
    }
  }, asio::detached);
  pump(io);
  EXPECT_EQ(sent, (std::vector<int>{1, 2}));  // the third waits for room
  EXPECT_EQ(rx.size(), 2u);

  std::vector<int> received;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 5; ++i) received.push_back(*co_await rx.receive());
  }, asio::detached);
  // One pump is enough for all five: each receive makes room, which wakes the parked sender, whose
  // next value wakes the receiver in turn.
  pump(io);
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(sent.size(), 5u);
}

TEST(BoundedQueue, ClosedBySendersTheReceiverDrainsThenSeesTheEnd) {
  struct Case {
    const char* name;
    bool by_close;  // close() on a sender that is kept, or dropping every sender
  };
  for (const Case& c : {Case{"close()", true}, Case{"last sender dropped", false}}) {
    asio::io_context io;
    auto ends = make_bounded_queue<std::string>(4);
    auto& tx = ends.first;
    auto& rx = ends.second;
    std::vector<std::optional<std::string>> got;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      // Three receives for one value: the first gets it, the second sees the end, and the third
      // shows that asking again neither waits nor fails.
      for (int i = 0; i < 3; ++i) got.push_back(co_await rx.receive());
    }, asio::detached);
    {
      auto second = tx;  // a copy is one more sender: the queue stays open while it lives
      asio::co_spawn(io, [&]() -> awaitable<void> { EXPECT_TRUE(co_await second.send("a")); }, asio::detached);
      // The send uses `second` by reference, so it has to finish before the block ends and
      // destroys that sender.
      pump(io);
      if (c.by_close) {
        tx.close();
        // Closing through one sender closes the queue for its copies too.
        EXPECT_TRUE(second.is_closed()) << c.name;
        // Starts as true, so a false afterwards proves that the send ran and was refused.
        bool late = true;
        asio::co_spawn(io, [&]() -> awaitable<void> { late = co_await second.send("late"); }, asio::detached);
        pump(io);
        EXPECT_FALSE(late) << c.name;
      } else {
        // Assigning an empty sender drops the one held here without ending the scope of `ends`.
        tx = QueueSender<std::string>();
        pump(io);
        EXPECT_EQ(got.size(), 1u) << c.name;  // `second` still holds it open
      }
    }
    // In the dropped case the end arrives only now, because `second`, the last sender, went with
    // the block above.
    pump(io);
    ASSERT_EQ(got.size(), 3u) << c.name;
    EXPECT_EQ(got[0], "a") << c.name;
    EXPECT_FALSE(got[1].has_value()) << c.name;
    EXPECT_FALSE(got[2].has_value()) << c.name;  // the end stays the end
  }
}

TEST(BoundedQueue, AGoneReceiverFailsWaitingAndLaterSendsAtOnce) {
  asio::io_context io;
  auto ends = make_bounded_queue<std::shared_ptr<int>>(1);
  auto& tx = ends.first;
  auto& rx_owned = ends.second;
  // Moved to the heap so that the test can destroy the receiver at a chosen moment with reset().
  auto rx = std::make_unique<QueueReceiver<std::shared_ptr<int>>>(std::move(rx_owned));
  auto queued = std::make_shared<int>(1);
  // Watches the value without keeping it alive; once it is moved into the send below, only the
  // queue holds it.
  std::weak_ptr<int> queued_watch = queued;
  std::vector<bool> results;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    results.push_back(co_await tx.send(std::move(queued)));
    results.push_back(co_await tx.send(std::make_shared<int>(2)));  // waits: full
    results.push_back(co_await tx.send(std::make_shared<int>(3)));
  }, asio::detached);
  pump(io);
  ASSERT_EQ(results, (std::vector<bool>{true}));
  EXPECT_FALSE(tx.is_closed());
  rx.reset();
  pump(io);
  // The parked send of 2 is woken with false, and the send of 3, begun after the receiver had
  // gone, fails without parking.
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(queued_watch.expired());  // what was queued went with the receiver
  auto value = std::make_shared<int>(4);
  // try_send takes a variable rather than a temporary, so the caller still has the value when it
  // is refused.
  EXPECT_EQ(tx.try_send(value), TrySend::Closed);
  EXPECT_NE(value, nullptr);  // not taken
}

TEST(BoundedQueue, ReceiverCloseRefusesSendsButKeepsWhatIsQueued) {
  asio::io_context io;
  auto ends = make_bounded_queue<int>(4);
  auto& tx = ends.first;
  auto& rx = ends.second;
  int one = 1;
  ASSERT_EQ(tx.try_send(one), TrySend::Sent);
  rx.close();
  int two = 2;
  EXPECT_EQ(tx.try_send(two), TrySend::Closed);
  std::vector<std::optional<int>> got;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    got.push_back(co_await rx.receive());
    got.push_back(co_await rx.receive());
  }, asio::detached);
  pump(io);
  // The sender is still alive here, so the end after the 1 comes from the receiver's own close and
  // not from a lack of senders.
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
}

TEST(BoundedQueue, TrySendNeverWaitsAndNeverOvertakesWaitingSenders) {
  asio::io_context io;
  auto ends = make_bounded_queue<int>(1);
  auto& tx = ends.first;
  auto& rx = ends.second;
  int v = 1;
  EXPECT_EQ(tx.try_send(v), TrySend::Sent);
  v = 2;
  EXPECT_EQ(tx.try_send(v), TrySend::Full);
  // A value refused for want of room stays with the caller, who may offer it again.
  EXPECT_EQ(v, 2);
  asio::co_spawn(io, [&]() -> awaitable<void> { EXPECT_TRUE(co_await tx.send(3)); }, asio::detached);
  pump(io);
  std::vector<int> got;
  asio::co_spawn(io, [&]() -> awaitable<void> { got.push_back(*co_await rx.receive()); }, asio::detached);
  pump(io);
  // Room was made, but the parked send of 3 was there first.
  v = 4;
  // Receiving 1 freed the only place, and the waiting send of 3 took it. Had 4 been accepted here,
  // the order would have depended on who asked first after the receive.
  EXPECT_EQ(tx.try_send(v), TrySend::Full);
  asio::co_spawn(io, [&]() -> awaitable<void> { got.push_back(*co_await rx.receive()); }, asio::detached);
  pump(io);
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
}

TEST(BoundedQueue, CancelledWaitsLeaveNothingBehind) {
  asio::io_context io;
  auto ends = make_bounded_queue<int>(1);
  auto& tx = ends.first;
  auto& rx = ends.second;
  AsyncEvent give_up;
  std::optional<std::size_t> send_winner;
  std::optional<std::size_t> receive_winner;

  int v = 1;
  ASSERT_EQ(tx.try_send(v), TrySend::Sent);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto r = co_await first_of(tx.send(2), give_up.wait());
    // The index tells which branch ended the race: 0 for the send, 1 for the event.
    send_winner = r.index();
  }, asio::detached);
  pump(io);
  give_up.set();
  pump(io);
  EXPECT_EQ(send_winner, 1u);

  // The cancelled send queued nothing: 1 is received, then the queue is empty.
  AsyncEvent give_up_receiving;
  std::vector<int> got;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    got.push_back(*co_await rx.receive());
    // A second event is needed because `give_up` stays set: a race against it would end at once,
    // without the receive ever being parked.
    auto r = co_await first_of(rx.receive(), give_up_receiving.wait());
    receive_winner = r.index();
  }, asio::detached);
  pump(io);
  give_up_receiving.set();
  pump(io);
  EXPECT_EQ(got, (std::vector<int>{1}));
  EXPECT_EQ(receive_winner, 1u);

  // Neither cancelled waiter is still parked: a new pair meets normally.
  asio::co_spawn(io, [&]() -> awaitable<void> { EXPECT_TRUE(co_await tx.send(5)); }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> { got.push_back(*co_await rx.receive()); }, asio::detached);
  pump(io);
  // A leftover 2 from the cancelled send would show up here in place of 5, and a receive still
  // parked from the race would have swallowed the 5.
  EXPECT_EQ(got, (std::vector<int>{1, 5}));
}

TEST(BoundedQueue, ManySendersOnManyThreadsLoseNothingAndKeepEachSendersOrder) {
  constexpr int kSenders = 8;
  constexpr int kEach = 200;
  asio::io_context io(4);
  // Room for 3 against 1600 items makes senders park and wake over and over, which is where a lost
  // wake-up or a lost item would show.
  auto ends = make_bounded_queue<std::pair<int, int>>(3);
  auto& tx = ends.first;
  auto& rx = ends.second;
  std::map<int, std::vector<int>> by_sender;
  for (int s = 0; s < kSenders; ++s) {
    // Both captures are by value: the loop variable is gone before the task runs, and each task's
    // own sender is dropped when the task ends.
    asio::co_spawn(io, [s, tx = tx]() mutable -> awaitable<void> {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await tx.send({s, i}));
    }, asio::detached);
  }
  tx = QueueSender<std::pair<int, int>>();  // the queue ends when every sender task has ended
  int total = 0;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    // Ends on the empty optional, which comes once no sender is left and the queue is drained. The
    // map and the counter need no lock: only this coroutine touches them, it never runs on two
    // threads at once, and the test reads them after the joins.
    while (auto item = co_await rx.receive()) {
      by_sender[item->first].push_back(item->second);
      ++total;
    }
  }, asio::detached);
  std::vector<std::thread> threads;
  // Each run() returns when the context has no work left, so a sender or receiver that was never
  // woken would hang the joins below.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kSenders * kEach);
  for (const auto& [s, items] : by_sender) {
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kEach)) << s;
    // Position i must hold i, so a lost, repeated or swapped item of this sender is caught.
    // Nothing is expected of the order between senders.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(items[i], i) << s;
  }
}

// ---------------------------------------------------------------------------
// One-shot channel

TEST(Oneshot, TheValueReachesAReceiverThatWaitsOrComesLater) {
  for (bool receive_first : {true, false}) {
    asio::io_context io;
    auto ends = make_oneshot<std::string>();
    auto& tx = ends.first;
    auto& rx = ends.second;
    std::optional<std::string> got;
    bool done = false;
    // Called directly below, so co_spawn holds only the awaitable. The closure with the captures
    // has to outlive the coroutine, which is why it is a named variable of the loop body.
    auto receive = [&]() -> awaitable<void> {
      got = co_await rx.receive();
      done = true;
    };
    if (receive_first) {
      asio::co_spawn(io, receive(), asio::detached);
      pump(io);
      EXPECT_FALSE(done);
    }
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send("outcome"));
    // No pump runs between the two sends, so the refusal is due to the first value having been
    // sent, not to its having been received.
    EXPECT_FALSE(tx.send("again"));  // one value only
    if (!receive_first) asio::co_spawn(io, receive(), asio::detached);
    pump(io);
    EXPECT_TRUE(done);
    EXPECT_EQ(got, "outcome") << receive_first;
  }
}

TEST(Oneshot, ADroppedSenderEndsTheWaitWithNothing) {
  asio::io_context io;
  auto ends = make_oneshot<int>();
  auto& tx_owned = ends.first;
  auto& rx = ends.second;
  auto tx = std::make_unique<OneshotSender<int>>(std::move(tx_owned));
  // The outer optional tells whether the receive has ended, the inner one what it gave. Empty
  // outside means still waiting; set outside and empty inside means it ended without a value.
  std::optional<std::optional<int>> got;
  asio::co_spawn(io, [&]() -> awaitable<void> { got.emplace(co_await rx.receive()); }, asio::detached);
  pump(io);
  EXPECT_FALSE(got.has_value());
  tx.reset();
  pump(io);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(Oneshot, AClosedOrDroppedReceiverRefusesTheValue) {
  for (bool drop : {false, true}) {
    auto ends = make_oneshot<std::shared_ptr<int>>();
    auto& tx = ends.first;
    auto& rx_owned = ends.second;
    // On the heap so that one round can destroy the receiver while the other closes it and keeps
    // it.
    auto rx = std::make_unique<OneshotReceiver<std::shared_ptr<int>>>(std::move(rx_owned));
    if (drop) {
      rx.reset();
    } else {
      rx->close();
    }
    EXPECT_TRUE(tx.is_closed()) << drop;
    auto value = std::make_shared<int>(1);
    std::weak_ptr<int> watch = value;
    // Unlike the queue's try_send, a refused send here does not leave the value with the caller,
    // as the expired watch below shows.
    EXPECT_FALSE(tx.send(std::move(value))) << drop;
    EXPECT_TRUE(watch.expired()) << drop;  // dropped, not kept in the channel
  }
}

TEST(Oneshot, ACancelledReceiveLeavesTheValueForTheNextOne) {
  asio::io_context io;
  auto ends = make_oneshot<int>();
  auto& tx = ends.first;
  auto& rx = ends.second;
  AsyncEvent give_up;
  std::optional<std::size_t> winner;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto r = co_await first_of(rx.receive(), give_up.wait());
    winner = r.index();
  }, asio::detached);
  pump(io);
  give_up.set();
  pump(io);
  // Index 1 is the event, so the receive was cancelled while parked and not completed.
  EXPECT_EQ(winner, 1u);
  EXPECT_FALSE(tx.is_closed());  // giving up a wait is not closing
  EXPECT_TRUE(tx.send(7));
  std::optional<int> got;
  asio::co_spawn(io, [&]() -> awaitable<void> { got = co_await rx.receive(); }, asio::detached);
  pump(io);
  EXPECT_EQ(got, 7);
}

TEST(Oneshot, HandsOverAcrossThreads) {
  // Repeated so that the send may fall before the receive is parked in some rounds and after it in
  // others.
  for (int round = 0; round < 50; ++round) {
    asio::io_context io;
    auto ends = make_oneshot<int>();
    auto& tx = ends.first;
    auto& rx = ends.second;
    std::optional<int> got;
    asio::co_spawn(io, [&]() -> awaitable<void> { got = co_await rx.receive(); }, asio::detached);
    std::thread sender([&, tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(round)); });
    // The coroutine runs on this thread while the value is sent from the other. The test relies on
    // a parked receive counting as work, since run() returns once the context has none.
    io.run();
    // The thread refers to `round`, so it must end before the loop moves on; destroying a thread
    // that was not joined would also terminate the program.
    sender.join();
    EXPECT_EQ(got, round);
  }
}

}  // namespace
}  // namespace vesk::runtime
