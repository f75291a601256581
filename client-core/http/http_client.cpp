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
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// One request from preparation to completion. Prepared on the caller's
// thread; from `Engine::start` on, touched only by the engine thread until
// the completion handler is posted, and then only by the caller.
struct Transfer {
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

  // Who completes the handler: the engine (`completed`) or, when the
  // caller's execution context is torn down first, that context's shutdown
  // (`abandoned`), which destroys the handler without running it.
  std::mutex completion_mu;
  bool completed = false;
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
      return total;
    }
    if (!success) {
      t.body_use = Transfer::BodyUse::Prefix;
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
  if (options.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  }
  if (const auto timeout = request.timeout ? request.timeout : options.timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout->count(), 1)));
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

 private:
  void run() {
    std::vector<std::shared_ptr<Transfer>> adds;
    std::vector<std::shared_ptr<Transfer>> cancels;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          adds.swap(incoming_);
          break;
        }
        adds.swap(incoming_);
        cancels.swap(cancels_);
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

      int running = 0;
      curl_multi_perform(multi_, &running);
      collect_done();
      curl_multi_poll(multi_, nullptr, 0, 60'000, nullptr);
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

  // Hands the result to the caller's executor. Curl's resources go first,
  // on this thread, since the caller may drop the transfer at any time.
  static void finish(const std::shared_ptr<Transfer>& t, Result<Response> result);

  ClientOptions options_;
  CURLM* multi_ = nullptr;
  std::thread thread_;

  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::shared_ptr<Transfer>> cancels_;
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
      boost::asio::any_io_executor work;
      {
        std::lock_guard lock(t->completion_mu);
        if (t->completed) continue;
        t->abandoned = true;
        if (t->handler) handler.emplace(std::move(*t->handler));
        t->handler.reset();
        work = std::move(t->work);
      }
      if (auto engine = t->engine.lock()) engine->cancel(t);
      // `handler` and `work` are destroyed here, outside the lock.
    }
  }

  std::mutex mu_;
  std::unordered_map<Transfer*, std::weak_ptr<Transfer>> live_;
};

boost::asio::execution_context::id PendingTransfers::id;

void Engine::finish(const std::shared_ptr<Transfer>& t, Result<Response> result) {
  t->release_curl();
  std::lock_guard lock(t->completion_mu);
  if (t->abandoned) return;  // its context is gone, and the handler with it
  t->completed = true;
  t->result.emplace(std::move(result));
  // While the lock is held the context's shutdown cannot pass this transfer,
  // so the context and its service are still alive here.
  if (t->pending != nullptr) t->pending->remove(t.get());
  auto work = std::move(t->work);
  // The handler stays inside the transfer until it runs: a type-erased
  // handler must not be captured in a lambda the executor may copy.
  boost::asio::post(work, [t] {
    boost::asio::any_completion_handler<void()> handler(std::move(*t->handler));
    t->handler.reset();
    std::move(handler)();
  });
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

}  // namespace
}  // namespace detail

// ---- client -----------------------------------------------------------------

Result<Client> Client::create(ClientOptions options) {
  global_init_once();
  auto engine = std::make_shared<detail::Engine>(std::move(options));
  VESK_TRY(engine->start_thread());
  return Client(std::move(engine));
}

const ClientOptions& Client::options() const { return engine_->options(); }

boost::asio::awaitable<Result<Response>> Client::send(Request request) const {
  std::shared_ptr<detail::Engine> engine = engine_;
  auto transfer = std::make_shared<detail::Transfer>();
  if (auto prepared = detail::prepare(*transfer, engine->options(), std::move(request)); !prepared) {
    co_return std::move(prepared).error();
  }
  // Named, not a temporary inside the co_await expression: GCC 12 destroys
  // such temporaries twice, which would drop the captured references twice.
  auto initiate = [engine, transfer](auto handler) {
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
  auto done = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiate), boost::asio::use_awaitable);
  co_await std::move(done);
  co_return std::move(*transfer->result);
}

}  // namespace vesk::http
