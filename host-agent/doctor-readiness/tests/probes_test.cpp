/*
 * Runs the cloud health probe, the network probe, the link probe and the mail-style date parser
 * against known answers. HTTP requests go to a fake gateway on loopback, while the network probe
 * gets its link state, lookups and time limits from the fixture, so no outside network is needed.
 * The fixture runs the probe coroutine on a second thread, which leaves the test thread free to
 * move the fake time while the probe waits.
 */
#include "host-agent/doctor-readiness/probes.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/run_async.h"

namespace vesk::doctor {
namespace {

using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::FakeReply;

// A loopback port with nothing listening: bound, then released.
std::uint16_t closed_port() {
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, so a
  // connection to that port is then refused.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

TEST(CloudProbe, ClassifiesTheHealthAnswerAndSendsNoCredentials) {
  FakeGateway gw;
  // The replies are used in order: the first probe meets the 503 and the second the 204.
  gw.script("GET", "/health", {FakeReply::with_status(503), FakeReply::with_status(204)});
  // Trailing slashes still give a single "/health" segment.
  GatewayProbe probe = testing::run_async(probe_cloud_health(gw.base_url() + "//", ProbeSettings{}));
  EXPECT_EQ(probe.outcome, GatewayOutcome::HttpStatus);
  EXPECT_EQ(probe.status_code, 503);
  probe = testing::run_async(probe_cloud_health(gw.base_url(), ProbeSettings{}));
  EXPECT_EQ(probe.outcome, GatewayOutcome::Reachable);
  EXPECT_EQ(probe.status_code, 204);

  const auto sent = gw.requests_to("GET", "/health");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/health");
  EXPECT_FALSE(sent[0].header("Authorization"));

  probe = testing::run_async(
      probe_cloud_health("http://127.0.0.1:" + std::to_string(closed_port()), ProbeSettings{}));
  EXPECT_EQ(probe.outcome, GatewayOutcome::Unreachable);
}

// The gateway address may carry user information; the HTTP library would
// turn it into Basic credentials, and the health check sends none.
TEST(CloudProbe, UserInformationInTheGatewayAddressIsNotSent) {
  FakeGateway gw;
  gw.route("GET", "/health", FakeReply::with_status(200));
  // The scheme is cut off so that user information can be put between it and the host.
  const std::string authority = gw.base_url().substr(std::string_view("http://").size());
  for (const std::string& url : {"http://user:secret@" + authority, "http://user@" + authority + "/",
                                 "http://:secret@" + authority, "http://user:secret;opt@" + authority}) {
    const GatewayProbe probe = testing::run_async(probe_cloud_health(url, ProbeSettings{}));
    EXPECT_EQ(probe.outcome, GatewayOutcome::Reachable) << url;
  }
  const auto sent = gw.requests_to("GET", "/health");
  // The count shows that the four spellings all reached the gateway, so the missing header is
  // checked on requests that were really sent.
  EXPECT_EQ(sent.size(), 4u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.target, "/health");
    EXPECT_EQ(request.header("Authorization"), std::nullopt) << request.header("Authorization").value_or("");
  }
}

// Runs the network probe against injected link and lookup results, with a
// connectivity double on loopback and time under the test's control.
class NetworkProbeTest : public ::testing::Test {
 protected:
  NetworkProbeTest() {
    settings_.connectivity_url = check_.base_url() + "/generate_204";
    check_.route("GET", "/generate_204", FakeReply::with_status(204));
  }
  ~NetworkProbeTest() override {
    // A hung lookup is blocked on a pool thread until this promise is set, so joining the pool
    // first would wait forever. The join must also come before the members go away, because the
    // lookups use them through this.
    release_lookups_.set_value();
    pool_.join();
  }

  ProbeEnvironment env() {
    ProbeEnvironment e{pool_, sleeper_};
    e.link = [this](const ProbeSettings&) {
      ++link_calls_;
      return link_;
    };
    e.lookup = [this](const std::string& host) {
      hosts_.push_back(host);
      if (hang_lookups_) released_.wait();
      return addresses_;
    };
    return e;
  }

  // Runs the probe on a thread of its own; when `advance` is set, moves the
  // fake time past the time limits once something sleeps on them.
  NetworkProbeResult run(std::string gateway_url, bool advance = false) {
    boost::asio::io_context io;
    std::optional<NetworkProbeResult> out;
    // The fixed Unreachable finding is what makes the probe run; a gateway that answered would end
    // it at once. The coroutine starts when the runner thread runs the context.
    boost::asio::co_spawn(io, probe_network(std::move(gateway_url), GatewayProbe{GatewayOutcome::Unreachable, 0},
                                            settings_, env()),
                          [&](std::exception_ptr e, NetworkProbeResult r) {
                            // An exception leaves the result empty, which the check after the join
                            // reports as a failure.
                            if (!e) out = std::move(r);
                          });
    std::thread runner([&io] { io.run(); });
    // Without this wait the fake time could move before the probe had begun to sleep on its limit.
    if (advance) {
      while (sleeper_.sleeping() == 0) std::this_thread::sleep_for(1ms);
      sleeper_.advance(5s);
    }
    // The runner thread writes the result, so it must be joined before the result is read.
    runner.join();
    EXPECT_TRUE(out);
    return out.value_or(NetworkProbeResult{});
  }

  FakeGateway check_;
  ProbeSettings settings_;
  runtime::BlockingPool pool_{2};
  // The base second is Sun, 06 Nov 1994 08:49:37 GMT, the Date that the clock test sends. The
  // extra 900 ms shows whether the skew is truncated (301) or rounded (302).
  FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(784111777 + 301) + 900ms)};
  runtime::FakeSleeper sleeper_{clock_};
  LinkState link_{LinkKind::Up, "192.168.1.20", false};
  std::optional<std::vector<boost::asio::ip::address>> addresses_ =
      std::vector<boost::asio::ip::address>{boost::asio::ip::address_v4::loopback()};
  bool hang_lookups_ = false;
  std::promise<void> release_lookups_;
  std::shared_future<void> released_ = release_lookups_.get_future().share();
  std::atomic<int> link_calls_{0};
  std::vector<std::string> hosts_;
};

TEST_F(NetworkProbeTest, DoesNotRunWhenTheGatewayAnswered) {
  // Calls the probe directly, since run() passes Unreachable. A 503 is still an answer, so nothing
  // is measured.
  const auto result = testing::run_async(
      probe_network("https://gw.example.com", GatewayProbe{GatewayOutcome::HttpStatus, 503}, settings_, env()));
  EXPECT_EQ(link_calls_, 0);
  EXPECT_EQ(result.link.kind, LinkKind::NotVerified);
  EXPECT_EQ(result.dns.kind, DnsKind::NotVerified);
  EXPECT_EQ(result.tcp443, TcpProbeResult::Unknown);
  EXPECT_TRUE(check_.requests().empty());
}

TEST_F(NetworkProbeTest, NoRouteStopsTheWalk) {
  link_ = {LinkKind::NoRoute, "", false};
  // A proxy is configured, yet the result has none: without a route the walk ends before the proxy
  // settings are reported.
  settings_.proxy_variables = {{"HTTP_PROXY", "http://proxy:3128"}};
  const auto result = run("https://gw.example.com");
  EXPECT_EQ(result.link.kind, LinkKind::NoRoute);
  EXPECT_EQ(result.dns.kind, DnsKind::NotVerified);
  EXPECT_FALSE(result.proxy);
  EXPECT_TRUE(hosts_.empty());
  EXPECT_TRUE(check_.requests().empty());
}

TEST_F(NetworkProbeTest, OpenPortPlacesTheFailureInTheSecureChannel) {
  FakeGateway listener;
  // The listener serves as an open port. The port tried comes from the settings, not from the 8443
  // in the address.
  settings_.tcp_port = listener.port();
  addresses_->push_back(boost::asio::ip::make_address("::1"));
  const auto result = run("https://u@GW.Example.com:8443/api");
  EXPECT_EQ(result.dns.kind, DnsKind::Resolved);
  EXPECT_EQ(result.dns.ipv4, 1u);
  EXPECT_EQ(result.dns.ipv6, 1u);
  EXPECT_EQ(result.tcp443, TcpProbeResult::Open);
  EXPECT_EQ(result.tls, ProbeResult::Failed);
  EXPECT_FALSE(result.captive_portal);
  // Looked up twice (count, then connect), lower-cased, without user or port.
  EXPECT_EQ(hosts_, (std::vector<std::string>{"gw.example.com", "gw.example.com"}));
}

TEST_F(NetworkProbeTest, RefusedPort) {
  settings_.tcp_port = closed_port();
  const auto result = run("https://gw.example.com");
  EXPECT_EQ(result.tcp443, TcpProbeResult::Refused);
  // The secure channel is blamed when the port opened, so a refused port leaves it Unknown.
  EXPECT_EQ(result.tls, ProbeResult::Unknown);
}

TEST_F(NetworkProbeTest, LookupThatNeverAnswersFailsAfterItsTimeLimitAndTheCheckStillRuns) {
  hang_lookups_ = true;
  // The 5 s the lookup is given move the wall clock too: 301.9 s later by then.
  clock_.set(std::chrono::system_clock::time_point(std::chrono::seconds(784111777 + 296) + 900ms));
  // A 200 page where 204 is expected counts as a captive portal. Its Date also gives the skew:
  // 296.9 s plus the 5 s wait is 301.9, truncated to 301.
  check_.route("GET", "/generate_204",
               FakeReply::with_status(200, "<html>login</html>").header("Date", "Sun, 06 Nov 1994 08:49:37 GMT"));
  const auto result = run("https://gw.example.com", /*advance=*/true);
  EXPECT_EQ(result.dns.kind, DnsKind::Failed);
  EXPECT_EQ(result.tcp443, TcpProbeResult::Unknown);
  EXPECT_TRUE(result.captive_portal);
  EXPECT_EQ(result.clock_skew_sec, 301);
}

TEST_F(NetworkProbeTest, RedirectIsNotFollowedAndAFailedCheckIsNoPortal) {
  addresses_ = std::nullopt;
  check_.route("GET", "/generate_204", FakeReply::with_status(302).header("Location", "/portal"));
  auto result = run("https://gw.example.com");
  EXPECT_EQ(result.dns.kind, DnsKind::Failed);
  EXPECT_TRUE(result.captive_portal);
  EXPECT_TRUE(check_.requests_to("GET", "/portal").empty());

  // With no answer at all there is neither a portal to report nor a Date to compare with.
  settings_.connectivity_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/generate_204";
  result = run("https://gw.example.com");
  EXPECT_FALSE(result.captive_portal);
  EXPECT_FALSE(result.clock_skew_sec);
}

TEST_F(NetworkProbeTest, ReportsTheFirstProxySettingRedacted) {
  addresses_ = std::vector<boost::asio::ip::address>{};
  // A value of spaces counts as unset, so the second entry is taken, without its user information
  // and trailing slash. The third is not reached.
  settings_.proxy_variables = {
      {"HTTPS_PROXY", "  "}, {"HTTP_PROXY", "http://u:p@proxy:3128/"}, {"http_proxy", "http://other:1"}};
  EXPECT_EQ(run("https://gw.example.com").proxy, "http://proxy:3128");
}

TEST(LinkProbe, FindsALocalAddressOrNoRoute) {
  ProbeSettings settings;
  // A loopback target gives a loopback local address, so the test does not depend on the
  // computer's network.
  settings.resolver_address = "127.0.0.1";
  const auto up = system_link_probe(settings);
  EXPECT_EQ(up.kind, LinkKind::Up);
  EXPECT_EQ(up.address, "127.0.0.1");
  EXPECT_FALSE(up.no_dhcp);
  settings.resolver_address = "not an address";
  EXPECT_EQ(system_link_probe(settings).kind, LinkKind::NotVerified);
}

TEST(Rfc2822Date, ParsesTheFormsServersSend) {
  // Zones are converted: 09:49:37 +0100 is 08:49:37 GMT. Seconds may be left out, so 03:49 EST is
  // 08:49:00 GMT, 37 s before the base value. The weekday is optional but must be abbreviated, and
  // a missing zone, 31 February or hour 24 gives nothing.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"6 Nov 1994 09:49:37 +0100", 784111777},
      {"Sun,\t06 nov 1994 03:49 EST", 784111777 - 37},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"31 Feb 2024 00:00:00 GMT", std::nullopt},
      {"06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_rfc2822(text), seconds) << text;
}

}  // namespace
}  // namespace vesk::doctor
