#include "host-agent/doctor-server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <regex>
#include <thread>

#include "host-agent/doctor-server/page.h"
#include "platform/fd/door.h"
#include "platform/process/process.h"
#include "tests/support/as_user.h"
#include "tests/support/descriptors.h"
#include "tests/support/own_uid.h"
#include "tests/support/page_peers.h"
#include "tests/support/temp_dir.h"

namespace vesk::doctor_server {
namespace {

using namespace std::chrono_literals;

// A blocking client socket to 127.0.0.1.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  void close_write() { ::shutdown(fd_, SHUT_WR); }
  // Sends what the connection takes now, without waiting: the bytes taken,
  // 0 when it is full.
  std::size_t send_now(std::string_view bytes) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // One whole response (head and Content-Length bytes), without waiting
  // for the server to close.
  std::string read_response() {
    std::string out;
    char buf[4096];
    for (;;) {
      if (const auto end = out.find("\r\n\r\n"); end != std::string::npos) {
        std::smatch m;
        const std::string head = out.substr(0, end);
        if (std::regex_search(head, m, std::regex("Content-Length: ([0-9]+)")) &&
            out.size() >= end + 4 + std::stoul(m[1].str())) {
          return out;
        }
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Whether bytes or the close can be read within `wait`.
  bool readable_within(std::chrono::milliseconds wait) {
    pollfd watched{fd_, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(wait.count())) > 0;
  }
  // Whether the server has closed the connection (waits for it).
  bool closed_by_peer() {
    char buf[64];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) continue;
      return n == 0 || errno == ECONNRESET;
    }
  }
  // Whether the connection is open and nothing has come from the server.
  bool still_open() {
    char buf[1];
    return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Whether the server has closed a connection it already half-closed: a
  // byte sent to it then comes back as a reset (waits for it a while).
  bool reset_when_written() {
    char buf[4096];
    for (int i = 0; i < 2000; ++i) {
      if (::send(fd_, "x", 1, MSG_NOSIGNAL) < 0) return errno == EPIPE || errno == ECONNRESET;
      while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      if (errno == ECONNRESET) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Whether the server has not closed the connection (it may have answered).
  bool still_open_or_answered() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  // Everything until the server closes.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

struct Response {
  int status = 0;
  std::vector<std::string> head;  // lines after the status line
  std::string body;
};

Response parse(const std::string& raw) {
  Response r;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string_view head(raw.data(), end);
  r.body = raw.substr(end + 4);
  std::size_t at = 0;
  bool first = true;
  while (at <= head.size()) {
    const auto nl = head.find("\r\n", at);
    const std::string_view line = head.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (first) {
      r.status = std::stoi(std::string(line.substr(9, 3)));
      first = false;
    } else {
      r.head.emplace_back(line);
    }
    if (nl == std::string_view::npos) break;
    at = nl + 2;
  }
  return r;
}

std::string header(const Response& r, std::string_view name) {
  for (const auto& line : r.head) {
    if (line.starts_with(std::string(name) + ": ")) return line.substr(name.size() + 2);
  }
  return {};
}

std::string json_string_member(const std::string& body, const std::string& key) {
  std::smatch m;
  const std::regex re("\"" + key + "\":\"([^\"]*)\"");
  return std::regex_search(body, m, re) ? m[1].str() : std::string();
}

class DoctorServerTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.set(std::chrono::system_clock::time_point(1'800'000'000'000ms)); }

  void start(std::uint16_t preferred = 0) {
    handle_ = launch(preferred);
    ASSERT_TRUE(handle_);
    port_ = handle_->addr.port();
    while (threads_.size() < io_threads_) threads_.emplace_back([this] { io_.run(); });
  }

  std::optional<DoctorHandle> launch(std::uint16_t preferred) {
    context_.health_file = dir_ / "state" / "health.json";
    context_.health_folder = *platform::fs::HeldFolder::open_by_name(dir_ / "state", true);
    context_.gateway_url = "https://gw.example";
    context_.preferred_port = preferred;
    ServerOptions options;
    options.clock = &clock_;
    options.sleeper = &sleeper_;
    options.random = [this](std::span<std::uint8_t> out) {
      if (random_fails_) return false;
      for (auto& b : out) b = static_cast<std::uint8_t>(counter_++ * 37 + 11);
      return true;
    };
    options.repair_help = std::string(kRepairHelp);
    options.upgrade_host = "updates.example";
    options.linger = linger_;
    options.accept_error_pause = accept_error_pause_;
    options.accept_burst = accept_burst_;
    options.accept_interval = accept_interval_;
    options.accept_fault_for_test = accept_fault_;
    options.held_connections = held_;
    options.peer_read_burst = read_burst_;
    options.operator_look_period = look_;
    options.operator_room = room_;
    if (console_) options.console_user = [uid = *console_] { return std::optional<uid_t>(uid); };
    options.run = [this](doctor::DoctorContext) -> boost::asio::awaitable<doctor::ReadinessReport> {
      runs_ += 1;
      if (run_delay_ > 0ms) co_await sleeper_.sleep_for(run_delay_);
      doctor::ReadinessReport report;
      report.generated_at = "run-" + std::to_string(runs_.load());
      report.device_id = "dev-1";
      report.support_code = "a1b2c3d4";
      report.headline = "<b>x</b>";
      doctor::ReadinessRung rung;
      rung.id = "cloud_health";
      rung.evidence = json::Value(json::Object{});
      report.rungs.push_back(rung);
      co_return report;
    };
    std::string error;
    auto handle = doctor_server::start(context_, std::move(options), io_.get_executor(), error);
    EXPECT_TRUE(handle) << error;
    return handle;
  }

  void TearDown() override {
    if (left_running_ > 0) ::kill(left_running_, SIGKILL);
    if (handle_) handle_->abort();
    work_.reset();
    // Everything the endpoint started ends once aborted and its clients gone.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::string host() const { return "localhost:" + std::to_string(port_); }

  Response request(const std::string& method, const std::string& target, const std::string& extra_headers = {}) {
    Client c(port_);
    c.send(method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra_headers + "\r\n");
    return parse(c.read_all());
  }

  std::string nonce_in_file() {
    auto text = testing::TempDir::read(dir_ / "state" / "doctor-nonce.json");
    return text ? json_string_member(*text, "nonce") : std::string();
  }

  Response exchange(const std::string& nonce) { return request("POST", "/doctor/session", "X-Doctor-Nonce: " + nonce + "\r\n"); }

  void wait_sleeping(std::size_t n) {
    for (int i = 0; i < 2000 && sleeper_.sleeping() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(sleeper_.sleeping(), n);
  }
  std::size_t open_connections() const { return handle_->open_connections_for_test(); }
  // Until exactly `n` connections are accepted and not ended.
  void wait_open(std::size_t n) {
    for (int i = 0; i < 4000 && open_connections() != n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(open_connections(), n);
  }

  std::string generated_at(const std::string& target) {
    return json_string_member(request("GET", target).body, "generated_at");
  }
  int full_run(const std::string& token) {
    return request("GET", "/selftest?level=full", "Authorization: Bearer " + token + "\r\n").status;
  }

  testing::TempDir dir_;
  FakeClock clock_;
  runtime::FakeSleeper sleeper_{clock_};
  doctor::DoctorContext context_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  // The agent runs the endpoint on every worker thread of its runtime; a
  // test that is about connections racing each other does the same.
  std::size_t io_threads_ = 1;
  std::vector<std::thread> threads_;
  std::optional<DoctorHandle> handle_;
  std::uint16_t port_ = 0;
  std::atomic<int> runs_{0};
  std::chrono::milliseconds run_delay_{0};
  std::chrono::milliseconds linger_{1000};
  std::chrono::milliseconds accept_error_pause_{100};
  // No pace on accepting unless a test is about it.
  std::int64_t accept_burst_ = 1'000'000;
  std::chrono::steady_clock::duration accept_interval_ = kAcceptInterval;
  std::function<boost::system::error_code()> accept_fault_;
  std::size_t held_ = kHeldConnections;
  // Each user's read budget spent only where a test is about it: the test
  // process is one user, whose many requests would otherwise wait on the
  // fake clock.
  std::int64_t read_burst_ = std::int64_t{1} << 40;
  std::size_t room_ = kOperatorRoom;
  // No look for the operator's connections unless a test is about it: the
  // test process is root, whose connections would be let ahead.
  std::chrono::milliseconds look_{0};
  // The user at the console, when a test names one.
  std::optional<uid_t> console_;
  bool random_fails_ = false;
  int counter_ = 0;
  pid_t left_running_ = -1;  // a grandchild a test left running; killed at the end
};

const std::vector<std::string> kFixedLines = {"Cache-Control: no-store", "X-Content-Type-Options: nosniff",
                                              "Referrer-Policy: no-referrer", "Connection: close"};

void expect_fixed_head(const Response& r) {
  ASSERT_GE(r.head.size(), 6u);
  EXPECT_TRUE(r.head[0].starts_with("Content-Type: "));
  EXPECT_EQ(r.head[1], "Content-Length: " + std::to_string(r.body.size()));
  EXPECT_EQ(std::vector<std::string>(r.head.begin() + 2, r.head.begin() + 6), kFixedLines);
}

TEST_F(DoctorServerTest, HostHeaderMustNameLoopbackAndThisPort) {
  start();
  const std::string p = std::to_string(port_);
  struct Case {
    std::string host_line;
    int status;
  };
  const std::vector<Case> cases = {
      {"Host: localhost:" + p, 200},   {"Host: [::1]:" + p, 200},        {"host:   127.0.0.1:+" + p + "  ", 200},
      {"Host: 127.0.0.1", 403},        {"Host: LOCALHOST:" + p, 403},    {"Host: localhost:" + std::to_string(port_ + 1), 403},
      {"", 403},                       {"Host: [::1]" + p, 403},         {"Host: evil.example:" + p, 403},
      {"Host: localhost:99999", 403},  {"Host: localhost:", 403},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.send("GET /doctor HTTP/1.1\r\n" + c.host_line + (c.host_line.empty() ? "" : "\r\n") + "\r\n");
    const Response r = parse(client.read_all());
    EXPECT_EQ(r.status, c.status) << c.host_line;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "host not allowed") << c.host_line;
    }
    expect_fixed_head(r);
  }
}

// The daemon's stop waits while the page is being read, measured on the
// steady cell: a refused Host is no read, and the fake steady clock's start
// (0) is a real reading, not "never read".
TEST_F(DoctorServerTest, ReadCellsFollowRequestsThatPassTheHostCheck) {
  start();
  EXPECT_EQ(handle_->last_read_ms->load(), 0);
  EXPECT_EQ(handle_->last_read_steady_ms->load(), kNeverRead);
  {
    Client refused(port_);
    refused.send("GET /doctor HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    ASSERT_EQ(parse(refused.read_all()).status, 403);
  }
  EXPECT_EQ(handle_->last_read_ms->load(), 0);
  EXPECT_EQ(handle_->last_read_steady_ms->load(), kNeverRead);

  ASSERT_EQ(request("GET", "/nowhere").status, 404);
  EXPECT_EQ(handle_->last_read_ms->load(), 1'800'000'000'000);
  EXPECT_EQ(handle_->last_read_steady_ms->load(), 0);

  clock_.set(clock_.now() - 1h);
  clock_.advance(30s);
  ASSERT_EQ(request("GET", "/nowhere").status, 404);
  EXPECT_EQ(handle_->last_read_ms->load(), 1'800'000'000'000 - 3'600'000 + 30'000);
  EXPECT_EQ(handle_->last_read_steady_ms->load(), 30'000);
}

TEST_F(DoctorServerTest, MalformedOversizedAndUnknownRequests) {
  start();
  {  // 8193 bytes without a blank line, the peer still sending
    Client c(port_);
    c.send(std::string(8193, 'a'));
    c.send(std::string(4096, 'b'));
    const Response r = parse(c.read_all());
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "request too large");
    expect_fixed_head(r);
  }
  {  // a head of exactly 8192 bytes is served
    std::string head = "GET /selftest HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: ";
    head += std::string(8192 - head.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 8192u);
    Client c(port_);
    c.send(head);
    EXPECT_EQ(parse(c.read_all()).status, 200);
  }
  struct Case {
    std::string bytes;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", 400, "bad request"},
      {"GET\r\n\r\n", 400, "bad request"},
      {"GET /doctor HTTP/1.1", 403, "host not allowed"},  // closed without a blank line
      {"GET /doctor/session HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404, "not found"},
      {"POST /doctor HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404, "not found"},
      {"get /doctor HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404, "not found"},
      {"POST /doctor/session HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 400, "missing nonce header"},
  };
  for (const auto& c : cases) {
    Client client(port_);
    if (!c.bytes.empty()) client.send(c.bytes);
    client.close_write();
    const Response r = parse(client.read_all());
    EXPECT_EQ(r.status, c.status) << c.bytes;
    EXPECT_EQ(r.body, c.body) << c.bytes;
    EXPECT_EQ(header(r, "Content-Type"), "text/plain") << c.bytes;
  }
}

// The window counts requests that were to run the probes, refused ones
// included: six forced runs, then refusals, then the window is full.
TEST_F(DoctorServerTest, SixtyProbeRunsPerWindowThenANewWindow) {
  start();
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(request("GET", "/selftest?refresh=1").body.find("too many requests"), std::string::npos) << i;
  }
  const Response refused = request("GET", "/selftest?refresh=1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many requests");
  EXPECT_EQ(runs_.load(), 6);
  // Requests that run no probe are still answered in the full window.
  EXPECT_EQ(request("GET", "/doctor").status, 200);
  EXPECT_EQ(request("GET", "/selftest").status, 200);
  EXPECT_EQ(request("GET", "/nowhere").status, 404);
  clock_.advance(10001ms);
  EXPECT_EQ(request("GET", "/selftest?refresh=1").status, 200);
}

// A page of another site may navigate a window of its own to the page as
// often as it likes (a link must keep working): that must neither lock the
// routes nor spend the operator's runs.
TEST_F(DoctorServerTest, CrossSiteNavigationsNeitherLockTheRoutesNorSpendRuns) {
  start();
  const std::string p = std::to_string(port_);
  const std::string navigation = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  for (int i = 0; i < 100; ++i) ASSERT_EQ(request("GET", "/doctor?i=" + std::to_string(i), navigation).status, 200) << i;
  const std::string own = "Sec-Fetch-Site: same-origin\r\nOrigin: http://localhost:" + p + "\r\n";
  // The page's own load, its report from the cache, many times over.
  EXPECT_EQ(request("GET", "/doctor").status, 200);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(request("GET", "/selftest", own).status, 200) << i;
  EXPECT_EQ(runs_.load(), 1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(request("GET", "/selftest?refresh=1", own).status, 200) << i;
  EXPECT_EQ(runs_.load(), 7);
}

// Each load of the page from another site's link makes the page's script ask
// for the report; the next load aborts that fetch. While the probes are slow
// those fetches must neither hold connection slots nor start runs of their
// own, or the operator is shut out until they end.
TEST_F(DoctorServerTest, AbortedPageLoadsFromAnotherSiteLeaveTheOperatorAnswered) {
  start();
  run_delay_ = 25s;
  const std::string p = std::to_string(port_);
  const std::string navigation = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  const std::string own = "Sec-Fetch-Site: same-origin\r\nOrigin: http://127.0.0.1:" + p + "\r\n";
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(request("GET", "/doctor?i=" + std::to_string(i), navigation).status, 200) << i;
    Client fetch(port_);
    fetch.send("GET /selftest?level=verdict HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + own + "\r\n");
  }  // each fetch aborted: its connection closed unanswered
  // No connection is left waiting for the one run.
  wait_open(0);

  EXPECT_EQ(request("GET", "/doctor").status, 200);
  // That load's connection drains until its client has gone.
  wait_open(0);
  Client report(port_);
  report.send("GET /selftest?level=verdict HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + own + "\r\n");
  wait_open(1);
  // The run waits on the clock (begun by the aborted fetches, or by this
  // report once its head is read): only then is the clock moved past it.
  wait_sleeping(3);  // the rotation, the sweep and the run
  sleeper_.advance(25s);
  const Response r = parse(report.read_all());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_string_member(r.body, "generated_at"), "run-1");
  EXPECT_EQ(runs_.load(), 1);  // every miss waited for the same run

  // The cache counts from the run's end: fresh for a whole minute after it.
  run_delay_ = 0ms;
  clock_.advance(59999ms);
  EXPECT_EQ(generated_at("/selftest"), "run-1");
  clock_.advance(1ms);
  EXPECT_EQ(generated_at("/selftest"), "run-2");
}

// A local peer that keeps sending after its head while its report is being
// made is read up to a burst and then at a slow pace: its connection fills
// and it waits, instead of the endpoint reading all it sends as fast as it
// comes for as long as the run lasts. It is still answered.
TEST_F(DoctorServerTest, APeerThatKeepsSendingWhileItsReportIsMadeIsReadAtASlowPace) {
  read_burst_ = kPeerReadBurstBytes;
  start();
  run_delay_ = 25s;
  Client flood(port_);
  flood.send("GET /selftest HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  wait_sleeping(3);  // the rotation, the run and the sweep of the deadlines
  const std::string chunk(64 * 1024, 'x');
  std::size_t sent = 0;
  // Until the endpoint pauses its reading (a fourth sleeper), or far past
  // what any connection holds unread.
  while (sleeper_.sleeping() < 4 && sent < (std::size_t{256} << 20)) {
    const std::size_t n = flood.send_now(chunk);
    sent += n;
    if (n == 0) std::this_thread::sleep_for(1ms);
  }
  const bool paused = sleeper_.sleeping() == 4;
  EXPECT_TRUE(paused) << sent << " bytes were read without pause";
  if (paused) {
    // With the clock standing still nothing more is read: the connection
    // fills, and stays full.
    for (int quiet = 0; quiet < 50 && sent < (std::size_t{256} << 20); ++quiet) {
      const std::size_t n = flood.send_now(chunk);
      sent += n;
      if (n > 0) quiet = 0;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_LT(sent, std::size_t{64} << 20);
    EXPECT_EQ(flood.send_now(chunk), 0u);
  }
  sleeper_.advance(25s);
  EXPECT_EQ(parse(flood.read_response()).status, 200);
}

// The peer of a full report that went away gives its slot back too.
TEST_F(DoctorServerTest, AFullReportNobodyWaitsForHoldsNoSlot) {
  start();
  const std::string token = json_string_member(exchange(nonce_in_file()).body, "token");
  ASSERT_FALSE(token.empty());
  run_delay_ = 25s;
  for (std::size_t i = 0; i < kConnectionPermits; ++i) {
    Client gone(port_);
    gone.send("GET /selftest?level=full HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token +
              "\r\n\r\n");
    for (int k = 0; k < 2000 && runs_.load() <= static_cast<int>(i); ++k) std::this_thread::sleep_for(1ms);
    if (i % 5 == 4) clock_.advance(10001ms);  // keep the forced-run limit out of the way
  }
  for (int i = 0; i < 2000 && request("GET", "/nowhere").status != 404; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(request("GET", "/doctor").status, 200);
  // The runs end by themselves.
  for (int i = 0; i < 2000 && sleeper_.sleeping() != 1; ++i) {
    sleeper_.advance(25s);
    std::this_thread::sleep_for(1ms);
  }
}

// Any local process can open connections and send nothing, or a byte now
// and then: while they read their heads they must not hold the slots that
// answer the operator.
TEST_F(DoctorServerTest, IdleAndTricklingConnectionsLeaveThePageAnswered) {
  start();
  // Opened again once cut at their head deadline.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<Client>> idle;
    std::vector<std::unique_ptr<Client>> trickling;
    for (std::size_t i = 0; i < kConnectionPermits; ++i) idle.push_back(std::make_unique<Client>(port_));
    for (std::size_t i = 0; i < kConnectionPermits; ++i) {
      trickling.push_back(std::make_unique<Client>(port_));
      trickling.back()->send("G");
    }
    for (auto& c : trickling) c->send("E");
    const Response page = request("GET", "/doctor");
    EXPECT_EQ(page.status, 200) << round;
    EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(request("GET", "/nowhere").status, 404) << round;
    // Each is still cut at its own head deadline.
    sleeper_.advance(10s);
    for (auto& c : idle) EXPECT_TRUE(c->closed_by_peer()) << round;
    for (auto& c : trickling) EXPECT_TRUE(c->closed_by_peer()) << round;
  }
}

// What the listener holds is bounded: past the bound the user holding the
// most (here the only one) loses the connection that has been reading
// longest, so the operator's fresh connection, whose head arrives at once,
// is read and answered.
TEST_F(DoctorServerTest, TheOldestUnfinishedHeadMakesRoomWhenTheListenerIsFull) {
  held_ = 8;
  start();
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < held_; ++i) idle.push_back(std::make_unique<Client>(port_));
  wait_open(held_);
  EXPECT_EQ(request("GET", "/doctor").status, 200);
  EXPECT_TRUE(idle[0]->closed_by_peer());
  EXPECT_TRUE(idle[1]->still_open());
  EXPECT_TRUE(idle.back()->still_open());
}

// One local process opening connections as fast as it can, sending nothing
// and keeping only its newest 64: the server pushes out its oldest reader
// from the accept loop while that connection's own read ends on another
// thread as the client closes it. Each connection's parts and its cut must
// run one at a time, or the race ends the process.
TEST_F(DoctorServerTest, AFloodOfConnectionsClosedAsTheyArePushedOutLeavesThePageAnswered) {
  io_threads_ = 4;
  held_ = 64;
  start();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::deque<int> open;
  std::size_t opened = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);  // out of local ports for a moment: go on with what is open
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ++opened;
    open.push_back(fd);
    // At the pace the server takes them (each waits on its head deadline),
    // as an attacker facing the optimized agent gets: connections it has not
    // taken yet cannot be pushed out.
    const std::size_t reading = std::min(open.size(), held_);
    for (int i = 0; i < 2000 && open_connections() < reading; ++i) std::this_thread::yield();
    if (open.size() > held_) {
      ::close(open.front());
      open.pop_front();
    }
  }
  for (const int fd : open) ::close(fd);
  EXPECT_GT(opened, 2 * held_);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(request("GET", "/doctor").status, 200) << i;
}

// Clients that send a whole head and then neither read nor close: once
// answered they cost a place among the connections being read, not a slot
// to answer, so the operator's loads are still answered.
TEST_F(DoctorServerTest, AnsweredConnectionsThatNeverCloseLeaveTheOperatorAnswered) {
  start();
  const std::string head = "GET /doctor HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  std::vector<std::unique_ptr<Client>> holding;
  const auto hold = [&](std::unique_ptr<Client>& c) {
    c = std::make_unique<Client>(port_);
    c->send(head);
  };
  holding.resize(40);
  for (auto& c : holding) hold(c);
  for (int load = 0; load < 6; ++load) {
    // Those closed are opened again, as such a client would.
    for (auto& c : holding) {
      if (!c->still_open_or_answered()) hold(c);
    }
    std::this_thread::sleep_for(20ms);
    const Response page = request("GET", "/doctor");
    EXPECT_EQ(page.status, 200) << load;
  }
}

// Connections are taken from the kernel's queue at the listener's pace: a
// burst, then one per interval of the clock. Past the burst a connection
// waits in the kernel's queue, untaken, unread and unanswered, until the
// clock earns it its turn.
TEST_F(DoctorServerTest, ConnectionsAreTakenAtTheListenersPace) {
  accept_burst_ = 3;
  accept_interval_ = 1s;
  start();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(request("GET", "/nowhere").status, 404) << i;
  wait_open(0);
  {
    Client waiting(port_);
    waiting.send("GET /nowhere HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    wait_sleeping(3);  // the rotation, the sweep and the accept loop's pause
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(waiting.still_open());
    EXPECT_EQ(open_connections(), 0u);
    sleeper_.advance(1s);
    EXPECT_EQ(parse(waiting.read_all()).status, 404);
  }
  // One more interval's worth, no more: the next waits again.
  wait_open(0);
  Client next(port_);
  next.send("GET /nowhere HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(next.still_open());
  sleeper_.advance(1s);
  EXPECT_EQ(parse(next.read_all()).status, 404);
}

// Another local user's small program, run as `uid`: opens `connections`
// connections to the page and sends `head` on each, then holds them until
// released; or makes `requests` requests of `target` one after the other,
// telling how many were refused with 429.
class OtherUser {
 public:
  OtherUser(uid_t uid, std::uint16_t port) : uid_(uid), port_(port) {}
  ~OtherUser() { release(); }

  // Returns once every connection is open and its head sent.
  void hold(std::size_t connections, const std::string& head) {
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    release_ = release[1];
    const std::uint16_t port = port_;
    const uid_t uid = uid_;
    thread_ = std::thread([=] {
      testing::run_as_user(uid, uid, [&] {
        ::close(ready[0]);
        ::close(release[1]);
        std::vector<int> held;
        for (std::size_t i = 0; i < connections; ++i) {
          const int fd = connect_to(port);
          if (fd < 0) return false;
          if (!head.empty()) (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
          held.push_back(fd);
        }
        (void)::write(ready[1], "r", 1);
        char byte;
        while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        for (int fd : held) ::close(fd);
        return true;
      });
      ::close(ready[1]);
      ::close(release[0]);
    });
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
  }

  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (thread_.joinable()) thread_.join();
  }

 private:
  static int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  uid_t uid_;
  std::uint16_t port_;
  int release_ = -1;
  std::thread thread_;
};

// Local users other than root and the one at the console hold together at
// most the listener's bound less the operator's room, and past their bound
// the one holding most loses its oldest: connections another user holds
// open never take the operator's room, and the operator's own loads, its
// newest connections, are answered.
TEST_F(DoctorServerTest, AnotherUsersHeldConnectionsLeaveTheOperatorsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  held_ = 12;
  room_ = 4;
  start();
  OtherUser other(testing::own_test_uid(0), port_);
  other.hold(20, "GET /doctor HTTP/1.1\r\n");
  wait_open(held_ - room_);
  // The operator's idle connections fill its room; its page is still
  // answered, the other user giving up its oldest.
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < room_; ++i) idle.push_back(std::make_unique<Client>(port_));
  wait_open(held_);
  for (int load = 0; load < 3; ++load) EXPECT_EQ(request("GET", "/doctor").status, 200) << load;
  for (auto& c : idle) EXPECT_TRUE(c->still_open());
  other.release();
}

// While the pace holds connections back in the kernel's queue, the
// operator's (root's here) is let ahead of another user's at the next look,
// without waiting for the pace.
TEST_F(DoctorServerTest, TheOperatorsConnectionIsLetAheadOfAnotherUsersQueued) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  accept_burst_ = 1;
  accept_interval_ = 1h;
  look_ = 200ms;
  start();
  EXPECT_EQ(request("GET", "/nowhere").status, 404);
  OtherUser other(testing::own_test_uid(0), port_);
  other.hold(5, "GET /nowhere HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  Client mine(port_);
  mine.send("GET /nowhere HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  wait_sleeping(3);  // the rotation, the sweep and the accept loop
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(mine.still_open());
  sleeper_.advance(look_);
  EXPECT_EQ(parse(mine.read_all()).status, 404);
  other.release();
}

// A listener of the test's own on a loopback port, standing for the
// `doctor` command's: what its browser connects to.
class OwnPort {
 public:
  OwnPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &length), 0);
    port_ = ntohs(addr.sin_port);
  }
  std::uint16_t port() const { return port_; }
  // The next connection made to it.
  platform::fd::UniqueFd take() { return platform::fd::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  platform::fd::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// The operator's door: a connection handed over through it is answered at
// once while the pace holds every connection to the page's port back in the
// kernel's queue, its Host naming the port it came to (the page's own port
// is refused there, as another port is on the page's); the page, the nonce
// exchange and the report are the page's own. Another user than the
// agent's, root and the one at the console is closed at the door.
TEST_F(DoctorServerTest, TheOperatorsDoorIsAnsweredWhileThePaceHoldsThePagesQueue) {
  accept_burst_ = 1;
  accept_interval_ = 1h;
  start();
  EXPECT_EQ(request("GET", "/nowhere").status, 404);
  Client queued(port_);
  queued.send("GET /nowhere HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");

  const auto folder = platform::fs::HeldFolder::open_by_name(dir_ / "state");
  ASSERT_TRUE(folder.ok());
  const auto opened = folder->open();
  ASSERT_TRUE(opened.ok());
  auto door = platform::fd::knock(opened->get(), std::string(kDoorFileName));
  ASSERT_TRUE(door.ok()) << door.error().message();
  OwnPort own;
  const std::string own_host = "127.0.0.1:" + std::to_string(own.port());
  const auto through_door = [&](const std::string& method, const std::string& target, const std::string& host_value,
                                const std::string& extra = {}) {
    Client browser(own.port());
    const platform::fd::UniqueFd taken = own.take();
    EXPECT_TRUE(platform::fd::hand_over(door->get(), taken.get()));
    browser.send(method + " " + target + " HTTP/1.1\r\nHost: " + host_value + "\r\n" + extra + "\r\n");
    return parse(browser.read_all());
  };
  const Response page = through_door("GET", "/doctor", own_host);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(kRepairHelp), std::string::npos);
  EXPECT_EQ(through_door("GET", "/doctor", host()).status, 403);
  const Response session = through_door("POST", "/doctor/session", own_host, "X-Doctor-Nonce: " + nonce_in_file() + "\r\n");
  ASSERT_EQ(session.status, 200) << session.body;
  const std::string token = json_string_member(session.body, "token");
  EXPECT_EQ(through_door("GET", "/selftest?level=full", own_host, "Authorization: Bearer " + token + "\r\n").status, 200);
  // The page's own queue is where the pace left it.
  EXPECT_TRUE(queued.still_open());

  if (::geteuid() != 0) return;
  // The folder let open to the other user, to show what the door itself
  // does: a caller of no operator's uid is closed at once.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod((dir_ / "state").c_str(), 0711), 0);
  ASSERT_EQ(::chmod((dir_ / "state" / std::string(kDoorFileName)).c_str(), 0666), 0);
  const uid_t other = testing::own_test_uid(0);
  const std::string state = (dir_ / "state").string();
  EXPECT_TRUE(testing::run_as_user(other, other, [&] {
    const platform::fd::UniqueFd folder_fd(::open(state.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto theirs = platform::fd::knock(folder_fd.get(), std::string(kDoorFileName));
    if (!theirs.ok()) return false;
    char byte;
    return ::recv(theirs->get(), &byte, 1, 0) == 0;
  }));
}

// Doors are kept per caller: a caller's newest door is answered however
// many of its earlier ones are open (the least lately used of them closed
// to make room), and another caller's open doors never close it. Before,
// four doors were kept at once whoever held them and a fifth was closed
// unread: a fifth `doctor` run within minutes of four others never loaded
// its page, and a caller of another uid let in (the console user; the
// agent's own user, whose uid the coding tool and the modules run as)
// locked root out by holding four.
TEST_F(DoctorServerTest, ACallersNewestDoorIsAnsweredWhateverDoorsAreOpen) {
  const uid_t other = testing::own_test_uid(0);
  const bool as_root = ::geteuid() == 0;
  if (as_root) console_ = other;
  start();
  const auto folder = platform::fs::HeldFolder::open_by_name(dir_ / "state");
  ASSERT_TRUE(folder.ok());
  const auto opened = folder->open();
  ASSERT_TRUE(opened.ok());
  OwnPort own;
  const std::string own_host = "127.0.0.1:" + std::to_string(own.port());
  // A load of the page handed over through `door`, the fake clock moved on
  // past the knocks' pace until it is answered; 0 when it never is.
  const auto load_through = [&](int door) {
    Client browser(own.port());
    const platform::fd::UniqueFd taken = own.take();
    if (!platform::fd::hand_over(door, taken.get())) return 0;
    browser.send("GET /doctor HTTP/1.1\r\nHost: " + own_host + "\r\n\r\n");
    for (int i = 0; i < 200; ++i) {
      if (browser.readable_within(10ms)) return parse(browser.read_response()).status;
      sleeper_.advance(kDoorKnockInterval);
    }
    return 0;
  };

  // The user at the console holding as many doors as are kept for one
  // caller, until released.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  bool held = true;
  std::thread holder;
  if (as_root) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod((dir_ / "state").c_str(), 0711), 0);
    ASSERT_EQ(::chmod((dir_ / "state" / std::string(kDoorFileName)).c_str(), 0666), 0);
    const std::string state = (dir_ / "state").string();
    holder = std::thread([&] {
      held = testing::run_as_user(other, other, [&] {
        const platform::fd::UniqueFd folder_fd(::open(state.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        std::vector<platform::fd::UniqueFd> theirs;
        for (std::size_t i = 0; i < kDoorsOpen; ++i) {
          auto door = platform::fd::knock(folder_fd.get(), std::string(kDoorFileName));
          if (!door.ok()) return false;
          theirs.push_back(std::move(door).value());
        }
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1) return false;
        return ::read(release[0], &byte, 1) == 1;
      });
      char byte = 0;
      (void)::write(ready[1], &byte, 1);
    });
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'r') << "the other caller's doors";
  }

  std::vector<platform::fd::UniqueFd> doors;
  for (std::size_t i = 0; i <= kDoorsOpen; ++i) {
    auto door = platform::fd::knock(opened->get(), std::string(kDoorFileName));
    if (!door.ok()) {
      ADD_FAILURE() << door.error().message();
      break;
    }
    doors.push_back(std::move(door).value());
    EXPECT_EQ(load_through(doors.back().get()), 200) << "door " << i;
  }
  // The least lately used of this caller's doors made room.
  char byte = 0;
  pollfd oldest{doors.empty() ? -1 : doors.front().get(), POLLIN, 0};
  EXPECT_TRUE(!doors.empty() && ::poll(&oldest, 1, 5000) == 1 &&
              ::recv(doors.front().get(), &byte, 1, MSG_DONTWAIT) <= 0);

  if (holder.joinable()) {
    byte = 'g';
    EXPECT_EQ(::write(release[1], &byte, 1), 1);
    holder.join();
    EXPECT_TRUE(held);
  }
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// Every message of the door hands a connection over: a caller that sends
// bytes without one has its door closed at the first. Before, each such
// byte was read on its own, outside the budget of connections handed over,
// at whatever rate the caller sent them.
TEST_F(DoctorServerTest, ADoorFedBytesWithoutConnectionsIsClosed) {
  start();
  const auto folder = platform::fs::HeldFolder::open_by_name(dir_ / "state");
  ASSERT_TRUE(folder.ok());
  const auto opened = folder->open();
  ASSERT_TRUE(opened.ok());
  auto door = platform::fd::knock(opened->get(), std::string(kDoorFileName));
  ASSERT_TRUE(door.ok()) << door.error().message();
  const std::string bytes(4096, 'c');
  (void)::send(door->get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  pollfd closed{door->get(), POLLIN, 0};
  char byte = 0;
  EXPECT_TRUE(::poll(&closed, 1, 5000) == 1 && ::recv(door->get(), &byte, 1, MSG_DONTWAIT) <= 0);
}

// The probe-run window is each user's own: another user's refreshes, past
// its window's bound, never refuse the operator's.
TEST_F(DoctorServerTest, AnotherUsersRefreshesNeverRefuseTheOperators) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start();
  const std::vector<int> theirs = testing::page_requests_as(testing::own_test_uid(0), port_, "/selftest?refresh=1", 70);
  ASSERT_EQ(theirs.size(), 70u);
  EXPECT_EQ(std::count(theirs.begin(), theirs.end(), 429), 64);
  const Response refresh = request("GET", "/selftest?refresh=1");
  EXPECT_EQ(refresh.status, 200) << refresh.body;
  EXPECT_EQ(request("GET", "/selftest").status, 200);
}

// A user's connections are read within one budget for that user: a user
// that opens connection after connection, each sending a byte, is read at
// the user's pace, not given a fresh burst with each connection. Once the
// burst is spent its readers wait on the clock, the first reads of its
// fresh connections too once its allowance of them is spent; a second later
// the allowance has room again, and that user's own load of the page, its
// head whole in its first packet, is answered at once though the budget is
// still deep in debt.
TEST_F(DoctorServerTest, TheReadBudgetIsTheUsersNotEachConnections) {
  read_burst_ = kPeerReadBurstBytes;
  start();
  const std::size_t burst_reads = kPeerReadBurstBytes / kPeerReadFloorBytes;
  std::vector<std::unique_ptr<Client>> trickling;
  for (std::size_t i = 0; i < 3 * burst_reads; ++i) {
    trickling.push_back(std::make_unique<Client>(port_));
    trickling.back()->send("G");
  }
  wait_open(trickling.size());
  // The rotation, the sweep, and a reader for every read past the burst.
  for (int i = 0; i < 4000 && sleeper_.sleeping() < 2 + 2 * burst_reads - 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(sleeper_.sleeping(), 2 + 2 * burst_reads - 1) << "readers waiting for the user's budget";
  sleeper_.advance(1s);
  EXPECT_EQ(request("GET", "/doctor").status, 200);
}

TEST_F(DoctorServerTest, SilentClientIsCutAtTheHeadDeadline) {
  start();
  Client c(port_);
  wait_sleeping(2);  // the rotation and the sweep
  sleeper_.advance(10s);
  EXPECT_EQ(c.read_all(), "");
}

TEST_F(DoctorServerTest, ARunLongerThanTheHeadDeadlineIsStillAnswered) {
  start();
  run_delay_ = 15s;
  Client c(port_);
  c.send("GET /selftest HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  wait_sleeping(3);  // rotation, the sweep, the run
  sleeper_.advance(15s);
  const Response r = parse(c.read_all());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_string_member(r.body, "generated_at"), "run-1");
}

TEST_F(DoctorServerTest, NonceExchangesOnceAndTheFileMovesOn) {
  start();
  const std::string first = nonce_in_file();
  ASSERT_EQ(first.size(), 69u);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "state" / "doctor-nonce.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A wrong one spends nothing.
  std::string upper = first;
  upper[10] = static_cast<char>(std::toupper(upper[10]) == upper[10] ? 'f' : std::toupper(upper[10]));
  EXPECT_EQ(exchange(upper).body, "invalid or spent nonce");

  const Response ok = exchange(first);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(header(ok, "Content-Type"), "application/json");
  EXPECT_TRUE(std::regex_match(ok.body, std::regex(R"(\{"expires_in_ms":600000,"token":"ddoc_[0-9a-f]{64}"\})")));

  const Response again = exchange(first);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, "invalid or spent nonce");
  const std::string second = nonce_in_file();
  EXPECT_NE(second, first);
  EXPECT_EQ(exchange(second).status, 200);
  EXPECT_EQ(exchange(second).status, 401);
  // No temporary sibling left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "state")) {
    EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
  }
}

TEST_F(DoctorServerTest, FullTierNeedsALiveBearerToken) {
  start();
  const std::string token = json_string_member(exchange(nonce_in_file()).body, "token");
  ASSERT_FALSE(token.empty());

  struct Case {
    std::string authorization;
    int status;
  };
  const std::vector<Case> cases = {
      {"Bearer " + token, 200},  {"Bearer    " + token + "   ", 200}, {"bearer " + token, 401},
      {"Bearer" + token, 401},   {"bearer x", 401},                    {"Bearer ddoc_nope", 401},
      {"", 401},
  };
  for (const auto& c : cases) {
    const Response r = request("GET", "/selftest?level=full",
                               c.authorization.empty() ? "" : "Authorization: " + c.authorization + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.authorization;
    if (c.status == 200) {
      EXPECT_EQ(json_string_member(r.body, "support_code"), "a1b2c3d4");
    } else {
      EXPECT_EQ(r.body, "session required");
    }
    clock_.advance(10001ms);  // keep forced runs out of the way
  }
  clock_.advance(600000ms - 70007ms - 1ms);
  // 599999 ms after minting: still good; from 600000 ms on: refused.
  EXPECT_EQ(request("GET", "/selftest?level=full", "Authorization: Bearer " + token + "\r\n").status, 200);
  clock_.advance(1ms);
  EXPECT_EQ(request("GET", "/selftest?level=full", "Authorization: Bearer " + token + "\r\n").status, 401);
}

TEST_F(DoctorServerTest, OpenTierCacheLevelsAndForcedRunLimit) {
  start();
  for (const std::string target : {"/selftest?level=FULL", "/selftest?level=verdict", "/selftest", "/selftest?refresh=true"}) {
    const Response r = request("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body.find("support_code"), std::string::npos) << target;
    EXPECT_EQ(r.body.find("evidence"), std::string::npos) << target;
    EXPECT_EQ(r.body.find("dev-1"), std::string::npos) << target;
    EXPECT_EQ(json_string_member(r.body, "generated_at"), "run-1") << target;
  }
  EXPECT_EQ(runs_.load(), 1);

  for (int i = 0; i < 6; ++i) EXPECT_EQ(request("GET", "/selftest?refresh=1").status, 200) << i;
  const Response seventh = request("GET", "/selftest?level=verdict&refresh=1");
  EXPECT_EQ(seventh.status, 429);
  EXPECT_EQ(seventh.body, "too many refreshes");
  // The cache is still served in the same window.
  EXPECT_EQ(json_string_member(request("GET", "/selftest").body, "generated_at"), "run-7");

  clock_.advance(59999ms - 0ms);
  EXPECT_EQ(json_string_member(request("GET", "/selftest").body, "generated_at"), "run-7");
  clock_.advance(1ms);
  EXPECT_EQ(json_string_member(request("GET", "/selftest").body, "generated_at"), "run-8");
}

TEST_F(DoctorServerTest, SeventhFullRunInAWindowIsRefused) {
  start();
  const std::string token = json_string_member(exchange(nonce_in_file()).body, "token");
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(request("GET", "/selftest?level=full", auth).status, 200);
  const Response r = request("GET", "/selftest?level=full", auth);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "too many full runs");
}

TEST_F(DoctorServerTest, PageCarriesOneCspNonceForStyleAndScript) {
  start();
  const Response r = request("GET", "/doctor");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
  const std::string csp = header(r, "Content-Security-Policy");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(csp, m, std::regex("script-src 'nonce-([0-9a-f]{32})'; style-src 'nonce-([0-9a-f]{32})'")));
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(csp, "default-src 'none'; script-src 'nonce-" + m[1].str() + "'; style-src 'nonce-" + m[1].str() +
                     "'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_NE(r.body.find("<style nonce=\"" + m[1].str() + "\">"), std::string::npos);
  EXPECT_NE(r.body.find("<script nonce=\"" + m[1].str() + "\">"), std::string::npos);
  EXPECT_EQ(r.body.find("__"), std::string::npos);
  EXPECT_NE(r.body.find("https://updates.example/releases/drovane-upgrade.sh | sudo sh"), std::string::npos);
  EXPECT_NE(r.body.find("&#39;=https&#39;"), std::string::npos);  // the command's quotes escaped in its attribute
  // Each page gets its own.
  EXPECT_NE(header(request("GET", "/doctor"), "Content-Security-Policy"), csp);
}

TEST_F(DoctorServerTest, PreferredPortTakenFallsBackAndTheFileSaysSo) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t busy = ntohs(addr.sin_port);
  start(busy);
  ::close(taken);
  EXPECT_NE(port_, busy);
  const auto file = testing::TempDir::read(dir_ / "state" / "doctor-endpoint.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, endpoint_file_json(::getpid(), port_));
  EXPECT_NE(file->find("\"url\":\"http://127.0.0.1:" + std::to_string(port_) + "\""), std::string::npos);
}

TEST_F(DoctorServerTest, UnspentNonceRotatesAfterItsLifetime) {
  start();
  const std::string first = nonce_in_file();
  wait_sleeping(1);
  for (int minute = 1; minute <= 5; ++minute) {
    clock_.advance(0ms);
    sleeper_.advance(60s);
    wait_sleeping(1);
  }
  EXPECT_EQ(nonce_in_file(), first);  // 300000 ms old: not yet past its lifetime
  sleeper_.advance(60s);
  for (int i = 0; i < 2000 && nonce_in_file() == first; ++i) std::this_thread::sleep_for(1ms);
  const std::string second = nonce_in_file();
  EXPECT_NE(second, first);
  EXPECT_EQ(exchange(first).status, 401);
  EXPECT_EQ(exchange(second).status, 200);
}

// The page asks an operator whose clock is ahead to correct it; the wall
// clock then jumps back, the steady clock does not.
TEST_F(DoctorServerTest, BackwardClockCorrectionNeitherLocksTheRoutesNorFreezesTheReport) {
  start();
  EXPECT_EQ(generated_at("/selftest"), "run-1");
  clock_.set(clock_.now() - 1h);

  // Full runs: they leave the cached report alone.
  const std::string token = json_string_member(exchange(nonce_in_file()).body, "token");
  clock_.advance(10001ms);
  for (int i = 0; i < 60; ++i) ASSERT_NE(full_run(token), 0) << i;
  EXPECT_EQ(request("GET", "/selftest?level=full", "Authorization: Bearer " + token + "\r\n").body,
            "too many requests");
  clock_.advance(10001ms);
  EXPECT_EQ(full_run(token), 200);

  clock_.advance(60000ms - 20002ms - 1ms);
  EXPECT_EQ(generated_at("/selftest"), "run-1");
  clock_.advance(1ms);
  EXPECT_EQ(generated_at("/selftest"), "run-9");
}

TEST_F(DoctorServerTest, BackwardClockCorrectionStretchesNoNonceOrToken) {
  start();
  const std::string token = json_string_member(exchange(nonce_in_file()).body, "token");
  ASSERT_FALSE(token.empty());
  const std::string nonce = nonce_in_file();  // minted with the token
  clock_.set(clock_.now() - 1h);

  clock_.advance(300001ms);
  EXPECT_EQ(exchange(nonce).status, 401);
  clock_.advance(599999ms - 300001ms);
  EXPECT_EQ(full_run(token), 200);
  clock_.advance(1ms);
  EXPECT_EQ(full_run(token), 401);
}

// Until nothing listens on `port` any more (at most about two seconds).
void wait_until_closed(std::uint16_t port) {
  for (int i = 0; i < 2000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    if (refused) return;
    std::this_thread::sleep_for(1ms);
  }
}

// Every served connection leaves a TIME-WAIT socket on the endpoint's port
// (this side closes first); an agent restarted right away keeps its port.
TEST_F(DoctorServerTest, RestartRightAfterAServedRequestKeepsThePort) {
  start();
  const std::uint16_t first = port_;
  ASSERT_EQ(request("GET", "/nowhere").status, 404);
  handle_->abort();
  wait_until_closed(first);
  start(first);
  EXPECT_EQ(port_, first);
  EXPECT_EQ(request("GET", "/nowhere").status, 404);
}

// A program the agent runs must not receive the listener or the operator's
// connection, and what it leaves running must not keep the port.
TEST_F(DoctorServerTest, ListenerAndConnectionsAreClosedOnExecAndAChildLeftRunningKeepsNoPort) {
  start();
  const std::uint16_t first = port_;
  {
    Client open_connection(port_);  // answered, then lingering on the server's side
    open_connection.send("GET /nowhere HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    ASSERT_EQ(parse(open_connection.read_response()).status, 404);
    EXPECT_EQ(testing::inheritable_sockets(), std::vector<std::string>{});

    platform::process::SpawnOptions o(platform::process::StartKind::Attended);
    o.program = "/bin/sh";
    o.args = {"-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $!"};
    auto r = platform::process::run(o, {}, 10s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    left_running_ = std::stoi(r->out);
  }
  handle_->abort();
  wait_until_closed(first);
  start(first);
  EXPECT_EQ(port_, first);
  EXPECT_EQ(request("GET", "/nowhere").status, 404);
}

// A page of another site can send requests here (no-cors fetches, forms,
// images); they must not spend the operator's budgets.
TEST_F(DoctorServerTest, RequestsFromOtherSitesAreRefusedBeforeTheyCount) {
  start();
  const std::string p = std::to_string(port_);
  const std::string navigation = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  struct Case {
    std::string target;
    std::string headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"/selftest?refresh=1", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"/selftest?refresh=1", "Sec-Fetch-Site: same-site\r\n", 403},
      {"/selftest?refresh=1", "Origin: http://evil.example\r\n", 403},
      {"/selftest?refresh=1", "Origin: null\r\n", 403},
      {"/selftest?refresh=1", "Origin: https://localhost:" + p + "\r\n", 403},
      {"/selftest?refresh=1", "Origin: http://localhost:" + std::to_string(port_ + 1) + "\r\n", 403},
      {"/selftest?refresh=1", "Sec-Fetch-Site: cross-site\r\n" + navigation, 403},
      {"/doctor/session", "Sec-Fetch-Site: cross-site\r\nX-Doctor-Nonce: x\r\n", 403},
      {"/doctor", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n", 403},
      // The operator arriving through a link or the doctor command's redirect page.
      {"/doctor", "Sec-Fetch-Site: cross-site\r\n" + navigation, 200},
      {"/doctor", "Sec-Fetch-Site: none\r\n" + navigation, 200},
      {"/selftest", "Sec-Fetch-Site: same-origin\r\nOrigin: http://127.0.0.1:" + p + "\r\n", 200},
  };
  for (const auto& c : cases) {
    const std::string method = c.target == "/doctor/session" ? "POST" : "GET";
    const Response r = request(method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << "\n" << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "cross-site request refused");
    }
  }
  EXPECT_EQ(runs_.load(), 1);
  for (int i = 0; i < 61; ++i) ASSERT_EQ(request("GET", "/selftest?refresh=1", "Sec-Fetch-Site: cross-site\r\n").status, 403);

  // The operator's own budget is whole.
  const std::string own = "Sec-Fetch-Site: same-origin\r\nOrigin: http://localhost:" + p + "\r\n";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(request("GET", "/selftest?refresh=1", own).status, 200) << i;
  EXPECT_EQ(request("GET", "/selftest?refresh=1", own).body, "too many refreshes");
}

// An answered client that never closes lingers among the connections being
// read, not with a slot to answer: it is closed after the linger, or sooner
// when it is the oldest of those and a new connection needs the place.
TEST_F(DoctorServerTest, AnAnsweredClientThatNeverClosesLingersAmongTheReadersNotTheAnswerSlots) {
  linger_ = 500ms;
  held_ = 64;
  start();
  std::vector<std::unique_ptr<Client>> lingering;
  for (std::size_t i = 0; i < kConnectionPermits; ++i) {
    lingering.push_back(std::make_unique<Client>(port_));
    lingering.back()->send("GET /nowhere HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    ASSERT_EQ(parse(lingering.back()->read_response()).status, 404) << i;
  }
  wait_open(kConnectionPermits);  // every one lingering
  EXPECT_EQ(request("GET", "/nowhere").status, 404);
  wait_open(kConnectionPermits);

  // Idle connections fill the readers' places: the oldest lingering one goes.
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < held_ - kConnectionPermits + 1; ++i) idle.push_back(std::make_unique<Client>(port_));
  EXPECT_TRUE(lingering[0]->reset_when_written());
  wait_open(held_);

  // The rest end at the linger; the idle ones wait for their heads.
  sleeper_.advance(linger_);
  for (std::size_t i = 1; i < lingering.size(); ++i) EXPECT_TRUE(lingering[i]->reset_when_written()) << i;
  for (auto& c : idle) EXPECT_TRUE(c->still_open());
}

// With no descriptor left the pending connection stays queued, the listener
// stays readable and every accept fails at once; the loop must wait instead
// of spinning.
TEST_F(DoctorServerTest, AFailedAcceptPausesTheLoopInsteadOfSpinning) {
  std::atomic<int> attempts{0};
  std::atomic<bool> exhausted{true};
  accept_fault_ = [&]() -> boost::system::error_code {
    // Bounded, so that a loop that spins ends too.
    if (++attempts < 1000 && exhausted) return make_error_code(boost::system::errc::too_many_files_open);
    return {};
  };
  start();
  wait_sleeping(2);  // the rotation and the pause
  EXPECT_EQ(attempts.load(), 1);
  sleeper_.advance(accept_error_pause_);
  for (int i = 0; i < 2000 && attempts.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  wait_sleeping(2);
  EXPECT_EQ(attempts.load(), 2);

  // A descriptor free again: the next try accepts and serves.
  exhausted = false;
  sleeper_.advance(accept_error_pause_);
  EXPECT_EQ(request("GET", "/nowhere").status, 404);
}

TEST(DoctorSecrets, ConsumeChecksLifetimeFormAndSpending) {
  int n = 0;
  const RandomSource random = [&n](std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>(n++);
    return true;
  };
  const auto minted = mint_secret(random, 1000, kNonceLifetimeMs);
  ASSERT_TRUE(minted);
  EXPECT_TRUE(std::regex_match(minted->text, std::regex("ddoc_[0-9a-f]{64}")));
  EXPECT_EQ(minted->secret.digest.size(), 64u);
  EXPECT_EQ(minted->secret.digest.find(minted->text.substr(5)), std::string::npos);

  std::string upper = minted->text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string presented;
    std::int64_t at;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {minted->text, 1000 + 300001, false}, {upper, 1000, false},
      {"xdoc_" + minted->text.substr(5), 1000, false}, {"ddoc", 1000, false},
      {minted->text + "0", 1000, false},
  };
  for (const auto& c : cases) {
    DoctorSecret secret = minted->secret;
    EXPECT_EQ(consume_secret(secret, c.presented, c.at), c.accepted) << c.presented << " @" << c.at;
    EXPECT_FALSE(secret.spent);
  }
  DoctorSecret secret = minted->secret;
  EXPECT_TRUE(consume_secret(secret, minted->text, 1000 + 300000));
  EXPECT_TRUE(secret.spent);
  EXPECT_FALSE(consume_secret(secret, minted->text, 1000));

  const RandomSource broken = [](std::span<std::uint8_t>) { return false; };
  EXPECT_FALSE(mint_secret(broken, 0, 1));
  EXPECT_EQ(random_hex(broken, 16), "");
}

TEST(DoctorRequestParts, QueryParamsAndHeaders) {
  EXPECT_EQ(query_param("level=full&refresh=1", "refresh"), "1");
  EXPECT_EQ(query_param("refresh&refresh=2", "refresh"), "2");
  EXPECT_EQ(query_param("a=1&a=2", "a"), "1");
  EXPECT_EQ(query_param("Level=full", "level"), std::nullopt);
  EXPECT_EQ(query_param("level=a=b", "level"), "a=b");
  EXPECT_EQ(query_param("", "level"), std::nullopt);

  const auto parsed = parse_head("GET /selftest?x=%41 HTTP/1.1 extra\r\nX-A:  one \r\nx-a: two\r\nno colon\r\n\r\n");
  const auto& r = std::get<DoctorRequest>(parsed);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/selftest");
  EXPECT_EQ(r.query, "x=%41");
  EXPECT_EQ(header_value(r, "X-A"), "two");
  EXPECT_EQ(r.headers.size(), 1u);
}

}  // namespace
}  // namespace vesk::doctor_server
