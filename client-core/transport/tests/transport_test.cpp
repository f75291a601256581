#include "client-core/transport/commands.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>

#include "base/runtime/peer_memory.h"
#include "client-core/session/core_error.h"
#include "client-core/transport/request.h"
#include "client-core/transport/transport.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-gateway/resident_peak.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::transport {
namespace {

using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::FakeReply;
using testing::run_async;
using session::CoreErrc;

constexpr const char* kComplete = "/devices/*/commands/*/complete";
constexpr const char* kFail = "/devices/*/commands/*/fail";

class TransportTest : public ::testing::Test {
 protected:
  GatewayTransport transport(std::string base, std::string_view version = "1.8.18", TransportOptions options = {}) {
    auto t = new_gateway_transport(base, version, options);
    EXPECT_TRUE(t.ok());
    return std::move(t).value();
  }
  GatewayTransport transport() { return transport(gateway_.base_url()); }

  Result<void> complete(const GatewayTransport& t, json::Value result, std::string device = "dev-1",
                        std::string command = "cmd-1") {
    return run_async(complete_command(t, device, command, "tok", std::move(result)));
  }
  Result<void> fail(const GatewayTransport& t, std::string text, bool terminal,
                    std::optional<json::Value> result = std::nullopt) {
    return run_async(fail_command(t, "dev-1", "cmd-1", "tok", std::move(text), terminal, std::move(result)));
  }

  testing::ScopedEnv no_http_proxy_{"http_proxy", std::nullopt};
  testing::ScopedEnv no_all_proxy_{"all_proxy", std::nullopt};
  testing::ScopedEnv no_all_proxy_upper_{"ALL_PROXY", std::nullopt};
  FakeGateway gateway_;
};

TEST_F(TransportTest, CompletePostsTheResultWithTokenAndVersion) {
  gateway_.route("POST", kComplete, FakeReply::with_status(200, "ignored"));
  const json::Value result(json::Object{{"z", 1}, {"a", json::Array{true, nullptr}}});
  auto r = complete(transport(), result);
  ASSERT_TRUE(r.ok()) << r.error().message();

  const auto sent = gateway_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/devices/dev-1/commands/cmd-1/complete");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("x-client-version"), "1.8.18");
  EXPECT_EQ(sent[0].body, R"({"response_payload":{"a":[true,null],"z":1}})");
}

TEST_F(TransportTest, FailBodyKeepsItsMemberOrder) {
  gateway_.route("POST", kFail, FakeReply::with_status(204));
  struct Case {
    bool terminal;
    std::optional<json::Value> result;
    const char* body;
  } cases[] = {
      {false, std::nullopt, R"({"error":"printer \"A\" offline","terminal":false})"},
      {true, json::Value(nullptr), R"({"error":"printer \"A\" offline","response_payload":null,"terminal":true})"},
      {true, json::Value(json::Object{{"outcome", "rejected"}, {"code", "x.y"}}),
       R"({"error":"printer \"A\" offline","response_payload":{"code":"x.y","outcome":"rejected"},"terminal":true})"},
  };
  auto t = transport();
  for (const auto& c : cases) {
    gateway_.clear_requests();
    auto r = fail(t, "printer \"A\" offline", c.terminal, c.result);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(gateway_.requests().size(), 1u);
    EXPECT_EQ(gateway_.requests()[0].target, "/devices/dev-1/commands/cmd-1/fail");
    EXPECT_EQ(gateway_.requests()[0].body, c.body);
  }
}

TEST_F(TransportTest, StatusesOfCompleteAndFail) {
  struct Case {
    unsigned status;
    std::string body;
    bool complete_ok;
    std::string complete_text;
    bool fail_ok;
    std::string fail_text;
  } cases[] = {
      {200, "", true, "", true, ""},
      {299, "", true, "", true, ""},
      {409, "already failed", false, "unknown error: ack 409 Conflict: already failed", true, ""},
      {401, "expired", false, "gateway auth expired (401)", false, "gateway auth expired (401)"},
      {503, "down", false, "unknown error: ack 503 Service Unavailable: down", false,
       "unknown error: fail 503 Service Unavailable: down"},
      {599, "odd", false, "unknown error: ack 599 <unknown status code>: odd", false,
       "unknown error: fail 599 <unknown status code>: odd"},
      {500, "bad \xff byte", false, "unknown error: ack 500 Internal Server Error: bad \xEF\xBF\xBD byte", false,
       "unknown error: fail 500 Internal Server Error: bad \xEF\xBF\xBD byte"},
  };
  auto t = transport();
  for (const auto& c : cases) {
    gateway_.route("POST", kComplete, FakeReply::with_status(c.status, c.body));
    gateway_.route("POST", kFail, FakeReply::with_status(c.status, c.body));
    auto done = complete(t, json::Value(nullptr));
    EXPECT_EQ(done.ok(), c.complete_ok) << c.status;
    if (!done.ok()) {
      EXPECT_EQ(done.error().message(), c.complete_text);
    }
    auto failed = fail(t, "e", false);
    EXPECT_EQ(failed.ok(), c.fail_ok) << c.status;
    if (!failed.ok()) {
      EXPECT_EQ(failed.error().message(), c.fail_text);
    }
  }
  gateway_.route("POST", kComplete, FakeReply::with_status(401));
  EXPECT_TRUE(complete(t, json::Value(nullptr)).error().is(CoreErrc::AuthExpired));
  gateway_.route("POST", kComplete, FakeReply::with_status(409));
  auto conflict = complete(t, json::Value(nullptr));
  EXPECT_TRUE(conflict.error().is(CoreErrc::Unknown));
  // The status travels beside the text, for callers that judge the answer.
  EXPECT_EQ(answer_status(conflict.error()), 409);
  gateway_.route("POST", kFail, FakeReply::with_status(404));
  EXPECT_EQ(answer_status(fail(t, "e", false).error()), 404);
  gateway_.route("POST", kComplete, FakeReply::with_status(401));
  EXPECT_EQ(answer_status(complete(t, json::Value(nullptr)).error()), std::nullopt);
}

// The answers whose body complete and fail never read (2xx, 401, and 409
// for fail), each a small compressed body that inflates to 256 MiB, and an
// error answer of 400 MiB whose text keeps only its first 1 KiB: none costs
// more than a few MiB.
TEST_F(TransportTest, AnswerBodiesCostBoundedMemory) {
  if (!testing::ResidentPeak::supported()) GTEST_SKIP() << "peak resident memory cannot be measured here";
  const std::string bomb = testing::gzip_zeros(std::uint64_t{256} << 20);
  auto bomb_reply = [&](unsigned status) {
    return FakeReply::with_status(status, bomb).header("Content-Encoding", "gzip");
  };
  std::string mib(1 << 20, 'x');
  // An outcome's report reads of a failure page only what its text shows.
  const std::string cut_text = "unknown error: ack 500 Internal Server Error: " + std::string(kShownErrorBodyBytes, 'x') +
                               " \u2026[body cut after 1024 bytes]";
  struct Case {
    const char* name;
    FakeReply reply;
    bool fail_call;
    std::optional<std::string> error;  // none: success
  } cases[] = {
      {"complete 200", bomb_reply(200), false, std::nullopt},
      {"complete 401", bomb_reply(401), false, "gateway auth expired (401)"},
      {"fail 200", bomb_reply(200), true, std::nullopt},
      {"fail 409", bomb_reply(409), true, std::nullopt},
      {"fail 401", bomb_reply(401), true, "gateway auth expired (401)"},
      {"complete 500 of 400 MiB", FakeReply::with_status(500, mib).repeated(400), false, cut_text},
  };
  auto t = transport();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.route("POST", c.fail_call ? kFail : kComplete, c.reply);
    testing::ResidentPeak peak;
    auto r = c.fail_call ? fail(t, "e", true) : complete(t, json::Value(nullptr));
    const std::uint64_t growth = peak.growth();
    EXPECT_LT(growth, std::uint64_t{32} << 20);
    ASSERT_EQ(r.ok(), !c.error.has_value()) << (r.ok() ? "" : r.error().message());
    if (c.error) {
      EXPECT_EQ(r.error().message(), *c.error);
    }
  }
}

TEST_F(TransportTest, ACutErrorBodyEndsOnAWholeCharacter) {
  // "é" is two bytes; the cut after the shown 1 KiB falls between them.
  gateway_.route("POST", kComplete, FakeReply::with_status(503, std::string(1023, 'a') + "\xC3\xA9 and more"));
  auto r = complete(transport(), json::Value(nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unknown error: ack 503 Service Unavailable: " + std::string(1023, 'a') +
                                     " \u2026[body cut after 1024 bytes]");

  // A body of exactly the shown bytes is whole: no marker.
  gateway_.route("POST", kFail, FakeReply::with_status(500, std::string(kShownErrorBodyBytes, 'b')));
  auto whole = fail(transport(), "e", false);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().message(),
            "unknown error: fail 500 Internal Server Error: " + std::string(kShownErrorBodyBytes, 'b'));
}

TEST_F(TransportTest, GatewayAnswersHaveASmallDefaultLimit) {
  auto t = transport();
  gateway_.route("GET", "/big", FakeReply::with_status(200, std::string(kGatewayMaxBodyBytes + 1, 'x')));
  auto big = run_async(t.client.send(http::Request::get(gateway_.base_url() + "/big")));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().is(http::HttpErrc::TooLarge)) << big.error().message();

  TransportOptions narrow;
  narrow.max_body_bytes = 10;
  gateway_.route("GET", "/small", FakeReply::with_status(200, std::string(11, 'x')));
  auto small = run_async(transport(gateway_.base_url(), "1", narrow).client.send(
      http::Request::get(gateway_.base_url() + "/small")));
  ASSERT_FALSE(small.ok());
  EXPECT_TRUE(small.error().is(http::HttpErrc::TooLarge)) << small.error().message();
}

TEST_F(TransportTest, TrailingSlashesOfTheBaseGiveOneSlash) {
  gateway_.route("POST", kComplete, FakeReply::with_status(200));
  for (std::string suffix : {"/", "///"}) {
    gateway_.clear_requests();
    auto t = transport(gateway_.base_url() + suffix);
    EXPECT_EQ(t.base_url, gateway_.base_url());
    ASSERT_TRUE(complete(t, json::Value(1)).ok());
    EXPECT_EQ(gateway_.requests().at(0).target, "/devices/dev-1/commands/cmd-1/complete");
  }
}

TEST_F(TransportTest, IdsAreEncodedAsOnePathSegment) {
  gateway_.route("POST", kComplete, FakeReply::with_status(200));
  auto r = complete(transport(), json::Value(nullptr), "../x", "a?b/c%d");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(gateway_.requests().size(), 1u);
  EXPECT_EQ(gateway_.requests()[0].target, "/devices/..%2Fx/commands/a%3Fb%2Fc%25d/complete");
}

TEST_F(TransportTest, RedirectAnswerIsNotFollowed) {
  gateway_.route("POST", kComplete, FakeReply::with_status(302).header("Location", gateway_.base_url() + "/stolen"));
  gateway_.route("POST", "/stolen", FakeReply::with_status(200));
  auto r = complete(transport(), json::Value(nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unknown error: ack 302 Found: ");
  EXPECT_EQ(gateway_.requests().size(), 1u);
}

TEST_F(TransportTest, ClientVersionHeaderFallsBackOnControlCharacters) {
  struct Case {
    std::string version;
    std::string sent;
  } cases[] = {
      {"1.8.18", "1.8.18"}, {"1.8\n18", "0.0.0"},   {std::string("a\0b", 3), "0.0.0"},
      {"a\tb", "a\tb"},     {"v\x7f", "0.0.0"},     {"", ""},
      {"\xc3\xa8", "\xc3\xa8"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_version_value(c.version), c.sent) << c.version;

  gateway_.route("POST", kComplete, FakeReply::with_status(200));
  for (std::string version : {"1.8\n18", ""}) {
    gateway_.clear_requests();
    ASSERT_TRUE(complete(transport(gateway_.base_url(), version), json::Value(nullptr)).ok());
    EXPECT_EQ(gateway_.requests().at(0).header("x-client-version"), client_version_value(version));
  }
}

TEST_F(TransportTest, SilentGatewayEndsAtTheTimeoutAsANetworkError) {
  gateway_.route("POST", kFail, FakeReply::hang());
  TransportOptions quick;
  quick.timeout = 200ms;
  auto t = transport(gateway_.base_url(), "1.8.18", quick);
  const auto start = std::chrono::steady_clock::now();
  auto r = fail(t, "e", true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(CoreErrc::Network));
  // Named by its route: the URL holds the command's id, of the gateway's length.
  const std::string prefix = "network error: POST gateway fail: ";
  EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

// A call whose answers its caller judges names its route in the client's
// error texts, never its URL: a peer's id there (a project's, a hash) is of
// the peer's length, and the caller logs the text. Both ways the client
// fails: before sending (the URL past its bound) and after (a time-out).
TEST_F(TransportTest, AnExchangesErrorNamesItsRouteAndNoPartOfItsUrl) {
  gateway_.route("POST", "/projects/*/redeem", FakeReply::hang());
  const GatewayTransport t = transport();
  const struct {
    const char* what;
    std::size_t id_bytes;
    const char* says;
  } cases[] = {
      {"a URL past the client's bound", 100 * 1024, "URL longer than 65536 bytes"},
      {"a URL the client sends, not answered in time", 10 * 1024, "timed out"},
  };
  for (const auto& c : cases) {
    const std::string id(c.id_bytes, 'x');
    const std::string url = gateway_.base_url() + "/projects/" + id + "/redeem";
    auto r = run_async(exchange(t, "kernel delivery redeem",
                                {.method = "POST", .url = url, .token = "tok", .json_body = "{}", .timeout = 300ms,
                                 .answer = http::kBodyUnread}));
    ASSERT_FALSE(r.ok()) << c.what;
    const std::string& text = r.error().message();
    EXPECT_EQ(text.rfind("POST kernel delivery redeem: ", 0), 0u) << c.what << ": " << text.substr(0, 400);
    EXPECT_NE(text.find(c.says), std::string::npos) << c.what << ": " << text.substr(0, 400);
    EXPECT_EQ(text.find("xxxxxxxx"), std::string::npos) << c.what << ": " << text.substr(0, 400);
    EXPECT_EQ(text.find("/projects/"), std::string::npos) << c.what << ": " << text.substr(0, 400);
  }
}

TEST_F(TransportTest, BrokenAddressesFailAsNetworkErrorsWithoutCredentials) {
  gateway_.route("POST", kComplete, FakeReply::close());
  for (std::string base : {std::string("not a url"), "http://user:s3cret@127.0.0.1:" + std::to_string(gateway_.port())}) {
    auto r = complete(transport(base), json::Value(nullptr));
    ASSERT_FALSE(r.ok()) << base;
    EXPECT_TRUE(r.error().is(CoreErrc::Network)) << r.error().message();
    EXPECT_EQ(r.error().message().rfind("network error: ", 0), 0u);
    EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
  }
}

// The statuses a call maps itself come back as answers with their body and
// headers; a success body is read only when the call asks for it.
TEST_F(TransportTest, GetHandsBackTheCallsOwnStatusesAndWantedBodies) {
  static constexpr int kOwn[] = {403, 429};
  CallRules rules{.name = "pull", .own_statuses = kOwn, .answer = http::kBodyUnread};
  auto t = transport();
  gateway_.route("GET", "/limited", FakeReply::with_status(429, "slow down").header("Retry-After", "30"));
  auto limited = run_async(get(t, gateway_.base_url() + "/limited", "tok", rules));
  ASSERT_TRUE(limited.ok()) << limited.error().message();
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->text(), "slow down");
  ASSERT_NE(limited->header("retry-after"), nullptr);
  EXPECT_EQ(*limited->header("retry-after"), "30");
  EXPECT_EQ(gateway_.requests().back().header("authorization"), "Bearer tok");

  gateway_.route("GET", "/next", FakeReply::json(200, R"({"command":null})"));
  auto dropped = run_async(get(t, gateway_.base_url() + "/next", "tok", rules));
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(dropped->body, "");
  rules.answer = {4096, 64};
  auto read = run_async(get(t, gateway_.base_url() + "/next", "tok", rules));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->body, R"({"command":null})");

  gateway_.route("GET", "/gone", FakeReply::with_status(404, "no such device"));
  auto other = run_async(get(t, gateway_.base_url() + "/gone", "tok", rules));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "unknown error: pull 404 Not Found: no such device");
}

TEST(BodyText, EachByteThatStartsNoCharacterBecomesOneReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xE2\x82", "a" + fffd + fffd},            // cut short at the end
      {"\xC0\xAF", fffd + fffd},                   // overlong
      {"\xED\xA0\x80x", fffd + fffd + fffd + "x"},  // surrogate
      {std::string("\0z", 2), std::string("\0z", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(body_text(c.body), c.text);
}

}  // namespace
}  // namespace vesk::transport

namespace vesk::transport {
namespace {

// An answer whose bytes are not free at its head: a read drops the
// transfer, waits for them and asks again, its body then held in the budget
// until dropped; a call that cannot wait is refused with the budget's text;
// an answer within what the caller holds takes nothing more; a bound past
// what a plain exchange takes is refused before anything is sent.
TEST(ExchangeHeld, AnswersTakeTheirBytesFromTheBudgetAtTheirHead) {
  FakeGateway gateway;
  const std::string answer(600, 'a');
  gateway.route("GET", "/big", FakeReply::json(200, answer));
  Result<http::Client> client = http::Client::create();
  ASSERT_TRUE(client.ok());
  const GatewayTransport t{gateway.base_url(), *client, nullptr};
  runtime::PeerMemory memory(1000);
  const http::AnswerBounds bounds{64ull << 20, 0};
  const auto get = [&] { return http::Request::get(gateway.base_url() + "/big"); };

  runtime::PeerBytes other = memory.try_reserve(500);
  auto refused = run_async(exchange_held(t, "big", get(), bounds, WhenMemoryBusy::Refuse, 0, memory));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(runtime::PeerMemoryErrc::Busy)) << refused.error().message();
  EXPECT_EQ(runtime::busy_need(refused.error()), 600u) << "what a caller holding bytes waits for beside its own";
  EXPECT_EQ(memory.in_use(), 500u);

  auto waited = run_async([&]() -> boost::asio::awaitable<Result<HeldResponse>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, 300ms);
    timer->async_wait([&, timer](boost::system::error_code) { other.release(); });
    auto sending = exchange_held(t, "big", get(), bounds, WhenMemoryBusy::WaitAndAskAgain, 0, memory);
    co_return co_await std::move(sending);
  }());
  ASSERT_TRUE(waited.ok()) << waited.error().message();
  EXPECT_EQ(waited->response.body, answer);
  EXPECT_EQ(waited->held.bytes(), 600u);
  EXPECT_EQ(memory.in_use(), 600u);
  EXPECT_EQ(gateway.requests_to("GET", "/big").size(), 3u) << "refused once, asked again once";
  waited->held.release();
  EXPECT_EQ(memory.in_use(), 0u);

  auto within = run_async(exchange_held(t, "big", get(), bounds, WhenMemoryBusy::Refuse, 600, memory));
  ASSERT_TRUE(within.ok());
  EXPECT_EQ(within->held.bytes(), 0u);
  EXPECT_EQ(memory.in_use(), 0u);

  auto plain = run_async(exchange(t, "big", get(), bounds));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "big: an answer of up to 67108864 bytes is read only in the peer memory");
  EXPECT_EQ(gateway.requests_to("GET", "/big").size(), 4u) << "nothing sent";
}

}  // namespace
}  // namespace vesk::transport
