#include "client-core/http/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/text/ascii.h"
#include "client-core/http/url.h"

namespace vesk::http {

namespace {

using text::ascii_iequals;

// RFC 9110 token characters, for methods and header names.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

// A value with CR, LF or NUL would end the header early and let the rest be
// read as further headers.
bool is_safe_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The library would guess a scheme the text leaves out ("host/x" becomes
// http, "ftp.host" ftp); the agent's addresses must say http or https.
std::optional<std::string> url_problem(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return "out of memory";
  std::optional<std::string> problem;
  char* scheme = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    problem = "malformed URL or no http or https scheme";
  } else if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
             (std::string_view(scheme) != "http" && std::string_view(scheme) != "https")) {
    problem = "unsupported URL scheme";
  }
  curl_free(scheme);
  curl_url_cleanup(parsed);
  return problem;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  if (const auto* enc = header("Content-Encoding"); enc != nullptr && !ascii_iequals(trim_ows(*enc), "identity")) {
    return std::nullopt;
  }
  const auto* value = header("Content-Length");
  if (value == nullptr) return std::nullopt;
  const auto text = trim_ows(*value);
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// ---- FileSink ---------------------------------------------------------------

Result<std::unique_ptr<FileSink>> FileSink::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error(HttpErrc::Body, "cannot create " + path.string() + ": " + std::strerror(errno));
  }
  return std::unique_ptr<FileSink>(new FileSink(fd, path));
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileSink::write(std::string_view chunk) {
  if (fd_ < 0) return Error(HttpErrc::Body, "cannot write " + path_.string() + ": already finished");
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(HttpErrc::Body, "cannot write " + path_.string() + ": " + std::strerror(errno));
    }
    chunk.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return ok();
}

Result<void> FileSink::finish() {
  if (fd_ < 0) return ok();
  const int fd = fd_;
  fd_ = -1;
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Error(HttpErrc::Body, "cannot flush " + path_.string() + ": " + std::strerror(err));
  }
  if (::close(fd) != 0) {
    return Error(HttpErrc::Body, "cannot close " + path_.string() + ": " + std::strerror(errno));
  }
  return ok();
}

// ---- transfers --------------------------------------------------------------

namespace detail {

class Engine;
class PendingTransfers;

// Bytes a streamed body's pieces are gathered into before the caller takes
// them: curl hands over 16 KiB at a time, and a caller woken for each would
// spend more on waking than on the bytes.
constexpr std::size_t kStreamChunkBytes = 512 * 1024;
// What curl reads from the socket at once for a streamed body.
constexpr long kStreamReadBytes = 256 * 1024;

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
  std::FILE* body_file = nullptr;
  std::string method;
  std::string shown_url;  // for error texts, credentials redacted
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
    if (body_file != nullptr) std::fclose(body_file);
    body_file = nullptr;
  }

  Error error(HttpErrc code, std::string_view detail) const {
    return Error(code, method + " " + shown_url + ": " + std::string(detail));
  }
};

// Hands a streamed response's head to the caller of Client::open; defined
// with the engine.
void deliver_head(Transfer& t);
// Queues a piece of a streamed body for its caller, or pauses the transfer
// when the queue is full; the result is what the write callback returns.
std::size_t stream_body(Transfer& t, const char* data, std::size_t total);

namespace {

Error too_large(const Transfer& t) {
  return Error(HttpErrc::TooLarge, "answer body larger than " + std::to_string(t.max_body_bytes) + " bytes");
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new header block: an interim (1xx) answer or a proxy's CONNECT
    // answer comes before the real one.
    t.head.headers.clear();
    t.head_complete = false;
    return total;
  }
  if (t.head_complete) return total;  // trailers
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return total;  // interim answer; the final one follows
    t.head.status = static_cast<int>(status);
    t.head_complete = true;
    const bool success = status >= 200 && status <= 299;
    if (t.want_body && !t.want_body(t.head)) {
      t.body_use = Transfer::BodyUse::Drop;
      if (t.streaming) deliver_head(t);
      return total;
    }
    if (!success) {
      t.body_use = Transfer::BodyUse::Prefix;
      if (t.streaming) deliver_head(t);
      return total;
    }
    t.body_use = Transfer::BodyUse::Whole;
    // The length a HEAD answer announces is that of a body it does not send.
    if (const auto announced = t.head.content_length();
        announced && *announced > t.max_body_bytes && t.method != "HEAD" && status != 204) {
      t.body_error = too_large(t);
      return 0;
    }
    if (t.sink != nullptr) {
      t.sink_active = true;
      auto begun = t.sink->begin(t.head);
      if (!begun) {
        t.body_error = std::move(begun).error();
        return 0;
      }
    }
    if (t.streaming) deliver_head(t);
    return total;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  t.head.headers.push_back(
      Header{std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return total;
}

// Counts decoded bytes (curl hands them over already inflated, a piece at a
// time) and stops the transfer by returning a short count as soon as a limit
// is passed, so a compressed body is never inflated past it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  if (t.streaming && t.body_use != Transfer::BodyUse::Drop) return stream_body(t, data, total);
  const std::uint64_t before = t.body_bytes;
  t.body_bytes += total;
  switch (t.body_use) {
    case Transfer::BodyUse::Drop:
      if (t.body_bytes <= kMaxErrorBodyBytes) return total;
      t.stopped_reading = true;
      return 0;
    case Transfer::BodyUse::Prefix: {
      const std::uint64_t room = t.max_error_body_bytes - std::min(before, t.max_error_body_bytes);
      if (total <= room) {
        t.body.append(data, total);
        return total;
      }
      t.body.append(data, static_cast<std::size_t>(room));
      t.body_cut = true;
      t.stopped_reading = true;
      return 0;
    }
    case Transfer::BodyUse::Whole:
      break;
  }
  if (t.body_bytes > t.max_body_bytes) {
    t.body_error = too_large(t);
    return 0;
  }
  if (t.sink_active) {
    auto written = t.sink->write(std::string_view(data, total));
    if (!written) {
      t.body_error = std::move(written).error();
      return 0;
    }
  } else {
    t.body.append(data, total);
  }
  return total;
}

std::size_t on_read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = std::fread(buffer, 1, size * count, t.body_file);
  if (n == 0 && std::ferror(t.body_file)) {
    t.body_error = Error(HttpErrc::Body, "cannot read request body file");
    return CURL_READFUNC_ABORT;
  }
  return n;
}

Headers merged_headers(const Headers& defaults, const Headers& own) {
  Headers out;
  for (const auto& h : defaults) {
    if (find_header(own, h.name) == nullptr) out.push_back(h);
  }
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

Result<void> prepare(Transfer& t, const ClientOptions& options, Request request) {
  if (t.streaming && request.sink != nullptr) {
    return Error(HttpErrc::InvalidRequest, request.method + " " + redact_url(request.url) +
                                               ": a streamed request takes no sink");
  }
  t.method = std::move(request.method);
  t.shown_url = redact_url(request.url);
  t.sink = request.sink;
  t.max_body_bytes = request.max_body_bytes.value_or(options.max_body_bytes);
  t.max_error_body_bytes = request.max_error_body_bytes;
  t.want_body = std::move(request.want_body);
  if (!is_token(t.method)) return t.error(HttpErrc::InvalidRequest, "invalid method");
  if (auto problem = url_problem(request.url)) return t.error(HttpErrc::InvalidRequest, *problem);

  const Headers headers = merged_headers(options.default_headers, request.headers);
  for (const auto& h : headers) {
    if (!is_token(h.name) || !is_safe_header_value(h.value)) {
      return t.error(HttpErrc::InvalidRequest, "invalid header " + (is_token(h.name) ? h.name : "name"));
    }
  }

  t.easy = curl_easy_init();
  if (t.easy == nullptr) return t.error(HttpErrc::Setup, "cannot create a transfer");
  CURL* e = t.easy;

  // The settings that keep the client from being steered by a server or a
  // URL; refusing to run without them is the only safe answer.
  if (curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) != CURLE_OK) {
    return t.error(HttpErrc::Setup, "the HTTP library refused the protocol restrictions");
  }
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // An empty proxy name turns off the proxy variables too.
  if (options.direct && curl_easy_setopt(e, CURLOPT_PROXY, "") != CURLE_OK) {
    return t.error(HttpErrc::Setup, "the HTTP library refused to connect without a proxy");
  }
  if (options.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  }
  if (t.streaming) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kStreamReadBytes);
  if (const auto timeout = request.timeout ? request.timeout : options.timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout->count(), 1)));
  }
  if (request.stall_timeout) {
    // Below one byte per second for the whole window counts as stalled.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(request.stall_timeout->count(), 1)));
  }

  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (!has_body && t.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (!has_body && t.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Every other method goes out with a body, empty if none was given, so
    // that a length is always announced.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (auto* file = std::get_if<BodyFile>(&request.body)) {
      t.body_file = std::fopen(file->path.c_str(), "rbe");
      struct stat st {};
      if (t.body_file == nullptr || ::fstat(::fileno(t.body_file), &st) != 0) {
        return t.error(HttpErrc::Body,
                       "cannot read request body " + file->path.string() + ": " + std::strerror(errno));
      }
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read_body);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    } else {
      if (auto* text = std::get_if<std::string>(&request.body)) t.memory_body = std::move(*text);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.memory_body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.memory_body.c_str());
    }
    if (t.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }

  auto append = [&t](const std::string& line) {
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (next == nullptr) return false;
    t.header_list = next;
    return true;
  };
  bool appended = true;
  for (const auto& h : headers) {
    // "Name;" is the library's way to send a header with an empty value.
    appended = appended && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // No automatic form content type and no 100-continue round trip.
  if (has_body && find_header(headers, "Content-Type") == nullptr) appended = appended && append("Content-Type:");
  appended = appended && append("Expect:");
  if (!appended) return t.error(HttpErrc::Setup, "out of memory");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  return ok();
}

HttpErrc classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrc::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return HttpErrc::Connect;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return HttpErrc::InvalidRequest;
    default: return HttpErrc::Transport;
  }
}

}  // namespace

// ---- engine -----------------------------------------------------------------

// Owns the multi handle and the thread that drives it. curl_multi_poll waits
// in the kernel for socket readiness or a wake-up, so an idle client uses no
// CPU; every other call on the multi handle happens on this thread only.
class Engine {
  static constexpr int kIdleWaitMs = 24 * 60 * 60 * 1000;

 public:
  explicit Engine(ClientOptions options) : options_(std::move(options)) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Result<void> start_thread() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return Error(HttpErrc::Setup, "cannot create the HTTP transfer engine");
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return Error(HttpErrc::Setup, std::string("cannot start the HTTP transfer thread: ") + e.what());
    }
    return ok();
  }

  ~Engine() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // cannot happen by design; never deadlock on ourselves
        return;
      }
      thread_.join();
    }
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  const ClientOptions& options() const { return options_; }

  void start(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(std::shared_ptr<Transfer> transfer) {
    transfer->cancel_requested = true;
    {
      std::lock_guard lock(mu_);
      cancels_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

  // A streamed body's caller made room in its queue: curl may read again.
  void resume(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mu_);
      resumes_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

  // Hands the caller of a finished request (or of a streamed response's
  // head) its result; the caller's executor runs the handler. Call with the
  // transfer's completion_mu held.
  static void post_completion(const std::shared_ptr<Transfer>& t) {
    auto work = std::move(t->work);
    // The handler stays inside the transfer until it runs: a type-erased
    // handler must not be captured in a lambda the executor may copy.
    boost::asio::post(work, [t] {
      boost::asio::any_completion_handler<void()> handler(std::move(*t->handler));
      t->handler.reset();
      std::move(handler)();
    });
  }

 private:
  void run() {
    std::vector<std::shared_ptr<Transfer>> adds;
    std::vector<std::shared_ptr<Transfer>> cancels;
    std::vector<std::shared_ptr<Transfer>> resumes;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          adds.swap(incoming_);
          break;
        }
        adds.swap(incoming_);
        cancels.swap(cancels_);
        resumes.swap(resumes_);
      }
      for (auto& t : adds) {
        if (t->cancel_requested) {
          finish(t, t->error(HttpErrc::Cancelled, "request cancelled"));
          continue;
        }
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          finish(t, t->error(HttpErrc::Setup, "cannot start the transfer"));
          continue;
        }
        active_.emplace(t->easy, std::move(t));
      }
      adds.clear();
      for (auto& t : cancels) {
        const auto it = t->easy != nullptr ? active_.find(t->easy) : active_.end();
        if (it == active_.end() || it->second != t) continue;  // already finished
        active_.erase(it);
        curl_multi_remove_handle(multi_, t->easy);
        finish(t, t->error(HttpErrc::Cancelled, "request cancelled"));
      }
      cancels.clear();
      for (auto& t : resumes) {
        const auto it = t->easy != nullptr ? active_.find(t->easy) : active_.end();
        if (it == active_.end() || it->second != t) continue;  // already finished
        {
          std::lock_guard lock(t->completion_mu);
          t->paused = false;
          t->resume_requested = false;
        }
        // May hand curl's held-back bytes to the write callback at once,
        // which may pause the transfer again.
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      resumes.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      collect_done();
      wake_streams();
      // Curl shortens the wait to its own next timer (a transfer's time-out,
      // a retry), and a new request or a cancel wakes it; beyond those there
      // is nothing to do, so an idle engine sleeps until woken rather than
      // waking on a short cycle of its own.
      curl_multi_poll(multi_, nullptr, 0, kIdleWaitMs, nullptr);
    }
    for (auto& t : adds) finish(t, t->error(HttpErrc::Closed, "HTTP client closed"));
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      finish(t, t->error(HttpErrc::Closed, "HTTP client closed"));
    }
    active_.clear();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      const auto it = active_.find(easy);
      if (it == active_.end()) continue;
      auto t = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      finish(t, outcome(*t, code));
    }
  }

  static Result<Response> outcome(Transfer& t, CURLcode code) {
    if (t.body_error) {
      return t.error(t.body_error->is(HttpErrc::TooLarge) ? HttpErrc::TooLarge : HttpErrc::Body,
                     t.body_error->message());
    }
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.stopped_reading)) {
      const std::string detail = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(code);
      return t.error(classify(code), detail);
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    Response response;
    static_cast<ResponseHead&>(response) = std::move(t.head);
    response.status = static_cast<int>(status);
    response.body = std::move(t.body);
    response.body_cut = t.body_cut;
    return response;
  }

  // Wakes the callers of streamed bodies that got bytes in this round: once
  // per round, not once per piece curl hands over.
  void wake_streams();

  // Hands the result to the caller's executor, or for a streamed response
  // whose head went out earlier, ends its body. Curl's resources go first,
  // on this thread, since the caller may drop the transfer at any time.
  static void finish(const std::shared_ptr<Transfer>& t, Result<Response> result);

  ClientOptions options_;
  CURLM* multi_ = nullptr;
  std::thread thread_;

  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::shared_ptr<Transfer>> cancels_;
  std::vector<std::shared_ptr<Transfer>> resumes_;
  bool stopping_ = false;

  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // engine thread only
};

// The transfers started from one execution context (normally the runtime's
// io_context). When that context is destroyed while transfers still run,
// their handlers must go with it, as those of any asynchronous operation do:
// completing them later would touch a destroyed context.
class PendingTransfers final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit PendingTransfers(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void add(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(mu_);
    live_.emplace(t.get(), t);
  }
  void remove(Transfer* t) {
    std::lock_guard lock(mu_);
    live_.erase(t);
  }

 private:
  void shutdown() override {
    std::unordered_map<Transfer*, std::weak_ptr<Transfer>> live;
    {
      std::lock_guard lock(mu_);
      live.swap(live_);
    }
    for (auto& [raw, weak] : live) {
      auto t = weak.lock();
      if (!t) continue;
      std::optional<boost::asio::any_completion_handler<void()>> handler;
      std::shared_ptr<StreamWaiter> waiter;
      boost::asio::any_io_executor work;
      {
        std::lock_guard lock(t->completion_mu);
        t->pending = nullptr;  // this service goes with its context
        // A streamed response whose head went out and whose caller is not
        // waiting holds nothing of this context.
        if (t->completed && !t->waiter) continue;
        t->abandoned = true;
        if (!t->completed && t->handler) handler.emplace(std::move(*t->handler));
        t->handler.reset();
        waiter = std::move(t->waiter);
        work = std::move(t->work);
      }
      if (auto engine = t->engine.lock()) engine->cancel(t);
      // `handler`, `waiter` and `work` are destroyed here, outside the lock.
    }
  }

  std::mutex mu_;
  std::unordered_map<Transfer*, std::weak_ptr<Transfer>> live_;
};

boost::asio::execution_context::id PendingTransfers::id;

namespace {

// Resumes the waiting caller of a streamed body on its own executor.
void complete_waiter(std::shared_ptr<StreamWaiter> w, boost::system::error_code ec) {
  auto work = std::move(w->work);
  boost::asio::post(work, [w, ec] {
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler(std::move(w->handler));
    std::move(handler)(ec);
  });
}

void append_chunk(Transfer& t, const char* data, std::size_t n) {
  if (!t.chunks.empty() && t.chunks.back().size() + n <= kStreamChunkBytes) {
    t.chunks.back().append(data, n);
  } else {
    std::string chunk;
    if (!t.spare_chunks.empty()) {
      chunk = std::move(t.spare_chunks.back());
      t.spare_chunks.pop_back();
    }
    chunk.reserve(std::max(n, kStreamChunkBytes));
    chunk.append(data, n);
    t.chunks.push_back(std::move(chunk));
  }
  t.queued += n;
}

}  // namespace

void deliver_head(Transfer& t) {
  std::lock_guard lock(t.completion_mu);
  if (t.completed || t.abandoned) return;
  t.completed = true;
  Response head;
  static_cast<ResponseHead&>(head) = t.head;
  t.result.emplace(std::move(head));
  // The transfer goes on, so it stays known to the context's service.
  Engine::post_completion(t.shared_from_this());
}

std::size_t stream_body(Transfer& t, const char* data, std::size_t total) {
  // A 2xx body takes all it may (past its limit the transfer fails); another
  // status keeps the first bytes for error texts and stops there.
  const bool whole = t.body_use == Transfer::BodyUse::Whole;
  const std::uint64_t limit = whole ? t.max_body_bytes : t.max_error_body_bytes;
  std::lock_guard lock(t.completion_mu);
  if (t.queued >= kStreamBufferBytes) {
    // curl keeps these bytes and hands them over again once resumed.
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  std::size_t take = total;
  std::size_t accepted = total;
  const std::uint64_t room = limit - std::min(t.body_bytes, limit);
  if (total > room) {
    // The bytes up to the limit still reach the caller, so what it counts
    // shows where the body overran.
    take = static_cast<std::size_t>(room);
    accepted = 0;
    if (whole) {
      t.body_error = too_large(t);
    } else {
      t.body_cut = true;
      t.stopped_reading = true;
    }
  }
  t.body_bytes += take;
  if (take > 0) {
    append_chunk(t, data, take);
    t.has_news = true;
  }
  return accepted;
}

void Engine::wake_streams() {
  for (auto& [easy, t] : active_) {
    if (!t->has_news) continue;
    t->has_news = false;
    std::shared_ptr<StreamWaiter> woken;
    {
      std::lock_guard lock(t->completion_mu);
      woken = std::move(t->waiter);
    }
    if (woken) complete_waiter(std::move(woken), {});
  }
}

void Engine::finish(const std::shared_ptr<Transfer>& t, Result<Response> result) {
  t->release_curl();
  std::shared_ptr<StreamWaiter> woken;
  {
    std::lock_guard lock(t->completion_mu);
    // While the lock is held the context's shutdown cannot pass this
    // transfer, so the context and its service are still alive here.
    if (t->pending != nullptr) t->pending->remove(t.get());
    t->pending = nullptr;
    if (t->completed) {
      // A streamed body ended; its head went to the caller earlier.
      if (!result.ok()) t->stream_error.emplace(std::move(result).error());
      t->stream_ended = true;
      woken = std::move(t->waiter);
    } else {
      if (t->abandoned) return;  // its context is gone, and the handler with it
      t->completed = true;
      t->result.emplace(std::move(result));
      post_completion(t);
    }
  }
  if (woken) complete_waiter(std::move(woken), {});
}

namespace {

// Installed in the caller's cancellation slot; holds no strong reference, so
// a late signal after the transfer finished does nothing.
struct CancelOnSignal {
  std::weak_ptr<Engine> engine;
  std::weak_ptr<Transfer> transfer;
  void operator()(boost::asio::cancellation_type type) const {
    if (type == boost::asio::cancellation_type::none) return;
    auto e = engine.lock();
    auto t = transfer.lock();
    if (e && t) e->cancel(std::move(t));
  }
};

// Installed in the slot of a caller waiting for body bytes: ends that one
// wait (not the transfer). A signal meant for an earlier wait finds another
// id and does nothing.
struct CancelWait {
  std::weak_ptr<Transfer> transfer;
  std::uint64_t id = 0;
  void operator()(boost::asio::cancellation_type type) const {
    if (type == boost::asio::cancellation_type::none) return;
    auto t = transfer.lock();
    if (!t) return;
    std::shared_ptr<StreamWaiter> w;
    {
      std::lock_guard lock(t->completion_mu);
      if (t->waiter && t->waiter_id == id) w = std::move(t->waiter);
    }
    if (w) complete_waiter(std::move(w), boost::asio::error::operation_aborted);
  }
};

// Waits until a streamed body has bytes, has ended or has failed. Not inside
// the coroutine: GCC 12 destroys a lambda temporary inside a co_await
// expression twice.
auto async_wait_body(std::shared_ptr<Transfer> t) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [t = std::move(t)](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto w = std::make_shared<StreamWaiter>(
            std::move(handler), boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked));
        std::uint64_t id = 0;
        {
          std::lock_guard lock(t->completion_mu);
          id = ++t->waiter_id;
        }
        // Installed before the waiter is published: once published, the
        // engine thread may take the handler out at any moment.
        auto slot = boost::asio::get_associated_cancellation_slot(w->handler);
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{t, id});
        bool ready = false;
        {
          std::lock_guard lock(t->completion_mu);
          ready = !t->chunks.empty() || t->stream_ended || t->stream_error.has_value();
          if (!ready && t->waiter_id == id) t->waiter = w;
        }
        if (ready) complete_waiter(std::move(w), {});
      },
      boost::asio::use_awaitable);
}

}  // namespace
}  // namespace detail

// ---- pulled bodies ----------------------------------------------------------

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
  if (this != &other) {
    ResponseStream dropped(std::move(*this));
    head_ = std::move(other.head_);
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

ResponseStream::~ResponseStream() {
  if (!transfer_ || !engine_) return;
  bool ended = false;
  {
    std::lock_guard lock(transfer_->completion_mu);
    ended = transfer_->stream_ended;
  }
  if (!ended) engine_->cancel(transfer_);
}

void ResponseStream::recycle(std::string chunk) {
  if (!transfer_ || chunk.capacity() < detail::kStreamChunkBytes) return;
  chunk.clear();
  std::lock_guard lock(transfer_->completion_mu);
  if (transfer_->stream_ended) return;
  if (transfer_->spare_chunks.size() < kStreamBufferBytes / detail::kStreamChunkBytes) {
    transfer_->spare_chunks.push_back(std::move(chunk));
  }
}

boost::asio::awaitable<Result<std::optional<std::string>>> ResponseStream::next() {
  const std::shared_ptr<detail::Transfer> t = transfer_;
  if (!t) co_return std::optional<std::string>();
  for (;;) {
    std::optional<Result<std::optional<std::string>>> out;
    bool resume = false;
    {
      std::lock_guard lock(t->completion_mu);
      if (!t->chunks.empty()) {
        std::string chunk = std::move(t->chunks.front());
        t->chunks.pop_front();
        t->queued -= chunk.size();
        if (t->paused && !t->resume_requested && t->queued <= kStreamBufferBytes / 2) {
          t->resume_requested = true;
          resume = true;
        }
        out.emplace(std::optional<std::string>(std::move(chunk)));
      } else if (t->stream_error) {
        out.emplace(*t->stream_error);
      } else if (t->stream_ended) {
        out.emplace(std::optional<std::string>());
      }
    }
    if (resume) engine_->resume(t);
    if (out) co_return std::move(*out);
    co_await detail::async_wait_body(t);
    // A cancellation that came while the wake-up was already on its way
    // (the other side of `||` won meanwhile): whatever this call took now
    // would be dropped with its result, so it takes nothing.
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
}

// ---- client -----------------------------------------------------------------

Result<Client> Client::create(ClientOptions options) {
  global_init_once();
  auto engine = std::make_shared<detail::Engine>(std::move(options));
  VESK_TRY(engine->start_thread());
  return Client(std::move(engine));
}

const ClientOptions& Client::options() const { return engine_->options(); }

namespace {

// Starts a prepared transfer and completes when the engine hands back its
// result (the whole answer, or a streamed response's head).
auto async_run_transfer(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer) {
  auto initiate = [engine = std::move(engine), transfer = std::move(transfer)](auto handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto& pending = boost::asio::use_service<detail::PendingTransfers>(
        boost::asio::query(executor, boost::asio::execution::context));
    transfer->work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    transfer->handler.emplace(std::move(handler));
    transfer->engine = engine;
    transfer->pending = &pending;
    pending.add(transfer);
    // The type-erased handler puts its own cancellation state into the
    // caller's slot, so the cancel hook goes into the slot it exposes.
    auto slot = boost::asio::get_associated_cancellation_slot(*transfer->handler);
    if (slot.is_connected()) {
      slot.template emplace<detail::CancelOnSignal>(detail::CancelOnSignal{engine, transfer});
    }
    engine->start(transfer);
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                                    boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<Result<Response>> Client::send(Request request) const {
  std::shared_ptr<detail::Engine> engine = engine_;
  auto transfer = std::make_shared<detail::Transfer>();
  if (auto prepared = detail::prepare(*transfer, engine->options(), std::move(request)); !prepared) {
    co_return std::move(prepared).error();
  }
  co_await async_run_transfer(engine, transfer);
  co_return std::move(*transfer->result);
}

boost::asio::awaitable<Result<ResponseStream>> Client::open(Request request) const {
  std::shared_ptr<detail::Engine> engine = engine_;
  auto transfer = std::make_shared<detail::Transfer>();
  transfer->streaming = true;
  if (auto prepared = detail::prepare(*transfer, engine->options(), std::move(request)); !prepared) {
    co_return std::move(prepared).error();
  }
  co_await async_run_transfer(engine, transfer);
  Result<Response> head = std::move(*transfer->result);
  if (!head.ok()) co_return std::move(head).error();
  ResponseStream stream;
  stream.head_ = std::move(static_cast<ResponseHead&>(*head));
  stream.engine_ = std::move(engine);
  stream.transfer_ = std::move(transfer);
  co_return stream;
}

}  // namespace vesk::http
