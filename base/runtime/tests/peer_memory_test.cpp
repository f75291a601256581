#include "base/runtime/peer_memory.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/runtime/sleep.h"
#include "base/runtime/sync.h"
#include "base/runtime/tests/pump.h"

namespace vesk::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Reserves `bytes` on `io`, keeping what it got in `out` (and its name in
// `order`, in the order the reservations were granted).
void reserve_into(asio::io_context& io, PeerMemory& memory, std::uint64_t bytes, std::optional<PeerBytes>& out,
                  std::vector<std::string>& order, std::string name) {
  asio::co_spawn(
      io,
      [&memory, bytes, &out, &order, name]() -> awaitable<void> {
        auto reserving = memory.reserve(bytes);
        Result<PeerBytes> got = co_await std::move(reserving);
        if (!got.ok()) co_return;
        out.emplace(std::move(*got));
        order.push_back(name);
      },
      asio::detached);
}

// Readers past what is free wait, and are served in arrival order as bytes
// come back: a large one first is not passed over by a small one that would
// fit, and a reader that cannot wait is refused while one waits.
TEST(PeerMemory, ReadersPastTheBudgetWaitTheirTurnInArrivalOrder) {
  asio::io_context io;
  PeerMemory memory(100);
  std::vector<std::string> order;
  std::optional<PeerBytes> first, large, small;
  reserve_into(io, memory, 60, first, order, "first");
  pump(io);
  reserve_into(io, memory, 70, large, order, "large");
  reserve_into(io, memory, 30, small, order, "small");
  pump(io);
  EXPECT_EQ(order, (std::vector<std::string>{"first"}));
  EXPECT_EQ(memory.in_use(), 60u);
  EXPECT_FALSE(memory.try_reserve(10).bytes() > 0) << "a reader waits: a try keeps behind it";

  first.reset();
  pump(io);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "large", "small"}));
  EXPECT_EQ(memory.in_use(), 100u);

  large->keep(20);
  EXPECT_EQ(memory.in_use(), 50u);
  PeerBytes more = memory.try_reserve(50);
  EXPECT_EQ(more.bytes(), 50u);
  EXPECT_FALSE(memory.try_grow(more, 51));
  more.release();
  EXPECT_TRUE(memory.try_grow(more, 40));
  EXPECT_EQ(memory.in_use(), 90u);
  large.reset();
  small.reset();
  more = PeerBytes();
  EXPECT_EQ(memory.in_use(), 0u);
}

// A wait given up takes nothing and holds back nobody behind it; more than
// the whole budget is refused at once, never waited for.
TEST(PeerMemory, AGivenUpWaitTakesNothingAndMoreThanTheBudgetIsRefused) {
  asio::io_context io;
  PeerMemory memory(100);
  std::vector<std::string> order;
  std::optional<PeerBytes> held, behind;
  reserve_into(io, memory, 90, held, order, "held");
  pump(io);

  AsyncEvent give_up;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto r = co_await first_of(memory.reserve(50), give_up.wait());
        winner = r.index();
      },
      asio::detached);
  pump(io);
  reserve_into(io, memory, 10, behind, order, "behind");
  pump(io);
  EXPECT_EQ(order, (std::vector<std::string>{"held"}));
  give_up.set();
  pump(io);
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(order, (std::vector<std::string>{"held", "behind"}));
  EXPECT_EQ(memory.in_use(), 100u);

  std::optional<Error> refused;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto reserving = memory.reserve(101);
        Result<PeerBytes> got = co_await std::move(reserving);
        if (!got.ok()) refused = got.error();
      },
      asio::detached);
  pump(io);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->is(PeerMemoryErrc::PastBudget));
  EXPECT_FALSE(busy_need(*refused).has_value());
  EXPECT_EQ(memory.busy(7).message(),
            "an answer of 7 bytes waits for the agent's peer memory (100 of 100 bytes taken); asked again later");
  // What a refused reader asked for, found under the context added on its way up.
  EXPECT_EQ(busy_need(memory.busy(7).context("manifest")), 7u);
}

}  // namespace
}  // namespace vesk::runtime
