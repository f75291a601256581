/*
 * Tests the endpoint checks with plain values and a temporary folder, then runs the asynchronous
 * connect and line reading against a FakeTray listening on a real socket. The connect tests cover
 * each stage at which it can stop: no listener, a full queue, an open folder and a foreign user.
 * The line tests send one request per case and compare the framed reply or the error code. Fixture
 * gives both groups a fresh folder and short time limits.
 */
#include "platform/local-socket/local_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "platform/local-socket/local_stream.h"
#include "tests/fake-tray/fake_tray.h"
#include "tests/support/own_uid.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::local_socket {
namespace {

using namespace std::chrono_literals;
using testing::FakeTray;
using testing::TempDir;

TEST(ResolveEndpoint, MapsPipeNamesIntoRuntimeFolderAndRefusesTheRest) {
  const std::filesystem::path dir = "/run/vesk";
  struct Case {
    std::string endpoint;
    std::string expected;  // empty: refused
  };
  // The NUL case passes its length, 15, because a plain literal would end at the NUL and look like
  // a valid path. The upper-case PIPE case pins down that prefixes match by exact case.
  const Case cases[] = {
      {R"(\\.\pipe\vesk-tray)", "/run/vesk/vesk-tray"},
      {R"(\\?\pipe\vesk-tray)", "/run/vesk/vesk-tray"},
      {"/var/run/tray.sock", "/var/run/tray.sock"},
      {R"(\\.\PIPE\x)", ""},
      {R"(C:\temp\x)", ""},
      {"relative/tray.sock", ""},
      {"", ""},
      {std::string("/run/vesk/tr\0ay", 15), ""},
      {R"(\\.\pipe\)", ""},
      {R"(\\.\pipe\..)", ""},
      {R"(\\.\pipe\../../etc/x)", ""},
      {R"(\\.\pipe\sub/x)", ""},
  };
  for (const auto& c : cases) {
    auto r = resolve_endpoint(c.endpoint, dir);
    // An empty expected path is free to mean refusal, since an accepted endpoint gives a non-empty
    // path.
    if (c.expected.empty()) {
      ASSERT_FALSE(r.ok()) << c.endpoint;
      EXPECT_TRUE(r.error().is(LocalSocketErrc::InvalidEndpoint));
    } else {
      ASSERT_TRUE(r.ok()) << c.endpoint;
      EXPECT_EQ(r->string(), c.expected);
    }
  }
  // The quoted endpoint in the message has each backslash doubled, so the raw literal here shows
  // four where the input has two.
  EXPECT_EQ(resolve_endpoint(R"(\\.\PIPE\x)", dir).error().message(),
            R"(refusing non-pipe IPC endpoint "\\\\.\\PIPE\\x")");
}

TEST(SocketFolder, RefusesFoldersOthersMayWriteUnlessSticky) {
  TempDir tmp;
  struct Case {
    mode_t mode;
    bool accepted;
  };
  // 01777 differs from 0777 only by the sticky bit, which decides the outcome. 0770 and 0702 show
  // that group write or other write alone is enough for a refusal.
  for (auto c : {Case{0700, true}, Case{0755, true}, Case{01777, true}, Case{0777, false}, Case{0770, false},
                 Case{0702, false}}) {
    // chmod is not subject to the umask, so the folder gets exactly the mode listed.
    ASSERT_EQ(::chmod(tmp.path().c_str(), c.mode), 0);
    auto r = check_socket_folder(tmp / "tray.sock");
    EXPECT_EQ(r.ok(), c.accepted) << std::oct << c.mode;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is(LocalSocketErrc::UnsafeFolder));
    }
  }
  ::chmod(tmp.path().c_str(), 0700);
  // Here the parent folder itself is missing, which passes the check and is left for connect to
  // report.
  EXPECT_TRUE(check_socket_folder(tmp / "missing" / "tray.sock").ok());
}

TEST(PeerUids, ParsesTheTrustedListAndTrustsRootAndSelf) {
  EXPECT_EQ(*parse_uid_list(""), std::vector<uid_t>{});
  EXPECT_EQ(*parse_uid_list(" 1000, 1001 "), (std::vector<uid_t>{1000, 1001}));
  // Each entry fails for its own reason: an empty last item, letters, a sign, a wrong separator,
  // the reserved id (uid_t)-1, and a number too large for 32 bits.
  for (const char* bad : {"1000,", "abc", "-1", "1000;1001", "4294967295", "99999999999"}) {
    EXPECT_FALSE(parse_uid_list(bad).ok()) << bad;
  }
  const uid_t listed[] = {4242};
  EXPECT_TRUE(peer_uid_trusted(0, {}));
  EXPECT_TRUE(peer_uid_trusted(::geteuid(), {}));
  // 4242 is trusted through the list; its neighbour 4243 shows that membership needs an exact
  // match.
  EXPECT_TRUE(peer_uid_trusted(4242, listed));
  EXPECT_FALSE(peer_uid_trusted(4243, listed));
}

TEST(FormatDuration, ShowsTheLargestExactUnit) {
  EXPECT_EQ(format_duration(35s), "35s");
  EXPECT_EQ(format_duration(2s), "2s");
  // 1500 ms is at least one second, so seconds are used and the rest of 500000000 ns trims to "5".
  // 250 ms stays below a second and keeps its own unit.
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(250ms), "250ms");
  EXPECT_EQ(format_duration(100us), "100us");
  EXPECT_EQ(format_duration(7ns), "7ns");
}

// --- connect -------------------------------------------------------------

struct Fixture : ::testing::Test {
  TempDir tmp;
  // The budget is long enough for several 20 ms retries yet keeps the timeout test short. The
  // runtime folder is the temporary one, so pipe names resolve inside it.
  ConnectOptions options() const {
    ConnectOptions o;
    o.runtime_dir = tmp.path();
    o.connect_timeout = 300ms;
    o.busy_retry = 20ms;
    return o;
  }
};

using Connect = Fixture;

TEST_F(Connect, NoListenerFailsAtOnceWithNotFound) {
  auto start = std::chrono::steady_clock::now();
  auto r = testing::run_async(connect(R"(\\.\pipe\nobody-home)", options()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(LocalSocketErrc::ConnectFailed));
  EXPECT_TRUE(r.error().message().starts_with(R"(connect failed on "\\\\.\\pipe\\nobody-home": )"))
      << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with("(NotFound)")) << r.error().message();
  // The bound lies below the 300 ms budget, so a connect that retried on a missing socket until
  // its deadline would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_F(Connect, BusyListenerTimesOutAfterTheBudget) {
  FakeTray tray(tmp / "busy", FakeTray::fixed(FakeTray::Action::close_without_writing()),
                {.backlog = 0, .accept = false, .listen_uid = {}, .skip_request = false});
  // With the queue full and nobody accepting, each attempt gets EAGAIN and connect stays in its
  // retry loop.
  tray.fill_accept_queue();
  auto start = std::chrono::steady_clock::now();
  auto r = testing::run_async(connect(R"(\\.\pipe\busy)", options()));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(LocalSocketErrc::ConnectTimedOut));
  EXPECT_EQ(r.error().message(), R"(connect timed out (300ms) on "\\\\.\\pipe\\busy")");
  // The clock was started before connect computed its deadline, and the timeout is reported only
  // once that deadline has passed, so the elapsed time cannot be shorter than the budget.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 2s);
}

TEST_F(Connect, RefusesSocketInFolderOthersMayWrite) {
  FakeTray tray(tmp / "tray", FakeTray::answer_decision("allow"));
  // The mode changes after the tray has bound its socket, so a working listener is there and the
  // folder alone causes the refusal.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  auto r = testing::run_async(connect((tmp / "tray").string(), options()));
  ::chmod(tmp.path().c_str(), 0700);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(LocalSocketErrc::UnsafeFolder));
  // Zero connections shows that the folder is checked before any connect is tried.
  EXPECT_EQ(tray.connections(), 0);
}

TEST_F(Connect, ChecksTheListenersUser) {
  // Without the right to listen as another user the listener would run as the test's own user,
  // which is trusted, and nothing would be refused.
  if (!FakeTray::can_listen_as_other_user()) GTEST_SKIP() << "needs root to listen as another user";
  const uid_t other = testing::own_test_uid(0);
  FakeTray tray(tmp / "foreign", FakeTray::answer_decision("allow"),
                {.backlog = 16, .accept = true, .listen_uid = other, .skip_request = false});
  // The first connect does not list the foreign user. The second reaches the same listener with
  // the user listed, so the list is the only difference between them.
  auto refused = testing::run_async(connect((tmp / "foreign").string(), options()));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(LocalSocketErrc::PeerRejected));
  EXPECT_NE(refused.error().message().find("untrusted uid " + std::to_string(other)), std::string::npos);

  auto listed = options();
  listed.allowed_peer_uids = {other};
  // The socket must not outlive the io_context it was made on.
  bool connected = testing::run_async([&]() -> boost::asio::awaitable<bool> {
    // Only the bool leaves the coroutine; the Socket inside the result is destroyed before it
    // ends.
    co_return (co_await connect((tmp / "foreign").string(), listed)).ok();
  }());
  EXPECT_TRUE(connected);
}

// --- line I/O --------------------------------------------------------------

struct LineCase {
  const char* name;
  FakeTray::Action action;
  // Passed to read_line as max_bytes.
  std::size_t cap;
  std::string expected;  // the line, or the error code name below
  std::optional<LocalSocketErrc> error;
};

using ReadLine = Fixture;

TEST_F(ReadLine, FramesOneLineAndReportsEachFailure) {
  using A = FakeTray::Action;
  // Exactly as long as the cap of 64 used below: with a line feed it fits, and with one more "x"
  // it is over.
  const std::string big(64, 'x');
  const LineCase cases[] = {
      {"line feed ends the line", A::reply("{\"a\":1}\nsecond line\n"), 1024, "{\"a\":1}", {}},
      {"carriage return stays for the decoder", A::reply("{}\r\n"), 1024, "{}\r", {}},
      {"close without line feed", A::reply("{\"a\":1}"), 1024, "{\"a\":1}", {}},
      {"a line written a byte at a time", A::trickled_reply("{\"a\":1}\nrest", 2ms), 1024, "{\"a\":1}", {}},
      {"only a line feed", A::reply("\n"), 1024, "", {}},
      {"close without writing", A::close_without_writing(), 1024, "", LocalSocketErrc::ClosedWithoutData},
      {"silence", A::stay_silent(), 1024, "", LocalSocketErrc::ReadTimedOut},
      {"line exactly at the cap", A::reply(big + "\n"), 64, big, {}},
      {"line over the cap", A::reply(big + "x\n"), 64, "", LocalSocketErrc::LineTooLong},
      {"over the cap without line feed", A::reply(std::string(100000, 'y')), 64, "", LocalSocketErrc::LineTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new tray on the same path, and its destruction at the end of the round
    // comes before the next one listens.
    FakeTray tray(tmp / "tray", FakeTray::fixed(c.action));
    // The closure is a temporary that lives until the end of this full statement, so the
    // references it captures hold while run_async drives the coroutine.
    auto r = testing::run_async([&]() -> boost::asio::awaitable<Result<std::string>> {
      auto socket = co_await connect((tmp / "tray").string(), options());
      if (!socket) co_return socket.error();
      VESK_CO_TRY(co_await write_all(*socket, "{\"kind\":\"x\"}\n"));
      // 150 ms ends the silent case quickly and leaves room for the trickled one: its line is 8
      // bytes with the line feed, about 16 ms at 2 ms each. Eight reads charged 4 KiB come to 32
      // KiB, well inside the 128 KiB burst, so pacing does not slow it.
      auto line = co_await read_line(*socket, c.cap, 150ms, runtime::real_sleeper());
      if (!line) co_return line.error();
      // The wiped characters are copied into a plain string for comparison, which is fine for test
      // data.
      co_return std::string(line->begin(), line->end());
    }());
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is(*c.error)) << r.error().message();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.expected);
    }
    // Holds for the failing cases too: the request was written in full before the reply went
    // wrong. The tray records it without its line feed.
    EXPECT_EQ(tray.requests(), std::vector<std::string>{"{\"kind\":\"x\"}"});
  }
}

}  // namespace
}  // namespace vesk::platform::local_socket
