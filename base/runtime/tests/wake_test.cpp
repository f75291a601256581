#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/sleep.h"
#include "base/runtime/wake.h"
#include "base/runtime/tests/pump.h"

namespace vesk::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

// Counts the waits that completed, one after the other, until stopped.
struct Waiter {
  int woken = 0;
  bool stop = false;
};

awaitable<void> wait_loop(WakeSignal& wake, Waiter& w) {
  while (!w.stop) {
    co_await wake.wait();
    ++w.woken;
  }
}

TEST(WakeSignal, NotificationsWhileNobodyWaitsStoreOneWakeUp) {
  for (int notifications : {1, 3}) {
    asio::io_context io;
    WakeSignal wake;
    for (int i = 0; i < notifications; ++i) wake.notify();
    EXPECT_TRUE(wake.pending());
    Waiter w;
    asio::co_spawn(io, wait_loop(wake, w), asio::detached);
    pump(io);
    EXPECT_EQ(w.woken, 1) << notifications << " notifications";
    EXPECT_FALSE(wake.pending());
    w.stop = true;
    wake.notify();
    pump(io);
  }
}

TEST(WakeSignal, ANotificationWakesTheWaiterAndLeavesNothingBehind) {
  asio::io_context io;
  WakeSignal wake;
  Waiter w;
  asio::co_spawn(io, wait_loop(wake, w), asio::detached);
  pump(io);
  EXPECT_EQ(w.woken, 0);
  wake.notify();
  pump(io);
  EXPECT_EQ(w.woken, 1);
  EXPECT_FALSE(wake.pending());
  w.stop = true;
  wake.notify();
  pump(io);
  EXPECT_EQ(w.woken, 2);
}

// A loop that runs a pass, then waits for a wake-up or its interval: wake-ups
// given during a pass yield exactly one more pass.
TEST(WakeSignal, WakeUpsDuringAPassYieldOneMorePass) {
  asio::io_context io;
  FakeClock clock;
  FakeSleeper sleeper(clock);
  WakeSignal wake;
  int passes = 0;
  bool in_pass = false;
  bool stop = false;
  AsyncEvent pass_gate;
  auto loop = [&]() -> awaitable<void> {
    while (!stop) {
      ++passes;
      in_pass = true;
      if (passes == 1) co_await pass_gate.wait();  // the first pass lasts until the test lets it end
      in_pass = false;
      co_await first_of(sleeper.sleep_for(30s), wake.wait());
    }
  };
  asio::co_spawn(io, loop(), asio::detached);
  pump(io);
  ASSERT_TRUE(in_pass);
  wake.notify();
  wake.notify();
  wake.notify();
  pass_gate.set();
  pump(io);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(sleeper.sleeping(), 1u);
  // Nothing else is pending: only the interval starts the next pass.
  sleeper.advance(29s);
  pump(io);
  EXPECT_EQ(passes, 2);
  sleeper.advance(1s);
  pump(io);
  EXPECT_EQ(passes, 3);
  // A wake-up while the loop waits starts a pass at once.
  wake.notify();
  pump(io);
  EXPECT_EQ(passes, 4);
  stop = true;
  wake.notify();
  pump(io);
}

TEST(WakeSignal, ACancelledWaitTakesNoWakeUp) {
  asio::io_context io;
  FakeClock clock;
  FakeSleeper sleeper(clock);
  WakeSignal wake;
  bool timer_won = false;
  auto race = [&]() -> awaitable<void> {
    auto r = co_await first_of(sleeper.sleep_for(1s), wake.wait());
    timer_won = r.index() == 0;
  };
  asio::co_spawn(io, race(), asio::detached);
  pump(io);
  sleeper.advance(1s);
  pump(io);
  EXPECT_TRUE(timer_won);
  wake.notify();
  EXPECT_TRUE(wake.pending());
}

}  // namespace
}  // namespace vesk::runtime
