// Pulled bodies: Client::open and ResponseStream.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "base/digest/digest.h"
#include "client-core/http/http_client.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-gateway/resident_peak.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::FakeReply;
using testing::GeneratedBody;
using testing::run_async;

// What a whole pull of a body gave.
struct Pulled {
  std::uint64_t bytes = 0;
  std::size_t chunks = 0;
  bool empty_chunk = false;
  std::string sha256;
  std::optional<Error> error;  // the stream's failure, if it failed
};

asio::awaitable<Pulled> pull_all(ResponseStream& stream) {
  Pulled out;
  Sha256 hash;
  while (true) {
    Result<std::optional<std::string>> next = co_await stream.next();
    if (!next.ok()) {
      out.error = next.error();
      break;
    }
    if (!next->has_value()) break;
    out.empty_chunk = out.empty_chunk || (*next)->empty();
    out.bytes += (*next)->size();
    ++out.chunks;
    hash.update(**next);
  }
  out.sha256 = hash.finish_hex();
  co_return out;
}

struct Opened {
  Result<ResponseStream> stream = Error(HttpErrc::Closed, "not opened");
  Pulled pulled;
};

asio::awaitable<Opened> open_and_pull(const Client& client, Request request) {
  Opened out;
  out.stream = co_await client.open(std::move(request));
  if (out.stream.ok()) out.pulled = co_await pull_all(*out.stream);
  co_return out;
}

class ResponseStreamTest : public ::testing::Test {
 protected:
  ResponseStreamTest() : client_(std::move(Client::create()).value()) {}

  std::string url(std::string_view path) const { return gateway_.base_url() + std::string(path); }
  Opened get(std::string_view path, std::optional<std::uint64_t> max_body = std::nullopt) {
    Request r = Request::get(url(path));
    r.max_body_bytes = max_body;
    return run_async(open_and_pull(client_, std::move(r)));
  }

  testing::ScopedEnv no_http_proxy_{"http_proxy", std::nullopt};
  testing::ScopedEnv no_all_proxy_{"ALL_PROXY", std::nullopt};
  testing::ScopedEnv no_all_proxy_lower_{"all_proxy", std::nullopt};
  FakeGateway gateway_;
  Client client_;
};

TEST_F(ResponseStreamTest, BodyArrivesWholeAndInOrderWithOrWithoutALength) {
  const std::uint64_t size = (std::uint64_t{20} << 20) + 123;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    GeneratedBody body;
    body.size = size;
    body.piece_bytes = 100000;
    body.chunked = chunked;
    gateway_.route("GET", "/file", FakeReply::generated_body(body));
    Opened got = get("/file", std::uint64_t{1} << 30);
    ASSERT_TRUE(got.stream.ok()) << got.stream.error().message();
    EXPECT_EQ(got.stream->head().status, 200);
    EXPECT_EQ(got.stream->head().content_length(), chunked ? std::nullopt : std::optional<std::uint64_t>(size));
    EXPECT_FALSE(got.pulled.error.has_value()) << got.pulled.error->message();
    EXPECT_EQ(got.pulled.bytes, size);
    EXPECT_EQ(got.pulled.sha256, testing::generated_sha256(size));
    EXPECT_FALSE(got.pulled.empty_chunk);
    // Gathered, not one chunk per piece curl hands over (16 KiB).
    EXPECT_LT(got.pulled.chunks, size / (16 * 1024));
  }
}

// A caller that stops pulling stops the download: the server's bytes wait
// in the socket, not in memory.
asio::awaitable<std::uint64_t> pull_one_then_idle(const Client& client, Request request, std::uint64_t& growth,
                                                  Pulled& rest) {
  Result<ResponseStream> stream = co_await client.open(std::move(request));
  if (!stream.ok()) co_return 0;
  testing::ResidentPeak peak;
  Result<std::optional<std::string>> first = co_await stream->next();
  asio::steady_timer idle(co_await asio::this_coro::executor, 300ms);
  co_await idle.async_wait(asio::use_awaitable);
  growth = peak.growth();
  rest = co_await pull_all(*stream);
  co_return first.ok() && first->has_value() ? (*first)->size() : 0;
}

TEST_F(ResponseStreamTest, AnIdleCallerHoldsTheMemoryFlat) {
  if (!testing::ResidentPeak::supported()) GTEST_SKIP() << "peak resident memory cannot be measured here";
  const std::uint64_t size = std::uint64_t{192} << 20;
  GeneratedBody body;
  body.size = size;
  gateway_.route("GET", "/big", FakeReply::generated_body(body));
  Request r = Request::get(url("/big"));
  r.max_body_bytes = size;
  std::uint64_t growth = 0;
  Pulled rest;
  const std::uint64_t first = run_async(pull_one_then_idle(client_, r, growth, rest));
  EXPECT_GT(first, 0u);
  // About kStreamBufferBytes and a chunk; without the pause the server fills
  // memory at loopback speed for the whole idle time.
  EXPECT_LT(growth, std::uint64_t{24} << 20) << "the queue must stop the transfer while nobody pulls";
  EXPECT_FALSE(rest.error.has_value());
  EXPECT_EQ(first + rest.bytes, size) << "resumed after the pause, nothing lost";
}

// A wait abandoned by its caller (as the delivery write does when a chunk
// is late) ends at once and the next pull goes on where the body was.
asio::awaitable<Pulled> pull_with_an_abandoned_wait(const Client& client, Request request, bool& abandoned) {
  using namespace asio::experimental::awaitable_operators;
  Pulled out;
  Result<ResponseStream> stream = co_await client.open(std::move(request));
  if (!stream.ok()) {
    out.error = stream.error();
    co_return out;
  }
  Sha256 hash;
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    asio::steady_timer late(co_await asio::this_coro::executor, 50ms);
    auto which = co_await (stream->next() || late.async_wait(asio::use_awaitable));
    if (which.index() == 1) {
      abandoned = true;
      continue;
    }
    Result<std::optional<std::string>>& next = std::get<0>(which);
    if (!next.ok()) {
      out.error = next.error();
      break;
    }
    if (!next->has_value()) break;
    out.bytes += (*next)->size();
    hash.update(**next);
    if (std::chrono::steady_clock::now() - started > 10s) break;
  }
  out.sha256 = hash.finish_hex();
  co_return out;
}

TEST_F(ResponseStreamTest, AnAbandonedWaitEndsAtOnceAndLosesNothing) {
  GeneratedBody body;
  body.size = 3 << 20;
  body.pause_at = 1 << 20;
  body.pause_for = 250ms;
  gateway_.route("GET", "/pausing", FakeReply::generated_body(body));
  bool abandoned = false;
  const Pulled got = run_async(pull_with_an_abandoned_wait(client_, Request::get(url("/pausing")), abandoned));
  EXPECT_TRUE(abandoned);
  EXPECT_FALSE(got.error.has_value()) << got.error->message();
  EXPECT_EQ(got.bytes, body.size);
  EXPECT_EQ(got.sha256, testing::generated_sha256(body.size));
}

TEST_F(ResponseStreamTest, LimitsBreaksAndOtherStatuses) {
  GeneratedBody thousand;
  thousand.size = 1000;
  gateway_.route("GET", "/thousand", FakeReply::generated_body(thousand));
  GeneratedBody chunked_thousand = thousand;
  chunked_thousand.chunked = true;
  gateway_.route("GET", "/chunked-thousand", FakeReply::generated_body(chunked_thousand));
  GeneratedBody broken;
  broken.size = 100000;
  broken.stop_at = 50000;
  gateway_.route("GET", "/broken", FakeReply::generated_body(broken));
  gateway_.route("GET", "/denied", FakeReply::with_status(403, std::string(100000, 'd')));

  // Past its limit a 2xx body yields exactly the limit, then TooLarge; a
  // length announced past it fails before the body.
  Opened over = get("/chunked-thousand", 600);
  ASSERT_TRUE(over.stream.ok());
  EXPECT_EQ(over.pulled.bytes, 600u);
  ASSERT_TRUE(over.pulled.error.has_value());
  EXPECT_TRUE(over.pulled.error->is(HttpErrc::TooLarge)) << over.pulled.error->message();
  EXPECT_EQ(over.pulled.sha256, sha256_hex(testing::generated_bytes(0, 600)));
  Opened announced = get("/thousand", 600);
  ASSERT_FALSE(announced.stream.ok());
  EXPECT_TRUE(announced.stream.error().is(HttpErrc::TooLarge));
  EXPECT_EQ(get("/thousand", 1000).pulled.bytes, 1000u);

  Opened cut = get("/broken");
  ASSERT_TRUE(cut.stream.ok());
  ASSERT_TRUE(cut.pulled.error.has_value());
  EXPECT_TRUE(cut.pulled.error->is(HttpErrc::Transport)) << cut.pulled.error->message();
  EXPECT_LE(cut.pulled.bytes, 50000u);

  Opened denied = get("/denied");
  ASSERT_TRUE(denied.stream.ok());
  EXPECT_EQ(denied.stream->head().status, 403);
  EXPECT_FALSE(denied.pulled.error.has_value());
  EXPECT_EQ(denied.pulled.bytes, kMaxErrorBodyBytes) << "only the beginning of another status's body";

  struct NullSink final : BodySink {
    Result<void> write(std::string_view) override { return ok(); }
  } sink;
  Request with_sink = Request::get(url("/thousand"));
  with_sink.sink = &sink;
  Opened refused = run_async(open_and_pull(client_, with_sink));
  ASSERT_FALSE(refused.stream.ok());
  EXPECT_TRUE(refused.stream.error().is(HttpErrc::InvalidRequest));
}

TEST_F(ResponseStreamTest, TheTimeoutBoundsThePullAndDroppingAStreamAbortsIt) {
  GeneratedBody stalls;
  stalls.size = 1 << 20;
  stalls.pause_at = 1000;
  gateway_.route("GET", "/stalls", FakeReply::generated_body(stalls));
  Request r = Request::get(url("/stalls"));
  // Long enough for the first bytes to come on a loaded machine.
  r.timeout = 800ms;
  const auto started = std::chrono::steady_clock::now();
  Opened timed_out = run_async(open_and_pull(client_, r));
  ASSERT_TRUE(timed_out.stream.ok());
  ASSERT_TRUE(timed_out.pulled.error.has_value());
  EXPECT_TRUE(timed_out.pulled.error->is(HttpErrc::Timeout)) << timed_out.pulled.error->message();
  EXPECT_EQ(timed_out.pulled.bytes, 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // Opened and dropped midway, many times over: the transfers end with
  // their streams and the client goes on serving.
  for (int i = 0; i < 20; ++i) {
    Result<ResponseStream> dropped = run_async(client_.open(Request::get(url("/stalls"))));
    ASSERT_TRUE(dropped.ok());
  }
  GeneratedBody small;
  small.size = 10;
  gateway_.route("GET", "/small", FakeReply::generated_body(small));
  EXPECT_EQ(get("/small").pulled.bytes, 10u);
}

}  // namespace
}  // namespace vesk::http
