/*
 * Checks SIGINT handling inside the test process, by counting captured log lines, and in child
 * processes, by how they end. The children are needed because an uncaught SIGINT would end the
 * test runner itself.
 */
#include "host-agent/console-interrupt/sigint_listener.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>

#include "platform/process/process.h"
#include "tests/support/log_capture.h"

namespace vesk::console_interrupt {
namespace {

namespace asio = boost::asio;

constexpr const char* kInfoLine =
    " INFO vesk_drovane_host_agent_nq: SIGINT — interrupting in-flight llm.agentic_turn(s)";

TEST(SigintListener, TwoInterruptsGiveTwoLinesAndTheProcessStaysUp) {
  testing::LogCapture logs;
  auto sender = interrupt_channel_new();
  auto watcher = sender->subscribe();
  {
    asio::io_context io;
    ASSERT_TRUE(sigint_listener(io, sender));
    ::raise(SIGINT);
    ::raise(SIGINT);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Both signals were raised before the listener task first ran; the signal set queues them.
    // Each pass runs at most one handler, so reaching 2 can take several passes.
    while (sender->count() < 2 && std::chrono::steady_clock::now() < give_up) {
      io.run_one_for(std::chrono::milliseconds(50));
    }
  }  // the io_context ends: SIGINT has its default effect again
  EXPECT_EQ(sender->count(), 2u);
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_EQ(logs.count(kInfoLine), 2) << logs.text();
}

platform::process::RunOutput run_child(const std::string& mode) {
  platform::process::SpawnOptions o(platform::process::StartKind::Attended);
  o.program = VESK_SIGINT_CHILD;
  o.args = {mode};
  // Longer than the child's own 10-second wait, so a count that stays short shows as exit code 5.
  auto r = platform::process::run(o, {}, std::chrono::seconds(20));
  // ASSERT_TRUE would need a function returning void, so a failed run is recorded here and an
  // empty result returned.
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : platform::process::RunOutput{};
}

TEST(SigintListener, AProcessThatListensSurvivesAndOneThatDoesNotEndsByTheSignal) {
  const auto listening = run_child("listener");
  EXPECT_EQ(listening.status.code, 0) << listening.status.describe() << "\n" << listening.err;
  EXPECT_NE(listening.out.find("count=2"), std::string::npos);
  std::size_t lines = 0;
  for (std::size_t at = listening.out.find(kInfoLine); at != std::string::npos;
       at = listening.out.find(kInfoLine, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << listening.out;

  // Without the listener nothing of ours catches SIGINT.
  const auto plain = run_child("none");
  // The first raise ends the child before it can return 3, so there is a signal and no exit code.
  EXPECT_EQ(plain.status.signal, SIGINT) << plain.status.describe();
  EXPECT_FALSE(plain.status.code.has_value());
}

}  // namespace
}  // namespace vesk::console_interrupt
