#include "host-agent/network-probe/probe.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <variant>
#include <vector>

#include "base/runtime/blocking_pool.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_harness.h"
#include "tests/support/run_async.h"

namespace vesk::network_probe {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// "completed: {...}", "failed: text", "invalid: text", "denied: text".
std::string describe(const handlers::HandlerOutput& out) {
  if (const auto* c = std::get_if<handlers::Completed>(&out)) return "completed: " + json::write_compact(c->result);
  if (const auto* f = std::get_if<handlers::Failed>(&out)) return "failed: " + f->message;
  if (const auto* i = std::get_if<handlers::Invalid>(&out)) return "invalid: " + i->message;
  if (const auto* d = std::get_if<handlers::Denied>(&out)) return "denied: " + d->message;
  return "other";
}

// The public code a failure carries for the audit line.
std::string code_of(const handlers::HandlerOutput& out) {
  if (const auto* f = std::get_if<handlers::Failed>(&out)) return f->code;
  if (const auto* i = std::get_if<handlers::Invalid>(&out)) return i->code;
  if (const auto* d = std::get_if<handlers::Denied>(&out)) return d->code;
  return "not a failure";
}

json::Value parse(const std::string& text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Runs one probe on real time, on a private io_context.
class Probe : public ::testing::Test {
 protected:
  runtime::BlockingPool pool{1};
  ProbeDeps deps() { return ProbeDeps{&pool, &runtime::real_sleeper(), {}, {}}; }

  handlers::HandlerOutput run(const std::string& payload, std::vector<std::string> allowed) {
    return testing::run_async(run_probe("cmd-1", parse(payload), std::move(allowed), deps()));
  }

  // The completed result without its duration, which varies.
  std::string result_without_duration(const handlers::HandlerOutput& out) {
    const auto* c = std::get_if<handlers::Completed>(&out);
    if (c == nullptr) return describe(out);
    json::Value copy = c->result;
    EXPECT_TRUE(copy.find("duration_ms") != nullptr && copy.find("duration_ms")->is_uint());
    copy.as_object().erase("duration_ms");
    return json::write_compact(copy);
  }
};

TEST(ProbePayload, ReaderRules) {
  struct Case {
    std::string payload;
    std::string expected;  // "target|method|timeout" or the error text
  };
  const Case cases[] = {
      {R"({"target":"printer01"})", "printer01|http-head|-"},
      {R"({"target":"printer01","method":"tcp-connect","timeout_ms":null,"extra":1,"extra":2})",
       "printer01|tcp-connect|-"},
      {R"(["printer01"])", "printer01|http-head|-"},
      {R"(["printer01","tcp-connect",250])", "printer01|tcp-connect|250"},
      {R"({"method":"tcp-connect"})", "missing field `target`"},
      {R"({"target":"a","method":null})", "invalid type: null, expected a string"},
      {R"({"target":"a","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"target":"a","timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"target":"a","target":"b"})", "duplicate field `target`"},
      {R"([])", "invalid length 0, expected struct InspectNetworkProbePayload with 3 elements"},
      {R"(["a","http-head",1,2])", "invalid length 4, expected fewer elements in array"},
      {R"("printer01")", "invalid type: string \"printer01\", expected struct InspectNetworkProbePayload"},
  };
  for (const Case& c : cases) {
    Result<InspectNetworkProbePayload> p = read_payload(parse(c.payload));
    const std::string got = p.ok() ? p->target + "|" + p->method + "|" +
                                         (p->timeout_ms ? std::to_string(*p->timeout_ms) : std::string("-"))
                                   : p.error().message();
    EXPECT_EQ(got, c.expected) << c.payload;
  }
}

TEST_F(Probe, RefusalsComeBeforeAnyNetworkUse) {
  struct Case {
    std::string payload;
    std::vector<std::string> allowed;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"target":"http://Printer02:8080/x"})", {"printer01"},
       "denied: probe-target-not-allowed: host=printer02 (full=http://Printer02:8080/x)"},
      {R"({"target":"printer01"})", {}, "denied: probe-target-not-allowed: host=printer01 (full=printer01)"},
      {R"({"target":"printer01","method":"ping"})", {"printer01"},
       "denied: ping method not implemented in v1 (use http-head or tcp-connect)"},
      {R"({"target":"printer02","method":"ping"})", {"printer01"},
       "denied: probe-target-not-allowed: host=printer02 (full=printer02)"},
      {R"({"target":"printer01","method":"HTTP-HEAD"})", {"printer01"}, "denied: unknown method: HTTP-HEAD"},
      {R"({"method":"tcp-connect"})", {"printer01"},
       "invalid: agent.inspect.network-probe payload invalid: missing field `target`"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(run(c.payload, c.allowed)), c.expected) << c.payload;
}

// Refusals and failures with a code of their own carry it; the others carry
// none and are audited as "handler-error".
TEST_F(Probe, EachFailureCarriesItsPublicCode) {
  struct Case {
    std::string payload;
    std::vector<std::string> allowed;
    std::string code;
  };
  const Case cases[] = {
      {R"({"target":"printer01"})", {}, "probe-target-not-allowed"},
      {R"({"target":"printer01","method":"ping"})", {"printer01"}, "probe-ping-unimplemented"},
      {R"({"target":"file:///etc/passwd"})", {""}, "http-head-error"},
      {R"({"target":"127.0.0.1:9","method":"tcp-connect","timeout_ms":0})", {"127.0.0.1"}, ""},
      {R"({"target":"printer01","method":"HTTP-HEAD"})", {"printer01"}, ""},
      {R"({"method":"tcp-connect"})", {"printer01"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(run(c.payload, c.allowed)), c.code) << c.payload;
}

TEST_F(Probe, HttpHeadReportsAnyAnswerWithoutFollowingRedirects) {
  testing::FakeGateway server;
  server.route("HEAD", "/moved", testing::FakeReply::with_status(301).header("Location", "http://printer01/new"));
  server.route("HEAD", "/missing", testing::FakeReply::with_status(404, "gone"));
  server.route("HEAD", "/odd", testing::FakeReply::with_status(200).header("Location", "http://x/\x7f"));
  const std::string base = server.base_url();
  testing::LogCapture logs;

  const handlers::HandlerOutput moved = run(R"({"target":")" + base + R"(/moved"})", {"127.0.0.1"});
  const std::string moved_text = result_without_duration(moved);
  EXPECT_NE(moved_text.find(R"("method":"http-head","ok":true,"redirect_to":"http://printer01/new","status":301,)"
                            R"("target":")" + base + R"(/moved"})"),
            std::string::npos)
      << moved_text;
  EXPECT_EQ(logs.count("agent.inspect.network-probe done"), 1);
  EXPECT_EQ(logs.count("command_id=cmd-1"), 1);
  EXPECT_EQ(server.requests().size(), 1u);  // the redirect was not followed

  const std::string missing = result_without_duration(run(R"({"target":")" + base + R"(/missing"})", {"127.0.0.1"}));
  EXPECT_NE(missing.find(R"("ok":false,"redirect_to":null,"status":404)"), std::string::npos) << missing;

  const std::string odd = result_without_duration(run(R"({"target":")" + base + R"(/odd"})", {"127.0.0.1"}));
  EXPECT_NE(odd.find(R"("ok":true,"redirect_to":null,"status":200)"), std::string::npos) << odd;

  // A password in the target stays out of the log; the result keeps the target as sent.
  const std::string with_login = "http://probe:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/missing";
  const std::string answered = result_without_duration(run(R"({"target":")" + with_login + R"("})", {"127.0.0.1"}));
  EXPECT_NE(answered.find(with_login), std::string::npos) << answered;
  EXPECT_EQ(logs.text().find("s3cret"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.count("target=http://***@127.0.0.1:"), 1) << logs.text();

  // headers_count counts the final answer's header lines.
  const auto* c = std::get_if<handlers::Completed>(&moved);
  ASSERT_NE(c, nullptr);
  EXPECT_GE(c->result.find("headers_count")->as_uint(), 2u);
}

TEST_F(Probe, HttpHeadSpeaksOnlyHttpAndHttps) {
  struct Case {
    std::string target;
    std::vector<std::string> allowed;
  };
  const Case cases[] = {
      {"file:///etc/passwd", {""}},
      {"ftp://127.0.0.1/", {"127.0.0.1"}},
      {"localhost:8080", {"localhost:8080"}},
  };
  for (const Case& c : cases) {
    const std::string got = describe(run(R"({"target":")" + c.target + R"("})", c.allowed));
    EXPECT_TRUE(got.starts_with("failed: http-head-error: ")) << c.target << " -> " << got;
  }
}

TEST_F(Probe, TcpConnectToLoopback) {
  boost::asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const std::string port = std::to_string(listener.local_endpoint().port());
  testing::LogCapture logs;

  const std::string open =
      result_without_duration(run(R"({"target":"127.0.0.1:)" + port + R"(","method":"tcp-connect"})", {"127.0.0.1"}));
  EXPECT_EQ(open, R"({"host":"127.0.0.1","method":"tcp-connect","ok":true,"port":)" + port + "}");
  EXPECT_EQ(logs.count("method=tcp-connect"), 1);

  listener.close();
  EXPECT_EQ(describe(run(R"({"target":"127.0.0.1:)" + port + R"(","method":"tcp-connect"})", {"127.0.0.1"})),
            "failed: tcp-connect-failed: 127.0.0.1:" + port + ": Connection refused (tried 1 addr, cap=5000ms)");
  EXPECT_EQ(describe(run(R"({"target":"127.0.0.1:)" + port + R"(","method":"tcp-connect","timeout_ms":0})",
                         {"127.0.0.1"})),
            "failed: tcp-connect-failed: no addresses tried (tried 1 addr, cap=0ms)");
  EXPECT_EQ(logs.count("agent.inspect.network-probe done"), 1);  // failures are not logged here
}

TEST_F(Probe, TcpConnectResolverFailures) {
  ProbeDeps failing = deps();
  failing.resolve = [](const std::string&, std::uint16_t) -> Result<std::vector<tcp::endpoint>> {
    return Error::plain("Name or service not known");
  };
  const std::string payload = R"({"target":"printer01:9100","method":"tcp-connect"})";
  EXPECT_EQ(describe(testing::run_async(run_probe("c", parse(payload), {"printer01:9100"}, failing))),
            "failed: tcp-connect-dns-error: Name or service not known");

  ProbeDeps empty = deps();
  empty.resolve = [](const std::string&, std::uint16_t) -> Result<std::vector<tcp::endpoint>> {
    return std::vector<tcp::endpoint>{};
  };
  EXPECT_EQ(describe(testing::run_async(run_probe("c", parse(payload), {"printer01:9100"}, empty))),
            "failed: tcp-connect-dns-empty: printer01");
}

// Connection attempts that never answer: each one waits out its share,
// and no attempt starts once the whole limit has gone.
TEST(ProbeTiming, AttemptsInTurnWithinTheLimit) {
  testing::LoopHarness bench;
  runtime::BlockingPool pool(1);
  std::vector<std::string> attempts;
  std::vector<std::chrono::steady_clock::time_point> started;
  ProbeDeps deps{&pool, &bench.sleeper(), {}, {}};
  deps.resolve = [](const std::string& host, std::uint16_t port) -> Result<std::vector<tcp::endpoint>> {
    EXPECT_EQ(host, "printer01");
    std::vector<tcp::endpoint> out;
    for (int i = 1; i <= 5; ++i) {
      out.emplace_back(boost::asio::ip::make_address("10.0.0." + std::to_string(i)), port);
    }
    out.emplace_back(boost::asio::ip::make_address("fd00::1"), port);
    return out;
  };
  deps.connect = [&](tcp::endpoint ep) -> boost::asio::awaitable<boost::system::error_code> {
    attempts.push_back(ep.address().to_string());
    started.push_back(bench.clock().steady_now());
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return boost::system::error_code();
  };
  std::optional<handlers::HandlerOutput> out;
  const std::vector<std::string> allowed = {"printer01:9100"};
  auto probing = run_probe("c", parse(R"({"target":"printer01:9100","method":"tcp-connect"})"), allowed, deps);
  bench.spawn([&]() -> boost::asio::awaitable<void> { out = co_await std::move(probing); });
  for (int i = 0; i < 10 && !out; ++i) {
    ASSERT_TRUE(bench.run_until([&] { return out || bench.sleeper().sleeping() == 1; }));
    if (!out) bench.advance(1500ms);
  }
  ASSERT_TRUE(out.has_value());
  // Six addresses share 5000 ms at 1500 ms each: four attempts, at 0, 1.5,
  // 3 and 4.5 s; at 6 s the limit has passed.
  EXPECT_EQ(attempts, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
  ASSERT_EQ(started.size(), 4u) << describe(*out);
  EXPECT_EQ(started[3] - started[0], 4500ms);
  EXPECT_EQ(describe(*out),
            "failed: tcp-connect-failed: 10.0.0.4:9100: timeout after 1500ms (tried 6 addr, cap=5000ms)");
}

TEST(ProbeTiming, AnIpv6AddressIsWrittenInBrackets) {
  testing::LoopHarness bench;
  runtime::BlockingPool pool(1);
  ProbeDeps deps{&pool, &bench.sleeper(), {}, {}};
  deps.resolve = [](const std::string& host, std::uint16_t port) -> Result<std::vector<tcp::endpoint>> {
    EXPECT_EQ(host, "::1");
    return std::vector<tcp::endpoint>{tcp::endpoint(boost::asio::ip::make_address(host), port)};
  };
  deps.connect = [](tcp::endpoint) -> boost::asio::awaitable<boost::system::error_code> {
    co_return boost::asio::error::connection_refused;
  };
  std::optional<handlers::HandlerOutput> out;
  const std::vector<std::string> allowed = {"[::1]:22"};
  auto probing = run_probe("c", parse(R"({"target":"[::1]:22","method":"tcp-connect"})"), allowed, deps);
  bench.spawn([&]() -> boost::asio::awaitable<void> { out = co_await std::move(probing); });
  ASSERT_TRUE(bench.run_until([&] { return out.has_value(); }));
  EXPECT_EQ(describe(*out), "failed: tcp-connect-failed: [::1]:22: Connection refused (tried 1 addr, cap=5000ms)");
}

}  // namespace
}  // namespace vesk::network_probe
