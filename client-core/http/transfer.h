#pragma once
// Inside the HTTP client: one request from preparation to completion, and
// the curl callbacks that fill it. Shared by the client's own files only.

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/token_bucket.h"
#include "client-core/http/http_client.h"

namespace vesk::http {
namespace detail {

class Engine;
class PendingTransfers;

// Bytes a streamed body's pieces are gathered into before the caller takes
// them: curl hands over 16 KiB at a time, and a caller woken for each would
// spend more on waking than on the bytes.
constexpr std::size_t kStreamChunkBytes = 512 * 1024;
// What curl reads from the socket at once for a streamed body.
constexpr long kStreamReadBytes = 256 * 1024;

// The pace every answer's body is read at, on every route: each read costs
// the engine a wake-up and a round of curl's work whatever it brings, so a
// read that brings less than kAnswerReadFloorBytes (curl's own buffer) is
// charged what it fell short by. A burst of kAnswerShortfallBurst, then
// kAnswerShortfallPerInterval every kAnswerShortfallInterval (256 KiB a
// second, sixteen reads of a byte); past it the transfer is paused, its
// socket not watched, until the shortfall is earned back, and the next read
// takes all that waited. A whole answer read in full buffers never meets
// the pace; one trickled a byte per packet is read some sixteen times a
// second instead of once per packet, within the request's time bounds.
// What is charged is what the connection received, every byte of the
// answer: its head, its framing and its encoded body alike.
constexpr std::int64_t kAnswerReadFloorBytes = 16 * 1024;
constexpr std::int64_t kAnswerShortfallBurst = 64 * kAnswerReadFloorBytes;
constexpr std::int64_t kAnswerShortfallPerInterval = 256;
constexpr std::chrono::milliseconds kAnswerShortfallInterval{1};

// The caller of ResponseStream::next while it waits for body bytes. Shared,
// so the posted completion can take the handler out where it runs (a
// type-erased handler is never captured in a lambda the executor may copy).
struct StreamWaiter {
  template <typename Handler>
  StreamWaiter(Handler&& h, boost::asio::any_io_executor w) : handler(std::forward<Handler>(h)), work(std::move(w)) {}
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  boost::asio::any_io_executor work;  // keeps the caller's executor from running out of work
};

// One request from preparation to completion. Prepared on the caller's
// thread; from `Engine::start` on, touched only by the engine thread until
// the completion handler is posted, and then only by the caller. A streamed
// body's queue and its waiter are shared with the caller under completion_mu.
struct Transfer : std::enable_shared_from_this<Transfer> {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  BodySource* body_source = nullptr;  // not owned
  std::uint64_t body_source_left = 0;  // bytes the source still owes
  std::string method;
  std::string shown_as;  // for error texts: the route, else the URL redacted and cut (shown_as)
  std::string memory_body;
  BodySink* sink = nullptr;
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  std::uint64_t max_error_body_bytes = kMaxErrorBodyBytes;
  std::function<bool(const ResponseHead&)> want_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  ResponseHead head;
  bool head_complete = false;
  bool sink_active = false;
  // What happens to the body's bytes, decided once the final head is known.
  // Until then (which a well-formed answer never needs) the strict limit.
  enum class BodyUse {
    Whole,   // a wanted 2xx body: all of it, up to max_body_bytes, else an error
    Prefix,  // a wanted body of another status: its first max_error_body_bytes
    Drop,    // not wanted: read and dropped, up to kMaxErrorBodyBytes
  };
  BodyUse body_use = BodyUse::Whole;
  std::uint64_t body_bytes = 0;  // decoded bytes of the final answer so far
  // Engine thread: the answer's read pace (kAnswerReadFloorBytes), and
  // whether the transfer is paused for it (until `pace_resume`).
  TokenBucket read_pace{kAnswerShortfallBurst, kAnswerShortfallPerInterval, kAnswerShortfallInterval,
                        std::chrono::steady_clock::now()};
  bool pace_paused = false;
  std::chrono::steady_clock::time_point pace_resume{};
  // Engine thread: the connection the answer comes on (-1: not known), and
  // the bytes it had received at the answer's last charged read.
  int answer_socket = -1;
  std::uint64_t bytes_seen = 0;
  std::string body;
  bool body_cut = false;
  // The transfer was ended on purpose by a body callback: what was read is
  // the answer, not a failure.
  bool stopped_reading = false;
  std::optional<Error> body_error;

  std::optional<Result<Response>> result;
  // Boost 1.81's any_completion_handler recurses without end in its move
  // assignment, so it is only ever constructed in place and moved out.
  std::optional<boost::asio::any_completion_handler<void()>> handler;
  boost::asio::any_io_executor work;  // keeps the caller's executor from running out of work

  // A pulled body (Client::open): the handler above completes with the head,
  // and the body goes through the queue below.
  bool streaming = false;
  bool has_news = false;  // engine thread: bytes were queued since the caller was last woken

  // Who completes the handler: the engine (`completed`) or, when the
  // caller's execution context is torn down first, that context's shutdown
  // (`abandoned`), which destroys the handler without running it.
  std::mutex completion_mu;
  bool completed = false;
  // Under completion_mu: a pulled body's queue, at most about
  // kStreamBufferBytes; curl is paused (`paused`) when it is full, and
  // resumed once the caller has taken it down to half.
  std::deque<std::string> chunks;
  std::vector<std::string> spare_chunks;  // handed back by the caller, empty, for reuse
  std::uint64_t queued = 0;
  bool paused = false;
  bool resume_requested = false;
  bool stream_ended = false;
  std::optional<Error> stream_error;
  std::shared_ptr<StreamWaiter> waiter;
  std::uint64_t waiter_id = 0;
  // Set by a cancellation from any thread. It may come before the engine
  // thread has taken the transfer in; the engine then never starts it.
  std::atomic<bool> cancel_requested = false;
  bool abandoned = false;
  PendingTransfers* pending = nullptr;  // of the caller's execution context
  std::weak_ptr<Engine> engine;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { release_curl(); }

  void release_curl() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    easy = nullptr;
    if (header_list != nullptr) curl_slist_free_all(header_list);
    header_list = nullptr;
  }

  Error error(HttpErrc code, std::string_view detail) const {
    return Error(code, method + " " + shown_as + ": " + std::string(detail));
  }
};

// Hands a streamed response's head to the caller of Client::open; defined
// with the engine.
void deliver_head(Transfer& t);
// Queues a piece of a streamed body for its caller, or pauses the transfer
// when the queue is full; the result is what the write callback returns.
std::size_t stream_body(Transfer& t, const char* data, std::size_t total);

// After a round of curl's work: what the answer's connection received since
// the last look, charged to the answer's read pace as one read.
void look_at_answer(Transfer& t);

// `s` without the blanks (and line ends) HTTP allows around a header value.
std::string_view trim_ows(std::string_view s);

// Fills `t` from `request`: checks the method, the URL and the headers, and
// builds the curl transfer with the client's fixed settings.
Result<void> prepare(Transfer& t, const ClientOptions& options, Request request);

// The failure of a 2xx body longer than the transfer's limit.
Error too_large(const Transfer& t);

// The HttpErrc a curl failure stands for.
HttpErrc classify(CURLcode code);

}  // namespace detail
}  // namespace vesk::http
