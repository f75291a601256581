/*
 * Tests the tray client over a real local socket, with a fake tray playing the other end from a
 * temporary folder. Most tests script one action of the tray, run a whole connect and request
 * through the fixture's exchange(), and check the decoded reply or the kind and text of the error.
 * The reply deadline is also driven by a fake sleeper, which shows the exact moment it fires
 * without waiting. The last test needs no socket and covers how the options are read.
 */
#include "client-core/tray/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "client-core/tray/codec.h"
#include "client-core/tray/prompts.h"
#include "tests/fake-tray/fake_tray.h"
#include "tests/support/own_uid.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::tray {
namespace {

using namespace std::chrono_literals;
using testing::FakeTray;
using Action = FakeTray::Action;

// Shares the id "wr-c1-1" with kDecision, though connect() and request() are called directly here
// and the id check of ask_consent is not involved.
const IpcMessage kRequest = ConsentRequestWire{"wr-c1-1", "dev-1", "print_agent", {"op-1", "op-1", "cashier"},
                                               "2025-03-03T10:00:00+00:00", "kind=print.escpos reason=LivePromptRequired",
                                               "2025-03-03T10:00:30+00:00"};
const IpcMessage kDecision = ConsentDecisionWire{"wr-c1-1", "allow", std::nullopt, "t", "op-1"};
const std::string kDecisionLine =
    R"({"kind":"consent.decision","payload":{"request_id":"wr-c1-1","decision":"allow","decided_at":"t","decided_by":"op-1"}})";

// Each test gets its own folder, so the pipe name "tray" cannot collide between tests. The short
// connect budget keeps the busy test brief.
struct TrayClient : ::testing::Test {
  testing::TempDir tmp;
  ClientOptions options;
  TrayClient() {
    options.runtime_dir = tmp.path();
    options.connect_timeout = 200ms;
    options.busy_retry = 20ms;
  }

  // One exchange against the pipe name `\\.\pipe\tray`. A tray that
  // answers has seconds to do it, so that a loaded machine never turns an
  // answer into a time-out; the silent one is waited for 150 ms.
  Result<IpcMessage> exchange(std::string path = R"(\\.\pipe\tray)", std::chrono::nanoseconds timeout = 5s) {
    // The coroutine reaches path, options and timeout through the lambda object. That temporary
    // lives until the end of the full expression, so the coroutine must finish inside run_async.
    return testing::run_async([&]() -> boost::asio::awaitable<Result<IpcMessage>> {
      auto pipe = co_await connect(path, options);
      if (!pipe) co_return std::move(pipe).error();
      co_return co_await request(std::move(pipe).value(), kRequest, timeout, std::string(kConsentEndOfStream));
    }());
  }
};

TEST_F(TrayClient, ExchangesOneLineEachWay) {
  FakeTray tray(tmp / "tray", FakeTray::fixed(Action::reply(kDecisionLine + "\n")));
  auto r = exchange();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, kDecision);
  ASSERT_EQ(tray.requests().size(), 1u);
  // Ties the bytes received by the tray to the codec: the recorded request has to equal the
  // encoded text exactly.
  EXPECT_EQ(tray.requests()[0], encode_message(kRequest));
}

TEST_F(TrayClient, AcceptsTheUsualLineEnds) {
  // The second reply carries a further message after the first line feed, and the result must
  // still be the first one. The last reply ends in U+00A0 and U+3000, so trimming has to go beyond
  // ASCII.
  const std::string replies[] = {
      kDecisionLine + "\r\n",
      kDecisionLine + "\n{\"kind\":\"kill_switch\",\"payload\":{\"device_id\":\"x\"}}\n",
      kDecisionLine,                       // closed without a line feed
      kDecisionLine + " \t\xc2\xa0\xe3\x80\x80\n",  // Unicode white space before the line feed
  };
  for (const auto& reply : replies) {
    FakeTray tray(tmp / "tray", FakeTray::fixed(Action::reply(reply)));
    auto r = exchange();
    ASSERT_TRUE(r.ok()) << reply << ": " << r.error().message();
    EXPECT_EQ(*r, kDecision);
  }
}

TEST_F(TrayClient, TurnsEveryFailureIntoItsIpcError) {
  // 70000 letters exceed the default limit of 65536 bytes, so the length is what gets refused
  // although the JSON is well formed.
  const std::string too_long = "{\"kind\":\"kill_switch\",\"payload\":{\"device_id\":\"" + std::string(70000, 'x') + "\"}}\n";
  struct Case {
    const char* name;
    Action action;
    IpcErrc code;
    std::string message;  // a prefix of the display text
  };
  // The kind depends on where the reply fails: text that is not JSON is a Protocol error, whereas
  // bytes that are not UTF-8 are an Io error. The lone line feed leaves an empty line, hence
  // column 0.
  const Case cases[] = {
      {"closed without writing", Action::close_without_writing(), IpcErrc::Protocol,
       "tray IPC protocol error: tray closed socket without writing a decision"},
      {"silence", Action::stay_silent(), IpcErrc::Timeout, "tray IPC timeout after 150ms"},
      {"only a line feed", Action::reply("\n"), IpcErrc::Protocol,
       "tray IPC protocol error: malformed response from tray: EOF while parsing a value at line 1 column 0"},
      {"two letters", Action::reply("ok\n"), IpcErrc::Protocol,
       "tray IPC protocol error: malformed response from tray: expected value at line 1 column 1"},
      {"not UTF-8", Action::reply("{\"kind\":\"\xff\"}\n"), IpcErrc::Io,
       "tray IPC I/O error: stream did not contain valid UTF-8"},
      {"over-long line", Action::reply(too_long), IpcErrc::Protocol,
       "tray IPC protocol error: reply line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that one tray is gone before the next listens on the same path.
    FakeTray tray(tmp / "tray", FakeTray::fixed(c.action));
    // Only the silent tray gets the short wait, and its expected text "150ms" must match this
    // value.
    auto r = exchange(R"(\\.\pipe\tray)", c.code == IpcErrc::Timeout ? 150ms : 5s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(c.code)) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
}

TEST_F(TrayClient, TheReplyDeadlineRunsOnTheInjectedSleeper) {
  FakeClock clock;
  runtime::FakeSleeper sleeper(clock);
  options.sleeper = &sleeper;
  FakeTray tray(tmp / "tray", FakeTray::fixed(Action::stay_silent()));
  boost::asio::io_context io;
  std::optional<Result<IpcMessage>> out;
  // The lambda itself is passed, not called, so co_spawn keeps it alive together with its captures
  // while the coroutine is suspended.
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto connecting = connect(R"(\\.\pipe\tray)", options);
    auto pipe = co_await std::move(connecting);
    if (!pipe) {
      out.emplace(std::move(pipe).error());
      co_return;
    }
    auto requesting = request(std::move(pipe).value(), kRequest, 35s, std::string(kConsentEndOfStream));
    out.emplace(co_await std::move(requesting));
  }, boost::asio::detached);
  // Runs one handler at a time until the reply wait is registered with the sleeper. A plain run()
  // would block here, because the tray stays silent and the fake time stands still. An early
  // result or a lack of work also ends the loop, and the assertion below then reports it.
  while (!out && sleeper.sleeping() == 0 && io.run_one() > 0) {
  }
  ASSERT_EQ(sleeper.sleeping(), 1u) << (out && !out->ok() ? out->error().message() : "");
  // 34 s of the 35 s have passed; poll() runs whatever is ready without blocking, and nothing may
  // have finished yet. One more second reaches the deadline, after which run() can drain the
  // remaining work.
  sleeper.advance(34s);
  io.poll();
  EXPECT_FALSE(out.has_value());
  sleeper.advance(1s);
  io.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->ok());
  EXPECT_TRUE(out->error().is(IpcErrc::Timeout));
  EXPECT_EQ(fmt_ipc_error(out->error()), "tray IPC timeout after 35s");
}

TEST_F(TrayClient, ShowsTheReplyTimeoutInWholeSeconds) {
  EXPECT_EQ(fmt_ipc_error(timeout_error(35s)), "tray IPC timeout after 35s");
  // 60 s stays "60s" and is not turned into minutes.
  EXPECT_EQ(fmt_ipc_error(timeout_error(60s)), "tray IPC timeout after 60s");
  EXPECT_EQ(error_detail(unavailable_error("connect timed out (2s) on \"x\"")), "connect timed out (2s) on \"x\"");
}

TEST_F(TrayClient, ConnectFailuresAreUnavailable) {
  struct Case {
    std::string path;
    std::string message;
  };
  // The first three names are refused by their form: the prefix is case-sensitive, and a drive
  // path is no pipe. The third needs its explicit length of 14, since a plain literal would end at
  // the embedded NUL and become the valid name "tr". The fourth is well formed but nobody listens
  // there, so it fails in the connect itself.
  const Case cases[] = {
      {R"(\\.\PIPE\tray)", R"(tray IPC unavailable: refusing non-pipe IPC endpoint "\\\\.\\PIPE\\tray")"},
      {R"(C:\temp\x)", R"(tray IPC unavailable: refusing non-pipe IPC endpoint "C:\\temp\\x")"},
      {std::string("\\\\.\\pipe\\tr\0ay", 14), R"(tray IPC unavailable: refusing non-pipe IPC endpoint "\\\\.\\pipe\\tr\0ay")"},
      {R"(\\.\pipe\nobody)", R"(tray IPC unavailable: connect failed on "\\\\.\\pipe\\nobody": )"},
  };
  for (const auto& c : cases) {
    auto r = exchange(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_TRUE(r.error().is(IpcErrc::Unavailable));
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    // Refused without waiting: a wait would have ended in the connect
    // timeout's own text, never in these.
    EXPECT_EQ(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  }
  // The loop checks only the start of this message, as the system's own text follows; the end
  // names the error kind.
  EXPECT_TRUE(exchange(R"(\\.\pipe\nobody)").error().message().ends_with("(NotFound)"));
}

TEST_F(TrayClient, BusyTrayTimesOutTheConnect) {
  FakeTray tray(tmp / "tray", FakeTray::fixed(Action::close_without_writing()),
                {.backlog = 0, .accept = false, .listen_uid = {}, .skip_request = false});
  // With the queue full and nothing accepting, each attempt finds the tray busy. Retries 20 ms
  // apart then use up the 200 ms budget, which is the figure in the message.
  tray.fill_accept_queue();
  auto r = exchange();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), R"(tray IPC unavailable: connect timed out (200ms) on "\\\\.\\pipe\\tray")");
}

TEST_F(TrayClient, RefusesATrayRunningAsAnotherUser) {
  if (!FakeTray::can_listen_as_other_user()) GTEST_SKIP() << "needs root to listen as another user";
  // The fixture leaves allowed_peer_uids empty, so this user is neither root, nor the agent's own,
  // nor listed.
  const uid_t other = testing::own_test_uid(0);
  FakeTray tray(tmp / "tray", FakeTray::fixed(Action::reply(kDecisionLine + "\n")),
                {.backlog = 16, .accept = true, .listen_uid = other, .skip_request = false});
  auto r = exchange();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(IpcErrc::Unavailable));
  EXPECT_NE(r.error().message().find("untrusted uid " + std::to_string(other)), std::string::npos)
      << r.error().message();
  // The peer is checked before the request is written, so a refused tray learns nothing of its
  // content.
  EXPECT_TRUE(tray.requests().empty()) << "nothing was written to it";
}

TEST(ClientOptions, ReadsTheTrustedUsersAndRefusesAMalformedList) {
  {
    auto o = client_options(std::nullopt);
    ASSERT_TRUE(o.ok());
    EXPECT_TRUE(o->allowed_peer_uids.empty());
    EXPECT_EQ(o->connect_timeout, 2s);
    EXPECT_EQ(o->runtime_dir, "/run/vesk");
  }
  {
    // A blank after the comma is accepted.
    auto o = client_options("1000, 1001");
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->allowed_peer_uids, (std::vector<uid_t>{1000, 1001}));
  }
  {
    // One bad entry refuses the whole list; 1000 is not kept on its own.
    EXPECT_FALSE(client_options("1000,bob").ok());
  }
}

}  // namespace
}  // namespace vesk::tray
