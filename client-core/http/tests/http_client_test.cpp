#include "client-core/http/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-gateway/resident_peak.h"
#include "tests/support/descriptors.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

// The transfer thread's system calls on its connections and its rounds of
// curl's work pass here (the program's own definitions come first), so a
// test can count what an answer cost.
namespace {
std::atomic<int> connection_looks{0};  // getsockopt(TCP_INFO)
std::atomic<int> peer_names{0};        // getpeername
std::atomic<int> curl_rounds{0};       // curl_multi_perform
}  // namespace

extern "C" int getsockopt(int fd, int level, int name, void* value, socklen_t* size) noexcept {
  using Get = int (*)(int, int, int, void*, socklen_t*);
  static const Get get = reinterpret_cast<Get>(::dlsym(RTLD_NEXT, "getsockopt"));
  if (level == IPPROTO_TCP && name == TCP_INFO) connection_looks.fetch_add(1);
  return get(fd, level, name, value, size);
}

extern "C" int getpeername(int fd, sockaddr* address, socklen_t* size) noexcept {
  using Get = int (*)(int, sockaddr*, socklen_t*);
  static const Get get = reinterpret_cast<Get>(::dlsym(RTLD_NEXT, "getpeername"));
  peer_names.fetch_add(1);
  return get(fd, address, size);
}

extern "C" CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  using Perform = CURLMcode (*)(CURLM*, int*);
  static const Perform perform = reinterpret_cast<Perform>(::dlsym(RTLD_NEXT, "curl_multi_perform"));
  curl_rounds.fetch_add(1);
  return perform(multi, running);
}

namespace vesk::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::FakeReply;
using testing::run_async;

ClientOptions with_timeouts(std::optional<std::chrono::milliseconds> connect,
                           std::optional<std::chrono::milliseconds> total) {
  ClientOptions o;
  o.connect_timeout = connect;
  o.timeout = total;
  return o;
}

Client make_client(ClientOptions options = {}) {
  auto client = Client::create(std::move(options));
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

Result<Response> send(const Client& client, Request request) { return run_async(client.send(std::move(request))); }

// 256 MiB of zeros, gzip-compressed to about 250 KiB; built once.
const std::string& bomb() {
  static const std::string compressed = testing::gzip_zeros(std::uint64_t{256} << 20);
  return compressed;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Loopback tests must not go through a proxy configured on the machine.
  testing::ScopedEnv no_http_proxy_{"http_proxy", std::nullopt};
  testing::ScopedEnv no_all_proxy_{"ALL_PROXY", std::nullopt};
  testing::ScopedEnv no_all_proxy_lower_{"all_proxy", std::nullopt};
  FakeGateway gateway_;
};

// The announced length is a whole decimal number of at most 19 digits (any
// such number fits 64 bits) between optional blanks; anything else
// announces nothing.
TEST(ResponseHeadLength, OnlyDigitsUpToNineteenOfThem) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> length;
  };
  for (const Case& c : {Case{"0", 0}, Case{" 42\t", 42}, Case{"9999999999999999999", 9'999'999'999'999'999'999ull},
                        Case{"00000000000000000001", std::nullopt}, Case{"18446744073709551615", std::nullopt},
                        Case{"", std::nullopt}, Case{"+5", std::nullopt}, Case{"-5", std::nullopt},
                        Case{"5 5", std::nullopt}, Case{"0x10", std::nullopt}, Case{"5,5", std::nullopt}}) {
    const ResponseHead head{200, {{"Content-Length", c.value}}};
    EXPECT_EQ(head.content_length(), c.length) << c.value;
  }
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReturnsTheAnswer) {
  gateway_.route("PUT", "/things/*", FakeReply::json(201, R"({"ok":true})").header("X-Reply", "yes"));
  ClientOptions options;
  options.default_headers = {{"x-client-version", "1.2.3"}, {"x-replaced", "default"}};
  auto client = make_client(options);

  auto req = Request::with("PUT", gateway_.base_url() + "/things/7?q=1");
  req.headers = {{"X-Replaced", "own"}, {"Content-Type", "application/json"}, {"x-empty", ""}};
  req.body = std::string(R"({"a":1})");
  auto res = send(client, std::move(req));

  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"ok":true})");
  ASSERT_NE(res->header("x-reply"), nullptr);
  EXPECT_EQ(*res->header("x-reply"), "yes");

  const auto sent = gateway_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target, "/things/7?q=1");
  EXPECT_EQ(sent[0].body, R"({"a":1})");
  EXPECT_EQ(sent[0].header("x-client-version"), "1.2.3");
  EXPECT_EQ(sent[0].header("x-replaced"), "own");
  EXPECT_EQ(sent[0].header("x-empty"), "");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("expect"), std::nullopt);
}

TEST_F(HttpClientTest, BodyWithoutContentTypeGetsNoFormContentType) {
  gateway_.route("POST", "/x", FakeReply::with_status(204));
  auto res = send(make_client(), Request::with("POST", gateway_.base_url() + "/x", "raw"));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(gateway_.requests().at(0).header("content-type"), std::nullopt);
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
  gateway_.route("POST", "/a", FakeReply::with_status(307).header("Location", gateway_.base_url() + "/b"));
  gateway_.route("POST", "/b", FakeReply::with_status(200, "followed"));
  auto req = Request::with("POST", gateway_.base_url() + "/a", "{}");
  req.headers = {{"Authorization", "Bearer secret"}};
  auto res = send(make_client(), std::move(req));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 307);
  ASSERT_EQ(gateway_.requests().size(), 1u);
  EXPECT_EQ(gateway_.requests()[0].path(), "/a");
}

TEST_F(HttpClientTest, ADirectClientIgnoresTheProxyVariables) {
  // A stand-in proxy: it records what it gets and answers 404.
  FakeGateway proxy;
  gateway_.route("GET", "/here", FakeReply::with_status(200, "direct"));
  testing::ScopedEnv via("http_proxy", proxy.base_url());

  auto proxied = send(make_client(), Request::get(gateway_.base_url() + "/here"));
  ASSERT_TRUE(proxied.ok()) << proxied.error().message();
  EXPECT_NE(proxied->body, "direct");
  ASSERT_EQ(proxy.requests().size(), 1u);

  ClientOptions options;
  options.direct = true;
  auto direct = send(make_client(options), Request::get(gateway_.base_url() + "/here"));
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  testing::TempDir dir;
  const auto local = dir.write("secret.txt", "local file");
  for (std::string url : {"file://" + local.string(), std::string("ftp://127.0.0.1/x"), std::string("gopher://127.0.0.1/")}) {
    auto res = send(make_client(), Request::get(url));
    ASSERT_FALSE(res.ok()) << url;
    EXPECT_TRUE(res.error().is(HttpErrc::InvalidRequest)) << res.error().message();
  }
}

TEST_F(HttpClientTest, UnsafeMethodOrHeaderIsRefusedBeforeSending) {
  auto client = make_client();
  auto injected = Request::get(gateway_.base_url() + "/x");
  injected.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
  auto bad_method = Request::with("GET /x HTTP/1.1\r\n", gateway_.base_url() + "/x");
  for (auto* req : {&injected, &bad_method}) {
    auto res = send(client, *req);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().is(HttpErrc::InvalidRequest)) << res.error().message();
  }
  EXPECT_TRUE(gateway_.requests().empty());
}

// A URL holds a peer's ids: one longer than any request may carry is
// refused before anything is sent, with a text that shows it cut; one just
// within the bound goes out.
TEST_F(HttpClientTest, AUrlPastItsBoundIsRefusedBeforeSending) {
  gateway_.route("GET", "/*", FakeReply::with_status(200, "ok"));
  const std::string base = gateway_.base_url() + "/";
  const std::string within = base + std::string(kMaxUrlBytes - base.size(), 'i');
  auto sent = send(make_client(), Request::get(within));
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(gateway_.requests().size(), 1u);

  auto refused = send(make_client(), Request::get(within + "i"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(HttpErrc::InvalidRequest)) << refused.error().message();
  EXPECT_NE(refused.error().message().find("URL longer than 65536 bytes"), std::string::npos);
  EXPECT_LT(refused.error().message().size(), 1024u);
  EXPECT_EQ(gateway_.requests().size(), 1u);
}

TEST_F(HttpClientTest, SilentServerEndsAtTheTimeoutWithATransportText) {
  gateway_.route("GET", "/slow", FakeReply::hang());
  auto client = make_client(with_timeouts(std::nullopt, 5s));
  const auto start = std::chrono::steady_clock::now();
  auto req = Request::get(gateway_.base_url() + "/slow");
  req.timeout = 200ms;
  auto res = send(client, req);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().is(HttpErrc::Timeout)) << res.error().message();
  EXPECT_EQ(res.error().message().rfind("GET " + gateway_.base_url() + "/slow: ", 0), 0u) << res.error().message();
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 3s);
}

TEST_F(HttpClientTest, ClientDefaultTimeoutAppliesWhenRequestSetsNone) {
  gateway_.route("GET", "/slow", FakeReply::hang());
  auto res = send(make_client(with_timeouts(std::nullopt, 150ms)), Request::get(gateway_.base_url() + "/slow"));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().is(HttpErrc::Timeout)) << res.error().message();
}

TEST_F(HttpClientTest, CancellingFreesTheCallerAtOnce) {
  namespace asio = boost::asio;
  gateway_.route("GET", "/slow", FakeReply::hang());
  auto client = make_client();

  asio::io_context ctx;
  asio::cancellation_signal stop;
  std::optional<Result<Response>> got;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { got.emplace(co_await client.send(Request::get(gateway_.base_url() + "/slow"))); },
      asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
  std::thread runner([&] { ctx.run(); });

  ASSERT_TRUE(gateway_.wait_for_requests(1));
  const auto start = std::chrono::steady_clock::now();
  asio::post(ctx, [&] { stop.emit(asio::cancellation_type::terminal); });
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(got->error().is(HttpErrc::Cancelled)) << got->error().message();
}

TEST_F(HttpClientTest, TearingDownTheCallersContextAbandonsItsRequests) {
  namespace asio = boost::asio;
  gateway_.route("GET", "/slow", FakeReply::hang());
  auto client = make_client();
  bool resumed = false;
  {
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto req = Request::get(gateway_.base_url() + "/slow");
          req.timeout = 300ms;  // ends while nobody waits for it any more
          (void)co_await client.send(std::move(req));
          resumed = true;
        },
        asio::detached);
    ctx.run_one();  // starts the request
    ASSERT_TRUE(gateway_.wait_for_requests(1));
  }  // the context goes away with the request still running
  std::this_thread::sleep_for(500ms);  // past the request's time-out
  EXPECT_FALSE(resumed);
  // The client still works for others.
  gateway_.route("GET", "/ok", FakeReply::with_status(200, "fine"));
  auto res = send(client, Request::get(gateway_.base_url() + "/ok"));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "fine");
}

// An answer whose completion was handed to the caller's context, which goes
// before running it: the caller's frame goes with it, and with the frame
// what it holds (a runtime, its outbox, the engine).
TEST_F(HttpClientTest, AnAnswerTheGoneContextNeverRanLeavesNothingHeld) {
  namespace asio = boost::asio;
  gateway_.route("GET", "/fast", FakeReply::with_status(200, "done"));
  auto client = make_client();
  auto held = std::make_shared<int>(7);
  const std::weak_ptr<int> watch = held;
  {
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [&client, url = gateway_.base_url(), held = std::move(held)]() -> asio::awaitable<void> {
          (void)co_await client.send(Request::get(url + "/fast"));
        },
        asio::detached);
    ctx.run_one();  // starts the request
    ASSERT_TRUE(gateway_.wait_for_requests(1));
    std::this_thread::sleep_for(300ms);  // the answer is in and its completion posted, never run
  }
  EXPECT_TRUE(watch.expired()) << "the caller's frame outlived its context";
}

TEST_F(HttpClientTest, TransportFailuresAreErrors) {
  // A port nobody listens on: bind one, note it, close it.
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  gateway_.route("GET", "/close", FakeReply::close());
  struct Case {
    std::string url;
    HttpErrc code;
  } cases[] = {
      {gateway_.base_url() + "/close", HttpErrc::Transport},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/x", HttpErrc::Connect},
      {"http://[::1", HttpErrc::InvalidRequest},
  };
  auto client = make_client(with_timeouts(2s, 5s));
  for (const auto& c : cases) {
    auto res = send(client, Request::get(c.url));
    ASSERT_FALSE(res.ok()) << c.url;
    EXPECT_TRUE(res.error().is(c.code)) << c.url << ": " << res.error().message();
  }
}

TEST_F(HttpClientTest, CredentialsInTheUrlNeverReachTheErrorText) {
  gateway_.route("GET", "/close", FakeReply::close());
  const std::string url = "http://agent:hunter2@127.0.0.1:" + std::to_string(gateway_.port()) + "/close";
  auto res = send(make_client(), Request::get(url));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message().find("hunter2"), std::string::npos) << res.error().message();
  EXPECT_NE(res.error().message().find("http://***@127.0.0.1:"), std::string::npos) << res.error().message();
}

TEST_F(HttpClientTest, AddressWithoutAWrittenHttpSchemeIsRefusedBeforeSending) {
  gateway_.route("GET", "/x", FakeReply::json(200, "{}"));
  const std::string port = std::to_string(gateway_.port());
  auto client = make_client();
  for (const std::string& url : {"agent:hunter2@127.0.0.1:" + port + "/x", "127.0.0.1:" + port + "/x"}) {
    auto res = send(client, Request::get(url));
    ASSERT_FALSE(res.ok()) << url;
    EXPECT_TRUE(res.error().is(HttpErrc::InvalidRequest)) << res.error().message();
    EXPECT_EQ(res.error().message().find("hunter2"), std::string::npos) << res.error().message();
  }
  EXPECT_TRUE(gateway_.requests().empty());
  // A written scheme with one slash is still an http address.
  auto res = send(client, Request::get("http:/127.0.0.1:" + port + "/x"));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
}

TEST_F(HttpClientTest, LargeBodiesStreamFromASourceAndToASink) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // Echo the upload back, so the download side is as large.
  gateway_.route("POST", "/echo", testing::Responder([](const testing::RecordedRequest& r) {
                   return FakeReply::with_status(200, r.body);
                 }));
  struct Source : BodySource {
    explicit Source(const std::string& b) : bytes(b) {}
    std::uint64_t size() const override { return bytes.size(); }
    Result<std::size_t> read(char* buffer, std::size_t room) override {
      const std::size_t n = std::min(room, bytes.size() - at);
      std::memcpy(buffer, bytes.data() + at, n);
      at += n;
      return n;
    }
    const std::string& bytes;
    std::size_t at = 0;
  } source(big);
  struct Collect : BodySink {
    Result<void> write(std::string_view chunk) override {
      got.append(chunk);
      return ok();
    }
    std::string got;
  } sink;

  auto req = Request::with("POST", gateway_.base_url() + "/echo");
  req.body = BodyStream{&source};
  req.sink = &sink;
  auto res = send(make_client(), std::move(req));
  ASSERT_TRUE(res.ok()) << res.error().message();

  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(res->content_length(), big.size());
  EXPECT_EQ(gateway_.requests().at(0).body.size(), big.size());
  EXPECT_TRUE(sink.got == big);
}

TEST_F(HttpClientTest, ErrorStatusBodyStaysInMemoryAndSinkErrorsAbort) {
  gateway_.route("GET", "/missing", FakeReply::with_status(404, "not here"));
  gateway_.route("GET", "/data", FakeReply::with_status(200, "0123456789"));

  struct Refusing : BodySink {
    int begun = 0;
    Result<void> begin(const ResponseHead& head) override {
      ++begun;
      if (head.content_length() != 5u) return Error(HttpErrc::Body, "size mismatch");
      return ok();
    }
    Result<void> write(std::string_view) override { return ok(); }
  } sink;
  auto client = make_client();

  auto missing_req = Request::get(gateway_.base_url() + "/missing");
  missing_req.sink = &sink;
  auto missing = send(client, missing_req);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "not here");
  EXPECT_EQ(sink.begun, 0);

  auto data_req = Request::get(gateway_.base_url() + "/data");
  data_req.sink = &sink;
  auto data = send(client, data_req);
  ASSERT_FALSE(data.ok());
  EXPECT_TRUE(data.error().is(HttpErrc::Body));
  EXPECT_NE(data.error().message().find("size mismatch"), std::string::npos) << data.error().message();
  EXPECT_FALSE(missing->body_cut);
}

// Counts what reaches it, keeps nothing.
struct CountingSink : BodySink {
  std::uint64_t bytes = 0;
  int begun = 0;
  Result<void> begin(const ResponseHead&) override {
    ++begun;
    return ok();
  }
  Result<void> write(std::string_view chunk) override {
    bytes += chunk.size();
    return ok();
  }
};

TEST_F(HttpClientTest, SuccessBodiesStopAtTheLimitCountedAfterDecoding) {
  constexpr std::uint64_t kLimit = 100'000;
  struct Case {
    const char* name;
    FakeReply reply;
    bool fits;
  } cases[] = {
      {"plain at the limit", FakeReply::with_status(200, std::string(kLimit, 'x')), true},
      {"plain one over", FakeReply::with_status(200, std::string(kLimit + 1, 'x')), false},
      {"gzip at the limit", FakeReply::with_status(200, testing::gzip_zeros(kLimit)).header("Content-Encoding", "gzip"),
       true},
      {"gzip one over", FakeReply::with_status(200, testing::gzip_zeros(kLimit + 1)).header("Content-Encoding", "gzip"),
       false},
      // The announced length alone refuses it, before a byte of body.
      {"announced", FakeReply::with_status(200, std::string(1000, 'x')).repeated(1000), false},
  };
  auto client = make_client();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.route("GET", "/body", c.reply);
    for (bool to_sink : {false, true}) {
      CountingSink sink;
      auto req = Request::get(gateway_.base_url() + "/body");
      req.max_body_bytes = kLimit;
      if (to_sink) req.sink = &sink;
      auto res = send(client, req);
      ASSERT_EQ(res.ok(), c.fits) << (res.ok() ? "" : res.error().message());
      if (c.fits) {
        EXPECT_EQ(to_sink ? sink.bytes : res->body.size(), kLimit);
      } else {
        EXPECT_TRUE(res.error().is(HttpErrc::TooLarge)) << res.error().message();
        EXPECT_NE(res.error().message().find("answer body larger than 100000 bytes"), std::string::npos)
            << res.error().message();
        EXPECT_LE(sink.bytes, kLimit);
      }
    }
  }
  CountingSink sink;
  auto announced = Request::get(gateway_.base_url() + "/body");
  announced.max_body_bytes = kLimit;
  announced.sink = &sink;
  ASSERT_FALSE(send(client, announced).ok());
  EXPECT_EQ(sink.begun, 0);

  // Without a limit of its own a request has the client's.
  gateway_.route("GET", "/body", FakeReply::with_status(200, std::string(kDefaultMaxBodyBytes + 1, 'x')));
  auto defaulted = send(client, Request::get(gateway_.base_url() + "/body"));
  ASSERT_FALSE(defaulted.ok());
  EXPECT_TRUE(defaulted.error().is(HttpErrc::TooLarge));
  ClientOptions small;
  small.max_body_bytes = 10;
  auto own = send(make_client(small), Request::get(gateway_.base_url() + "/body"));
  ASSERT_FALSE(own.ok());
  EXPECT_NE(own.error().message().find("larger than 10 bytes"), std::string::npos) << own.error().message();
}

// A small compressed answer that inflates to 256 MiB is never inflated into
// memory: the transfer stops at the limit, the process grows by a few MiB.
TEST_F(HttpClientTest, GzipBombCostsNoMoreThanTheLimit) {
  if (!testing::ResidentPeak::supported()) GTEST_SKIP() << "peak resident memory cannot be measured here";
  gateway_.route("GET", "/bomb", FakeReply::with_status(200, bomb())
                                     .header("Content-Encoding", "gzip"));
  auto client = make_client();
  for (bool to_sink : {false, true}) {
    SCOPED_TRACE(to_sink ? "sink" : "memory");
    CountingSink sink;
    auto req = Request::get(gateway_.base_url() + "/bomb");
    req.max_body_bytes = std::uint64_t{1} << 20;
    if (to_sink) req.sink = &sink;
    testing::ResidentPeak peak;
    auto res = send(client, req);
    const std::uint64_t growth = peak.growth();
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().is(HttpErrc::TooLarge)) << res.error().message();
    EXPECT_LT(growth, std::uint64_t{32} << 20);
    EXPECT_LE(sink.bytes, std::uint64_t{1} << 20);
  }
}

// Of an error answer only the beginning is kept for the error text; the rest
// is not read, however long (400 MiB here) or however well compressed.
TEST_F(HttpClientTest, ErrorBodiesAreCutAndTheRestIsNotRead) {
  if (!testing::ResidentPeak::supported()) GTEST_SKIP() << "peak resident memory cannot be measured here";
  std::string mib(1 << 20, 'e');
  mib.front() = '[';
  gateway_.route("GET", "/huge", FakeReply::with_status(500, mib).repeated(400));
  gateway_.route("GET", "/bomb", FakeReply::with_status(502, bomb())
                                     .header("Content-Encoding", "gzip"));
  gateway_.route("GET", "/exact", FakeReply::with_status(503, std::string(kMaxErrorBodyBytes, 'x')));
  auto client = make_client();
  for (const char* path : {"/huge", "/bomb"}) {
    SCOPED_TRACE(path);
    testing::ResidentPeak peak;
    auto res = send(client, Request::get(gateway_.base_url() + path));
    const std::uint64_t growth = peak.growth();
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_GE(res->status, 500);
    EXPECT_EQ(res->body.size(), kMaxErrorBodyBytes);
    EXPECT_TRUE(res->body_cut);
    EXPECT_LT(growth, std::uint64_t{32} << 20);
  }
  EXPECT_EQ(send(client, Request::get(gateway_.base_url() + "/huge"))->body.substr(0, 2), "[e");

  auto exact = send(client, Request::get(gateway_.base_url() + "/exact"));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->body.size(), kMaxErrorBodyBytes);
  EXPECT_FALSE(exact->body_cut);

  auto narrow = Request::get(gateway_.base_url() + "/exact");
  narrow.max_error_body_bytes = 5;
  auto cut = send(client, narrow);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->body, "xxxxx");
  EXPECT_TRUE(cut->body_cut);
}

TEST_F(HttpClientTest, UnwantedBodiesAreDropped) {
  if (!testing::ResidentPeak::supported()) GTEST_SKIP() << "peak resident memory cannot be measured here";
  gateway_.route("GET", "/bomb", FakeReply::with_status(200, bomb())
                                     .header("Content-Encoding", "gzip"));
  gateway_.route("GET", "/small", FakeReply::with_status(401, "expired"));
  gateway_.route("GET", "/kept", FakeReply::with_status(500, "kept"));
  auto client = make_client();
  std::vector<int> asked;
  auto req = [&](const char* path) {
    auto r = Request::get(gateway_.base_url() + path);
    r.want_body = [&asked](const ResponseHead& head) {
      asked.push_back(head.status);
      return head.status >= 500;
    };
    return r;
  };
  CountingSink sink;
  auto bomb = req("/bomb");
  bomb.sink = &sink;
  testing::ResidentPeak peak;
  auto dropped = send(client, bomb);
  const std::uint64_t growth = peak.growth();
  ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  EXPECT_EQ(dropped->status, 200);
  EXPECT_EQ(dropped->body, "");
  EXPECT_EQ(sink.begun, 0);
  EXPECT_LT(growth, std::uint64_t{32} << 20);

  auto small = send(client, req("/small"));
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->status, 401);
  EXPECT_EQ(small->body, "");
  auto kept = send(client, req("/kept"));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->body, "kept");
  EXPECT_EQ(asked, (std::vector<int>{200, 401, 500}));
}

// An answer trickled a byte per packet is read at the answer pace, the
// transfer paused between reads once the pace is spent: every byte still
// arrives, in order, whichever way the body is taken.
TEST_F(HttpClientTest, ATrickledAnswerArrivesWholeThroughThePacedReads) {
  std::string body;
  for (int i = 0; body.size() < 3000; ++i) body += std::to_string(i) + ",";
  gateway_.route("GET", "/trickle", FakeReply::with_status(200, body).trickled(std::chrono::microseconds(100)));
  auto client = make_client();
  auto whole = send(client, Request::get(gateway_.base_url() + "/trickle"));
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->body, body);

  auto streamed = run_async([&]() -> boost::asio::awaitable<std::string> {
    auto opening = client.open(Request::get(gateway_.base_url() + "/trickle"));
    Result<ResponseStream> stream = co_await std::move(opening);
    std::string got;
    if (!stream.ok()) co_return got;
    for (;;) {
      auto reading = stream->next();
      auto piece = co_await std::move(reading);
      if (!piece.ok() || !*piece) break;
      got += **piece;
    }
    co_return got;
  }());
  EXPECT_EQ(streamed, body);
}

// A head trickled a byte per packet is read at the answer pace too, on a
// fresh connection and on one used again, and arrives whole.
TEST_F(HttpClientTest, ATrickledHeadArrivesWholeThroughThePacedReads) {
  gateway_.route("GET", "/plain", FakeReply::with_status(200, "first"));
  gateway_.route("GET", "/trickle", FakeReply::with_status(200, "abc")
                                        .header("X-Padding", std::string(3000, 'p'))
                                        .head_trickled(std::chrono::microseconds(100)));
  auto client = make_client();
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "on a connection used again" : "on a fresh connection");
    if (reused) {
      ASSERT_TRUE(send(client, Request::get(gateway_.base_url() + "/plain")).ok());
    }
    auto whole = send(client, Request::get(gateway_.base_url() + "/trickle"));
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    EXPECT_EQ(whole->body, "abc");
    const std::string* padding = whole->header("X-Padding");
    ASSERT_NE(padding, nullptr);
    EXPECT_EQ(*padding, std::string(3000, 'p'));
  }
}

// What pacing an answer costs the transfer thread: the connection's
// received count is looked at once as each request goes out and once after
// each round of curl's work, not at every callback curl makes within a
// round (some seven looks per small answer), and a connection used again is
// known by the ports found at its first use, not asked for them again.
TEST_F(HttpClientTest, AnAnswerCostsOneLookAtTheConnectionPerRound) {
  gateway_.route("GET", "/small", FakeReply::with_status(200, "small"));
  auto client = make_client();
  ASSERT_TRUE(send(client, Request::get(gateway_.base_url() + "/small")).ok());  // the connection
  constexpr int kRequests = 20;
  const int looks_before = connection_looks.load();
  const int names_before = peer_names.load();
  const int rounds_before = curl_rounds.load();
  for (int i = 0; i < kRequests; ++i) {
    auto res = send(client, Request::get(gateway_.base_url() + "/small"));
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->body, "small");
  }
  const int looks = connection_looks.load() - looks_before;
  const int rounds = curl_rounds.load() - rounds_before;
  EXPECT_LE(looks, rounds + kRequests) << rounds << " rounds of curl's work";
  EXPECT_EQ(peer_names.load() - names_before, 0);
}

TEST_F(HttpClientTest, CompressedAnswersAreDecoded) {
  static const char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e"
      "\x4d\x51\x28\xcf\x2f\xca\x49\x01\x00\x08\x9e\x34\x35\x17\x00\x00\x00";
  gateway_.route("GET", "/gz", FakeReply::with_status(200, std::string(kGzip, sizeof kGzip - 1))
                                   .header("Content-Encoding", "gzip"));
  auto res = send(make_client(), Request::get(gateway_.base_url() + "/gz"));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "hello, compressed world");
  EXPECT_EQ(res->content_length(), std::nullopt);
  EXPECT_NE(gateway_.requests().at(0).header("accept-encoding").value_or("").find("gzip"), std::string::npos);
}

TEST_F(HttpClientTest, ConcurrentRequestsOnOneClientAllComplete) {
  namespace asio = boost::asio;
  gateway_.route("GET", "/n/*", testing::Responder([](const testing::RecordedRequest& r) {
                   return FakeReply::with_status(200, r.path()).after(10ms);
                 }));
  auto client = make_client();
  asio::io_context ctx;
  constexpr int kCount = 24;
  std::atomic<int> good{0};
  for (int i = 0; i < kCount; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          auto res = co_await client.send(Request::get(gateway_.base_url() + "/n/" + std::to_string(i)));
          if (res.ok() && res->body == "/n/" + std::to_string(i)) ++good;
        },
        asio::detached);
  }
  std::thread second([&] { ctx.run(); });
  ctx.run();
  second.join();
  EXPECT_EQ(good.load(), kCount);
}

// Every client runs on the process's one transfer thread; what differs
// between clients (default headers, limits, time-outs) stays each client's
// own, also with requests of both in flight at once.
// A program the agent starts while a request is under way must not get
// the connection (nor keep it, and the gateway's session, open after the
// agent ends).
TEST_F(HttpClientTest, TheConnectionIsClosedOnExec) {
  gateway_.route("GET", "/slow", FakeReply::json(200, "{}").after(3000ms));
  auto client = make_client();
  std::thread sending([&] { EXPECT_TRUE(send(client, Request::get(gateway_.base_url() + "/slow")).ok()); });
  std::vector<bool> seen;
  for (int i = 0; i < 2000 && seen.empty(); ++i) {
    seen = testing::connections_close_on_exec(gateway_.port());
    if (seen.empty()) std::this_thread::sleep_for(1ms);
  }
  sending.join();
  EXPECT_EQ(seen, std::vector<bool>{true});
}

TEST_F(HttpClientTest, ClientsSharingTheTransferThreadKeepTheirOwnOptions) {
  namespace asio = boost::asio;
  // The first client's limit is wide enough for the quick answer on a
  // loaded machine, and the slow answer comes well after it.
  gateway_.route("GET", "/slow", FakeReply::with_status(200, "late").after(2000ms));
  gateway_.route("GET", "/big", FakeReply::with_status(200, std::string(64, 'x')));
  ClientOptions first_options = with_timeouts(std::nullopt, 500ms);
  first_options.default_headers = {{"x-who", "first"}};
  first_options.max_body_bytes = 16;
  ClientOptions second_options;
  second_options.default_headers = {{"x-who", "second"}};
  const Client first = make_client(first_options);
  const Client second = make_client(second_options);

  asio::io_context ctx;
  std::optional<Result<Response>> first_slow, second_slow, first_big, second_big;
  auto run = [](const Client& c, std::string url, std::optional<Result<Response>>& out) -> asio::awaitable<void> {
    out.emplace(co_await c.send(Request::get(std::move(url))));
  };
  asio::co_spawn(ctx, run(first, gateway_.base_url() + "/slow", first_slow), asio::detached);
  asio::co_spawn(ctx, run(second, gateway_.base_url() + "/slow", second_slow), asio::detached);
  asio::co_spawn(ctx, run(first, gateway_.base_url() + "/big", first_big), asio::detached);
  asio::co_spawn(ctx, run(second, gateway_.base_url() + "/big", second_big), asio::detached);
  ctx.run();

  ASSERT_TRUE(first_slow && second_slow && first_big && second_big);
  ASSERT_FALSE(first_slow->ok());
  EXPECT_TRUE(first_slow->error().is(HttpErrc::Timeout)) << first_slow->error().message();
  ASSERT_TRUE(second_slow->ok()) << second_slow->error().message();
  EXPECT_EQ((*second_slow)->body, "late");
  ASSERT_FALSE(first_big->ok());
  EXPECT_TRUE(first_big->error().is(HttpErrc::TooLarge)) << first_big->error().message();
  ASSERT_TRUE(second_big->ok()) << second_big->error().message();
  EXPECT_EQ((*second_big)->body.size(), 64u);

  int firsts = 0, seconds = 0;
  for (const auto& r : gateway_.requests()) {
    if (r.header("x-who") == "first") ++firsts;
    if (r.header("x-who") == "second") ++seconds;
  }
  EXPECT_EQ(firsts, 2);
  EXPECT_EQ(seconds, 2);
}

}  // namespace
}  // namespace vesk::http
