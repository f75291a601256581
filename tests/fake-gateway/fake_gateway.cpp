/*
 * Runs an HTTP server on one background thread, with a coroutine for each connection, and turns
 * parsed requests into scripted replies. accept_loop spawns serve; serve copies the request into a
 * record, answer picks the route and calls its responder, and the record is stored and waiters
 * woken before serve acts on the reply. The reply then closes, hangs, or goes out chunked,
 * repeated or whole. Test threads share the routes and the recorded requests with the server
 * thread under Impl::mu, so routes can be added while it runs.
 */
#include "tests/fake-gateway/fake_gateway.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <zlib.h>

#include "base/text/ascii.h"

namespace vesk::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so a client that drops
// out is handled by a plain check after each co_await.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Splits at each slash and keeps empty pieces: "/a/b" gives "", "a", "b", and "/a/" ends in an
// extra "", so it differs from "/a". The views point into `path`, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

// ---- records and replies ----------------------------------------------------

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (vesk::text::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

FakeReply FakeReply::with_status(unsigned status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::json(unsigned status, std::string body) {
  FakeReply r = with_status(status, std::move(body));
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

FakeReply FakeReply::close() {
  FakeReply r;
  r.action = Action::Close;
  return r;
}

FakeReply FakeReply::hang() {
  FakeReply r;
  r.action = Action::Hang;
  return r;
}

// Feeds one shared 64 KiB block of zeros to deflate again and again: a count of 100000 takes a
// round of 65536 and one of 34464.
std::string gzip_zeros(std::uint64_t count) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  static const std::vector<unsigned char> zeros(64 * 1024, 0);
  std::string out;
  unsigned char buf[64 * 1024];
  // A completely filled output buffer may mean that deflate has more to give, so it is called
  // again until some room is left over.
  auto pump = [&](int flush) {
    int rc = Z_OK;
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      out.append(reinterpret_cast<const char*>(buf), sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    return rc;
  };
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
    // deflate advances next_in, so each round points it back at the block. The cast is there
    // because zlib declares the pointer non-const; deflate only reads through it.
    z.next_in = const_cast<unsigned char*>(zeros.data());
    z.avail_in = static_cast<uInt>(n);
    pump(Z_NO_FLUSH);
    count -= n;
  }
  // Finishing writes the last deflate block and the gzip trailer, without which the stream would
  // be cut short. It also makes a count of 0 a complete, empty gzip stream.
  while (pump(Z_FINISH) != Z_STREAM_END) {
  }
  deflateEnd(&z);
  return out;
}

// ---- server -----------------------------------------------------------------

struct FakeGateway::Impl {
  // Declared first and so destroyed last, as the acceptor and the work guard refer to it.
  asio::io_context ctx;
  std::optional<tcp::acceptor> acceptor;
  // Keeps run() from returning when no operation is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  // Guards `requests` and `routes`; mutable so that the const query methods can lock it.
  mutable std::mutex mu;
  mutable std::condition_variable recorded;
  std::vector<RecordedRequest> requests;
  struct Route {
    std::string method;
    std::string pattern;
    Responder respond;
  };
  std::vector<Route> routes;

  asio::awaitable<void> accept_loop(FakeGateway* gateway);
  asio::awaitable<void> serve(tcp::socket socket, FakeGateway* gateway);
};

// Each connection gets a coroutine of its own, so one that hangs or waits does not hold up the
// next accept. The first accept error ends the loop.
asio::awaitable<void> FakeGateway::Impl::accept_loop(FakeGateway* gateway) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    if (ec) co_return;
    asio::co_spawn(ctx, serve(std::move(socket), gateway), asio::detached);
  }
}

asio::awaitable<void> FakeGateway::Impl::serve(tcp::socket socket, FakeGateway* gateway) {
  // Lives across the loop because a read may already take in the start of the next request on a
  // kept-alive connection.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    // 1 GiB. Beast's default limit for requests is far smaller, and a body over the limit fails
    // the read, so the request would be neither recorded nor answered.
    parser.body_limit(std::uint64_t{1} << 30);
    auto [read_ec, read_n] = co_await http::async_read(socket, buffer, parser, kAwait);
    (void)read_n;
    if (read_ec) co_return;
    const auto& req = parser.get();

    RecordedRequest record;
    record.method = std::string(req.method_string());
    record.target = std::string(req.target());
    for (const auto& field : req) {
      record.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    record.body = req.body();
    const bool keep_alive = req.keep_alive();
    const unsigned version = req.version();

    // The responder runs before its request is recorded, so gateway.requests() called inside it
    // does not list that request yet. It also runs on the only server thread: one that blocks
    // stalls every connection.
    FakeReply reply = gateway->answer(record);
    {
      std::lock_guard lock(mu);
      requests.push_back(std::move(record));
    }
    // Waiters wake before the reply is sent, even before its delay, so a test can observe a
    // request whose answer is still held back.
    recorded.notify_all();

    if (reply.delay.count() > 0) {
      // A timer rather than a sleep, so other connections are served meanwhile.
      asio::steady_timer timer(socket.get_executor(), reply.delay);
      co_await timer.async_wait(kAwait);
    }
    boost::system::error_code ignored;
    switch (reply.action) {
      case FakeReply::Action::Close:
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      case FakeReply::Action::Hang: {
        // Never expires in practice; the suspended coroutine keeps the socket open until the
        // io_context is destroyed.
        asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
        co_await forever.async_wait(kAwait);
        co_return;
      }
      case FakeReply::Action::Answer:
        break;
    }

    // Tested before body_repeats, so a reply with both set goes out chunked, its body once. A
    // 10-byte body with chunk_bytes 4 is sent as 4, 4 and 2 bytes.
    if (reply.chunk_bytes > 0) {
      // Chunked: no announced length, the body in pieces of chunk_bytes.
      http::response<http::empty_body> head;
      head.version(version);
      head.result(reply.status);
      head.keep_alive(false);
      for (const auto& h : reply.headers) head.set(h.name, h.value);
      head.chunked(true);
      http::response_serializer<http::empty_body> serializer(head);
      auto [head_ec, head_n] = co_await http::async_write_header(socket, serializer, kAwait);
      (void)head_n;
      std::string_view rest = reply.body;
      while (!head_ec && !rest.empty()) {
        const std::string_view piece = rest.substr(0, reply.chunk_bytes);
        rest.remove_prefix(piece.size());
        auto [chunk_ec, chunk_n] =
            co_await asio::async_write(socket, http::make_chunk(asio::buffer(piece.data(), piece.size())), kAwait);
        (void)chunk_n;
        // Carries a failed write into the loop condition, which stops the sending and skips the
        // closing chunk.
        head_ec = chunk_ec;
      }
      if (!head_ec) {
        auto [last_ec, last_n] = co_await asio::async_write(socket, http::make_chunk_last(), kAwait);
        (void)last_ec;
        (void)last_n;
      }
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }

    // A count of 0 also comes here: it announces a length of 0 and sends no body.
    if (reply.body_repeats != 1) {
      // Streamed: the header with the whole length, then the body piece by
      // piece, until done or the client stops reading.
      http::response<http::empty_body> head;
      head.version(version);
      head.result(reply.status);
      head.keep_alive(false);
      // A body of 1 MiB repeated 2048 times announces 2 GiB while only the 1 MiB is held. Set
      // before the reply's own headers, so a scripted Content-Length replaces it.
      head.content_length(reply.body.size() * reply.body_repeats);
      for (const auto& h : reply.headers) head.set(h.name, h.value);
      http::response_serializer<http::empty_body> serializer(head);
      auto [head_ec, head_n] = co_await http::async_write_header(socket, serializer, kAwait);
      (void)head_n;
      for (std::uint64_t i = 0; !head_ec && i < reply.body_repeats; ++i) {
        auto [body_ec, body_n] = co_await asio::async_write(socket, asio::buffer(reply.body), kAwait);
        (void)body_n;
        if (body_ec) break;
      }
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }

    http::response<http::string_body> res;
    res.version(version);
    res.result(reply.status);
    res.keep_alive(keep_alive);
    res.body() = std::move(reply.body);
    res.prepare_payload();
    // After prepare_payload, so a script may announce a length of its own.
    for (const auto& h : reply.headers) res.set(h.name, h.value);
    auto [write_ec, write_n] = co_await http::async_write(socket, res, kAwait);
    (void)write_n;
    if (write_ec || !keep_alive) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }
  }
}

FakeGateway::FakeGateway() : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  // Port 0 lets the system choose. The acceptor is bound and listening once constructed, so the
  // port can be read at once and clients may connect before the thread has started.
  im.acceptor.emplace(im.ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = im.acceptor->local_endpoint().port();
  im.work.emplace(im.ctx.get_executor());
  asio::co_spawn(im.ctx, im.accept_loop(this), asio::detached);
  im.thread = std::thread([&im] { im.ctx.run(); });
}

FakeGateway::~FakeGateway() {
  // stop() makes run() return without waiting for hanging or delayed replies, and join() must come
  // before anything is torn down, as the coroutines use the acceptor, the mutex and the lists.
  impl_->ctx.stop();
  impl_->thread.join();
  // Open connections and pending replies end with the io_context.
  impl_->work.reset();
  impl_->acceptor.reset();
}

std::string FakeGateway::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeGateway::route(std::string method, std::string pattern, FakeReply reply) {
  // Returns a fresh copy on each call, so serve can move the body out without emptying the stored
  // reply.
  route(std::move(method), std::move(pattern), Responder([reply](const RecordedRequest&) { return reply; }));
}

void FakeGateway::route(std::string method, std::string pattern, Responder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(pattern), std::move(responder)});
}

void FakeGateway::script(std::string method, std::string pattern, std::vector<FakeReply> replies) {
  if (replies.empty()) throw std::invalid_argument("FakeGateway::script needs at least one reply");
  struct Script {
    std::mutex mu;
    std::vector<FakeReply> replies;
    std::size_t next = 0;
  };
  // answer copies the responder for each request; the shared pointer makes all copies advance the
  // same position.
  auto state = std::make_shared<Script>();
  state->replies = std::move(replies);
  route(std::move(method), std::move(pattern), Responder([state](const RecordedRequest&) {
          std::lock_guard lock(state->mu);
          // Stays on the last index once the list is used up: with two replies, successive
          // requests get 0, 1, 1. The empty list refused above would make size() - 1 wrap around.
          const std::size_t i = std::min(state->next, state->replies.size() - 1);
          ++state->next;
          return state->replies[i];
        }));
}

void FakeGateway::serve_module_artifact(std::string reference, std::string blob) {
  route("GET", "/devices/*/module-artifact/" + reference, FakeReply::with_status(200, std::move(blob)));
}

// Copies the responder under the lock and calls it after release, so a responder may itself call
// route() or requests() without deadlocking on the mutex.
FakeReply FakeGateway::answer(const RecordedRequest& request) {
  Responder responder;
  {
    std::lock_guard lock(impl_->mu);
    const std::string path = request.path();
    // Searched from the back, so a route added later overrides an earlier one without removing it.
    for (auto it = impl_->routes.rbegin(); it != impl_->routes.rend(); ++it) {
      if (it->method == request.method && matches(it->pattern, path)) {
        responder = it->respond;
        break;
      }
    }
  }
  if (!responder) return FakeReply::with_status(404, "no route for " + request.method + " " + request.path());
  return responder(request);
}

std::vector<RecordedRequest> FakeGateway::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeGateway::requests_to(std::string_view method, std::string_view pattern) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->requests) {
    if (r.method == method && matches(pattern, r.path())) out.push_back(r);
  }
  return out;
}

bool FakeGateway::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts the requests held now, not those arriving after the call, so it returns at once when
  // enough are there. After clear_requests() the count starts again from 0.
  return impl_->recorded.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

void FakeGateway::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

bool FakeGateway::matches(std::string_view pattern, std::string_view path) {
  const auto want = segments(pattern);
  const auto got = segments(path);
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] != "*" && want[i] != got[i]) return false;
  }
  return true;
}

}  // namespace vesk::testing
