#pragma once
// A gateway double for tests: a real HTTP/1.1 server on 127.0.0.1 with an
// ephemeral port, answering each request from scripted replies per route and
// recording every request it received, so tests assert what the agent sent.
//
//   vesk::testing::FakeGateway gw;
//   gw.route("POST", "/devices/*/commands/*/complete", FakeReply::status(409, "already failed"));
//   gw.script("GET", "/devices/*/commands/next", {FakeReply::hang(), FakeReply::json(200, "{}")});
//   ... run the agent against gw.base_url() ...
//   auto sent = gw.requests_to("POST", "/devices/*/commands/*/complete");
//
// Patterns match the request path (the target up to "?", still percent-
// encoded, exactly as sent); "*" stands for exactly one path segment. The
// most recently added matching route answers. A request that no route
// matches gets 404 with the body "no route for <METHOD> <path>".
//
// The server runs on a thread of its own; every method is thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::testing {

struct HttpField {
  std::string name;
  std::string value;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, percent-encoding untouched
  std::vector<HttpField> headers;
  std::string body;

  std::string path() const;  // target without the query
  // Case-insensitive; the first match wins.
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeReply {
  enum class Action {
    Answer,  // send the reply
    Close,   // read the request, then close the connection without answering
    Hang,    // read the request and never answer (until the gateway stops)
  };

  unsigned status = 200;
  std::vector<HttpField> headers;
  std::string body;
  // The body is sent this many times in a row, streamed with its whole length
  // announced, so a reply can be gigabytes long without being held anywhere;
  // the connection closes after such a reply.
  std::uint64_t body_repeats = 1;
  // When above 0, the body is sent with Transfer-Encoding: chunked, in chunks
  // of this many bytes (the last one shorter), without an announced length;
  // the connection closes after such a reply.
  std::size_t chunk_bytes = 0;
  std::chrono::milliseconds delay{0};  // wait this long before acting
  Action action = Action::Answer;

  static FakeReply with_status(unsigned status, std::string body = {});
  // Adds Content-Type: application/json.
  static FakeReply json(unsigned status, std::string body);
  static FakeReply close();
  static FakeReply hang();
  FakeReply&& after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
  FakeReply&& header(std::string name, std::string value) && {
    headers.push_back({std::move(name), std::move(value)});
    return std::move(*this);
  }
  FakeReply&& repeated(std::uint64_t times) && {
    body_repeats = times;
    return std::move(*this);
  }
  FakeReply&& chunked(std::size_t bytes_per_chunk) && {
    chunk_bytes = bytes_per_chunk;
    return std::move(*this);
  }
};

// A gzip stream (for a body sent with Content-Encoding: gzip) that inflates
// to `count` zero bytes: about a thousandth of that on the wire, built
// without ever holding the zeros. The compressed bomb of memory tests.
std::string gzip_zeros(std::uint64_t count);

using Responder = std::function<FakeReply(const RecordedRequest&)>;

// The routes of the device calls that the session makes, as patterns.
namespace device_routes {
inline constexpr const char* kConnect = "/devices/connect";          // POST
inline constexpr const char* kModuleSet = "/devices/*/module-set";  // GET
}  // namespace device_routes

class FakeGateway {
 public:
  FakeGateway();
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;

  // Every matching request gets this reply.
  void route(std::string method, std::string pattern, FakeReply reply);
  // Every matching request gets what the responder computes (called on the
  // server thread).
  void route(std::string method, std::string pattern, Responder responder);
  // Matching requests get the replies in order; the last one repeats.
  void script(std::string method, std::string pattern, std::vector<FakeReply> replies);

  // Serves `blob` as the module artifact `reference` (its SHA-256 text) to
  // any device: GET /devices/*/module-artifact/<reference> answers 200 with
  // the blob's bytes.
  void serve_module_artifact(std::string reference, std::string blob);

  // The device calls of the session. serve_* answers every such request with
  // `reply`, or with `replies` in order (the last one repeating); the other
  // two list what the agent sent there, oldest first.
  void serve_connect(FakeReply reply) { route("POST", device_routes::kConnect, std::move(reply)); }
  void serve_connect(std::vector<FakeReply> replies) {
    script("POST", device_routes::kConnect, std::move(replies));
  }
  void serve_module_set(FakeReply reply) { route("GET", device_routes::kModuleSet, std::move(reply)); }
  void serve_module_set(std::vector<FakeReply> replies) {
    script("GET", device_routes::kModuleSet, std::move(replies));
  }
  std::vector<RecordedRequest> connects() const { return requests_to("POST", device_routes::kConnect); }
  std::vector<RecordedRequest> module_set_fetches() const {
    return requests_to("GET", device_routes::kModuleSet);
  }

  // Requests recorded so far, oldest first (all, or those matching a route).
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view pattern) const;
  // Waits until at least `count` requests were recorded; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();

  // True when `path` matches `pattern` as described above.
  static bool matches(std::string_view pattern, std::string_view path);

  struct Impl;

 private:
  FakeReply answer(const RecordedRequest& request);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace vesk::testing
