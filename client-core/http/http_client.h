#pragma once
// The one HTTP client of the agent, on libcurl.
//
// Transfers run on curl's multi interface on a thread the client owns, never
// on an io_context thread; `send` suspends the calling coroutine until the
// answer (or the failure) is known and resumes it on its own executor.
//
// Fixed for every request, whatever the caller or the server says:
//   - redirects are never followed (a 3xx reaches the caller unchanged), since
//     following one would resend the Authorization header to another place;
//   - only http and https are spoken, so a URL can never make the client read
//     a local file or use another protocol;
//   - every response encoding curl can decode is accepted and decoded;
//   - proxies come from the environment (http_proxy, https_proxy, no_proxy),
//     unless the client is made `direct`.
//
// Every answer body is bounded, counted after decoding as the bytes come in,
// so neither a huge body nor a small compressed one that inflates to
// gigabytes is ever held: a 2xx body (in memory or through a sink) may have
// at most the request's max_body_bytes, else the request fails with
// HttpErrc::TooLarge as soon as the limit is passed; of any other status only
// the first max_error_body_bytes are kept (Response::body_cut says so) and
// the rest is not read; a body the caller does not want (want_body) is
// dropped, at most kMaxErrorBodyBytes of it read.
//
// Cancellation: the request is aborted at once when the awaiting coroutine's
// cancellation slot is emitted (e.g. by `co_spawn` with a bound slot or by an
// awaitable operator); `send` then returns HttpErrc::Cancelled.
//
// Pulled bodies (`open`): the request completes once the head of the final
// answer is known and hands back a ResponseStream whose body the caller pulls
// a chunk at a time. At most kStreamBufferBytes of body wait in the client
// (plus one chunk being filled); when that is reached the client stops
// reading from the server until the caller has taken about half of it, so a
// slow consumer costs memory of that size whatever the body's length.
//
// Lifetime: a Client is a cheap, copyable, thread-safe handle. Every client
// of the process shares one transfer thread and one connection pool, which
// live until the last client, the last running request and the last
// streamed response are gone. A request keeps its caller's
// io_context busy (run() does not return under it); when that io_context is
// destroyed first, the request is aborted and its coroutine destroyed with
// the context, never resumed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/result.h"

namespace vesk::http {

// Largest 2xx body a request takes unless its client or the request itself
// says otherwise; callers that download more (files, module binaries) set
// their own limit on the request.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 4 * 1024 * 1024;
// Bytes of a body of any other status that are kept for error texts.
inline constexpr std::uint64_t kMaxErrorBodyBytes = 64 * 1024;
// The longest URL a request may have; a longer one is refused before
// anything is sent (HttpErrc::InvalidRequest). A URL holds a peer's ids, and
// no server takes a request line near this (common ones stop at 8 KiB).
inline constexpr std::size_t kMaxUrlBytes = 64 * 1024;
// Body bytes a streamed response holds for its caller before the client
// stops reading from the server.
inline constexpr std::uint64_t kStreamBufferBytes = 8 * 1024 * 1024;

enum class HttpErrc {
  InvalidRequest,  // bad method, URL or header; nothing was sent
  Connect,         // name resolution or connection failed
  Timeout,         // the connect or the overall time-out elapsed
  Transport,       // any other failure while sending or receiving
  Body,            // a request body file or a response sink failed
  Cancelled,       // the caller cancelled the request
  Closed,          // the clients' transfer thread stopped while the request ran
  Setup,           // the client itself could not be built
  TooLarge,        // a 2xx body was longer than the request's max_body_bytes
};
constexpr std::string_view error_domain(HttpErrc) { return "http"; }

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// Case-insensitive header look-up; the first match wins. Null when absent.
const std::string* find_header(const Headers& headers, std::string_view name);

// A request body the caller produces while it is sent, for content too
// large to hold: its length is announced first, then `read` is asked for
// the next bytes until that many were given. Called on the client's
// transfer thread.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The exact number of bytes of the body, announced as its length.
  virtual std::uint64_t size() const = 0;
  // Fills at most `room` bytes of `buffer` with the next bytes and says how
  // many. An error (or 0 before size() bytes were given) aborts the
  // transfer: `send` fails with HttpErrc::Body and the source's text, and
  // the server never receives a whole body.
  virtual Result<std::size_t> read(char* buffer, std::size_t room) = 0;
  // Back to the first byte, for a request the library sends again on a
  // fresh connection; false when it cannot, which fails the request.
  virtual bool rewind() { return false; }
};

// A body pulled from a BodySource. Not owned: it must live until `send`
// returns.
struct BodyStream {
  BodySource* source = nullptr;
};

// Status and headers of a response, as they are known before the body.
struct ResponseHead {
  int status = 0;
  Headers headers;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
  // The exact body length the server announced (Content-Length), or nothing
  // when it announced none or sent the body encoded (then the length is that
  // of the encoded bytes, not of what the caller receives).
  std::optional<std::uint64_t> content_length() const;
};

// Receives the body of a 2xx response as it arrives, instead of memory.
// Called on the client's transfer thread; an error aborts the transfer and
// becomes the result of `send` (HttpErrc::Body, with the sink's text).
// The body's limit holds for a sink as well. The body of any other status is
// kept in Response::body (its first max_error_body_bytes) for error texts.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, when the headers of a 2xx response are complete, before any body byte.
  virtual Result<void> begin(const ResponseHead&) { return ok(); }
  virtual Result<void> write(std::string_view chunk) = 0;
};

struct Request {
  // Shorthands: Request::get(url), Request::with("POST", url, body).
  static Request get(std::string url) { return with("GET", std::move(url)); }
  static Request with(std::string method, std::string url, std::optional<std::string> body = std::nullopt) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    if (body) r.body = std::move(*body);
    return r;
  }

  std::string method = "GET";
  std::string url;
  // How the client's error texts name the request after its method: the
  // route it is sent on ("gateway complete"), which holds no id of a
  // peer's length. Empty: its URL, credentials taken out and cut.
  std::string route;
  // Sent after the client's default headers; a name given here replaces the
  // default of the same name. An empty value sends the header empty.
  Headers headers;
  // No body, a body from memory or one pulled from a source. A body without
  // a Content-Type header is sent without one.
  std::variant<std::monostate, std::string, BodyStream> body;
  // Overall time-out of this request; unset means the client's default.
  std::optional<std::chrono::milliseconds> timeout;
  // Ends the request when fewer than stall_min_rate bytes per second moved
  // over this long a stretch, however long the whole transfer may take;
  // unset: no such limit. Whole seconds.
  std::optional<std::chrono::seconds> stall_timeout;
  // Bytes per second under which a stretch of stall_timeout counts as
  // stalled; the default 1 means "no byte moved at all".
  std::uint32_t stall_min_rate = 1;
  // Where a 2xx body goes; null keeps it in Response::body. Not owned: it
  // must live until `send` returns.
  BodySink* sink = nullptr;
  // Largest 2xx body taken, in decoded bytes, whether it goes to memory or
  // to the sink; a longer one fails with HttpErrc::TooLarge, before any byte
  // when the announced length already says so. Unset: the client's
  // ClientOptions::max_body_bytes.
  std::optional<std::uint64_t> max_body_bytes;
  // Bytes kept of the body of any status outside 2xx; the rest is not read.
  std::uint64_t max_error_body_bytes = kMaxErrorBodyBytes;
  // Asked once the head of the final answer is known: false means the body
  // is of no use to the caller and is dropped (neither kept nor handed to
  // the sink); up to kMaxErrorBodyBytes of it are read so the connection
  // can serve the next request, a longer one ends the transfer there. Empty:
  // every body is wanted. Called on the client's transfer thread; it must
  // not throw.
  std::function<bool(const ResponseHead&)> want_body;
};

struct Response : ResponseHead {
  // The whole body, unless a sink took it or it was not wanted; for a
  // status outside 2xx at most the request's max_error_body_bytes.
  std::string body;
  // True when `body` holds only the beginning of a longer body (a status
  // outside 2xx whose body passed max_error_body_bytes).
  bool body_cut = false;
};

struct ClientOptions {
  // Unset: the library's default (300 s).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Overall time-out of every request that sets none; unset: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Added to every request.
  Headers default_headers;
  // Largest 2xx body of a request that sets no limit of its own.
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // Connect to the server itself, whatever the proxy variables say: for
  // servers on this machine whose traffic must not pass through another.
  bool direct = false;
};

namespace detail {
class Engine;
struct Transfer;
}  // namespace detail

// A response whose head is known and whose body is still coming, pulled by
// the caller. The body's limits are those of `send`: a 2xx body yields at
// most max_body_bytes (the first max_body_bytes, then HttpErrc::TooLarge); a
// body of another status its first max_error_body_bytes and then its end; an
// unwanted body (want_body) nothing. Dropping the stream before its end
// aborts the transfer. Move-only; one caller pulls at a time.
class ResponseStream {
 public:
  ResponseStream() = default;  // no head, an empty body
  ResponseStream(ResponseStream&& other) noexcept = default;
  ResponseStream& operator=(ResponseStream&& other) noexcept;
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;
  ~ResponseStream();

  const ResponseHead& head() const { return head_; }

  // The next piece of the body (never empty), waiting until one is there;
  // nullopt once the body has ended; an error when the transfer failed, and
  // the same error again on every later call. Chunks are as large as what
  // arrived since the last call, up to a few hundred KiB. Cancellation (the
  // awaiting coroutine's slot) ends the wait at once with operation_aborted
  // thrown, and loses nothing: the transfer goes on and the next call gets
  // what came meanwhile.
  boost::asio::awaitable<Result<std::optional<std::string>>> next();

  // Hands back a chunk the caller is done with; its memory carries later
  // chunks instead of going back to the system and being faulted in again
  // (a few hundred KiB a chunk, at gigabytes a minute). Optional; kept only
  // up to about kStreamBufferBytes of spare room.
  void recycle(std::string chunk);

 private:
  friend class Client;
  ResponseHead head_;
  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Transfer> transfer_;
};

class Client {
 public:
  static Result<Client> create(ClientOptions options = {});

  // Performs one request. Any HTTP status is a success here; failures are
  // only those of HttpErrc, with the method and the URL (credentials
  // redacted) in the text.
  boost::asio::awaitable<Result<Response>> send(Request request) const;

  // Performs `request` up to the head of the final answer and returns it
  // with the body still to be pulled. Failures before the head are those of
  // `send` (a 2xx head announcing more than max_body_bytes is TooLarge); a
  // request with a sink is InvalidRequest. The request's time-out, when set,
  // bounds the whole transfer, the body's pulling included.
  boost::asio::awaitable<Result<ResponseStream>> open(Request request) const;

  const ClientOptions& options() const;

 private:
  Client(std::shared_ptr<detail::Engine> engine, std::shared_ptr<const ClientOptions> options)
      : engine_(std::move(engine)), options_(std::move(options)) {}
  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<const ClientOptions> options_;
};

}  // namespace vesk::http
