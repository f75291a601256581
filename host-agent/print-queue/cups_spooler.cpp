// The spooler calls on CUPS:
//   open        connect to the scheduler, ask it for the named queue's
//               attributes (Get-Printer-Attributes)
//   work_offline  the queue's "printer-is-accepting-jobs" is false
//               (a destination that rejects jobs; a stopped one still
//               queues them, like a paused queue)
//   start_doc   Create-Job
//   start_page  nothing: a raw document has no page brackets
//   write       Send-Document (raw format, the job's only document) with
//               the bytes, then the scheduler's answer to it
//   end_page    nothing
//   end_doc     a job left without an accepted document is cancelled
//   close       the connection
// Each queue holds its own connection; libcups keeps its last error per
// thread, and every call for a queue is made on the thread that opened it.
//
// A scheduler that takes the connection and never answers must not hold the
// job: the whole job, from the connect to the close, has one time limit,
// whatever connections the library opens on the way. Every request goes over
// the job's own connection, built here (the library's own job and
// destination calls look the queue up on connections of their own, with
// minutes-long waits and no limit of the job's). On that connection:
//   - no wait lasts longer than a second without asking the job's time
//     (the connection's time-out callback), so a scheduler that goes quiet,
//     on any socket of the connection, ends the call once the time is up;
//   - a watch shuts the connection's socket down when the time is up, which
//     ends a call that a scheduler holds with a byte now and then. The
//     library opens a new socket when an answer said "Connection: close":
//     that reconnect is made here, before the next call, so that the watch
//     follows the socket in use (and the time-out callback follows it too);
//   - the time is checked before each call.
// Either way the call fails with a text that says the scheduler did not
// answer, and the connection is not used again.

#include "host-agent/print-queue/cups_spooler.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/fd/unique_fd.h"

#include "platform/dynlib/dynlib.h"

namespace vesk::print_queue {
namespace {

// The client library is loaded on the first open, so that an agent that
// never prints to a queue never maps it (nor the libraries it brings).
// Its headers give the functions' types; the calls go through this table.
#define VESK_CUPS_FUNCTIONS(X)                                                                                 \
  X(cupsLastError)                                                                                             \
  X(cupsLastErrorString)                                                                                       \
  X(httpAssembleURIf) X(ippPort) X(ippNewRequest) X(ippAddString) X(cupsUser) X(cupsDoRequest) X(ippDelete)    \
      X(ippFindAttribute) X(ippGetBoolean) X(ippGetInteger) X(cupsStartDocument) X(cupsWriteRequestData)     \
          X(cupsFinishDocument) X(cupsCancelJob2) X(httpClose) X(cupsServer) X(httpConnect2) X(cupsEncryption) \
              X(httpSetTimeout) X(httpGetFd) X(httpGetField) X(httpClearFields) X(httpReconnect2)

struct CupsApi {
#define VESK_CUPS_MEMBER(name) decltype(&::name) name = nullptr;
  VESK_CUPS_FUNCTIONS(VESK_CUPS_MEMBER)
#undef VESK_CUPS_MEMBER
};

constexpr const char* kCupsLibrary = "libcups.so.2";

Result<CupsApi> load_cups() {
  auto library = platform::dynlib::Library::open(kCupsLibrary);
  if (!library.ok()) return std::move(library).error();
  CupsApi api;
#define VESK_CUPS_LOAD(name) VESK_TRY(library->bind(api.name, #name));
  VESK_CUPS_FUNCTIONS(VESK_CUPS_LOAD)
#undef VESK_CUPS_LOAD
  return api;
}

// Loaded once for the process, on the first call; a library that cannot be
// loaded stays a failure (it does not appear while the agent runs).
const Result<CupsApi>& cups_api() {
  static const Result<CupsApi> api = load_cups();
  return api;
}

// The table, for code that runs only after cups_api() succeeded (every
// queue was opened through it).
const CupsApi& cups() { return *cups_api(); }

#undef VESK_CUPS_FUNCTIONS

// "30 s", "0.3 s".
std::string seconds_text(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

// The longest the library waits on the scheduler before asking the job's
// time again.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::seconds(1);

// Keeps the job's socket shut down once the job's time is up: at `deadline`
// it marks the scheduler silent and shuts the watched socket down, and a
// socket it is told to follow after that is shut down at once. It holds a
// descriptor of its own on the socket, so it never reaches a descriptor
// number the library has closed and the system has handed out again. Its
// destruction (before the connection closes) ends the watch; one thread
// per job, asleep until then.
class SocketWatch {
 public:
  SocketWatch(platform::fd::UniqueFd socket, std::chrono::steady_clock::time_point deadline,
              std::atomic<bool>& silent)
      : socket_(std::move(socket)), silent_(silent), thread_([this, deadline] { watch_until(deadline); }) {}
  ~SocketWatch() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Watches `fd` from now on when it is another socket than the one watched
  // (the library reconnected). Called on the job's thread, between library
  // calls or from inside one, where the library does not close `fd`
  // meanwhile. False when a descriptor of its own cannot be had.
  bool follow(int fd) {
    struct stat now {};
    if (fd < 0 || ::fstat(fd, &now) != 0) return false;
    std::lock_guard lock(mutex_);
    struct stat watched {};
    if (socket_ && ::fstat(socket_.get(), &watched) == 0 && watched.st_dev == now.st_dev &&
        watched.st_ino == now.st_ino) {
      return true;
    }
    platform::fd::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) return false;
    socket_ = std::move(own);
    if (expired_) ::shutdown(socket_.get(), SHUT_RDWR);
    return true;
  }

 private:
  void watch_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (wake_.wait_until(lock, deadline, [this] { return ended_; })) return;
    expired_ = true;
    silent_ = true;
    ::shutdown(socket_.get(), SHUT_RDWR);
  }

  platform::fd::UniqueFd socket_;  // guarded by mutex_
  std::atomic<bool>& silent_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;    // guarded by mutex_
  bool expired_ = false;  // guarded by mutex_
  std::thread thread_;    // last: it starts once the members above exist
};

// The job's time limit and whether the scheduler failed to answer within
// it. It lives as long as the connection, at a fixed address libcups holds
// for the time-out callback.
struct SchedulerWatch {
  SchedulerWatch(std::string s, std::chrono::milliseconds l, std::chrono::steady_clock::time_point d)
      : server(std::move(s)), limit(l), deadline(d) {}
  const std::string server;
  const std::chrono::milliseconds limit;
  const std::chrono::steady_clock::time_point deadline;
  std::atomic<bool> silent{false};
  std::unique_ptr<SocketWatch> socket;  // set once the connection is made; ended before it closes

  // Whether the job's time is up (marking the scheduler silent when it is).
  bool expired() {
    if (!silent && std::chrono::steady_clock::now() >= deadline) silent = true;
    return silent;
  }
  std::chrono::milliseconds left() const {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  }
};

// libcups calls this on the job's thread whenever a wait on the connection
// has had no answer for kLongestWait (or the limit, when shorter): 1 waits
// on, 0 gives the wait up.
int wait_on(http_t* http, void* data) {
  auto& watch = *static_cast<SchedulerWatch*>(data);
  // The socket the library waits on may be one it opened inside this call.
  if (!watch.socket->follow(cups().httpGetFd(http))) return 0;
  return watch.expired() ? 0 : 1;
}

Error silent_error(const SchedulerWatch& watch, std::uint32_t code) {
  return spooler_error(code,
                       "the print scheduler at " + watch.server + " did not answer within " + seconds_text(watch.limit));
}

Error last_cups_error(const SchedulerWatch& watch) {
  const auto code = static_cast<std::uint32_t>(cups().cupsLastError());
  if (watch.silent) return silent_error(watch, code);
  return spooler_error(code, cups().cupsLastErrorString() ? cups().cupsLastErrorString() : "");
}

bool is_error(ipp_status_t status) { return status > IPP_STATUS_OK_EVENTS_COMPLETE; }

// Readies the connection for the next library call: none once the job's time
// is up; a new socket, when the last answer said "Connection: close", made
// here within the time left so that the watch follows it from its first
// byte.
Result<void> before_call(http_t* http, SchedulerWatch& watch) {
  if (watch.expired()) return silent_error(watch, 0);
  if (::strcasecmp(cups().httpGetField(http, HTTP_FIELD_CONNECTION), "close") == 0) {
    cups().httpClearFields(http);
    const int left_ms = static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(watch.left().count(), 1, std::numeric_limits<int>::max()));
    if (cups().httpReconnect2(http, left_ms, nullptr) != 0) {
      if (watch.expired()) return silent_error(watch, 0);
      const int err = errno;
      return spooler_error(static_cast<std::uint32_t>(err), "cannot connect to the print scheduler at " +
                                                                watch.server + ": " + std::strerror(err));
    }
  }
  if (!watch.socket->follow(cups().httpGetFd(http))) {
    const int err = errno;
    return spooler_error(static_cast<std::uint32_t>(err),
                         "cannot watch the connection to the print scheduler at " + watch.server + ": " +
                             std::strerror(err));
  }
  return ok();
}

std::string printer_uri(const std::string& queue) {
  char uri[HTTP_MAX_URI];
  cups().httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", cups().ippPort(),
                          "/printers/%s", queue.c_str());
  return uri;
}

// Asks the scheduler for the queue; a queue it does not know fails with its
// own text ("The printer or class does not exist."). The answer is whether
// the queue accepts jobs, empty when the scheduler does not say.
Result<std::optional<bool>> accepting_jobs(http_t* http, const std::string& queue, SchedulerWatch& watch) {
  VESK_TRY(before_call(http, watch));
  ipp_t* request = cups().ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(queue).c_str());
  cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cups().cupsUser());
  cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                      "printer-is-accepting-jobs");
  ipp_t* response = cups().cupsDoRequest(http, request, "/");  // takes the request
  if (response == nullptr || is_error(cups().cupsLastError())) {
    cups().ippDelete(response);
    return last_cups_error(watch);
  }
  std::optional<bool> accepting;
  if (ipp_attribute_t* attr = cups().ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)) {
    accepting = cups().ippGetBoolean(attr, 0) != 0;
  }
  cups().ippDelete(response);
  return accepting;
}

// Creates the job on the job's connection; its id.
Result<int> create_job(http_t* http, const std::string& queue, const std::string& title, SchedulerWatch& watch) {
  VESK_TRY(before_call(http, watch));
  ipp_t* request = cups().ippNewRequest(IPP_OP_CREATE_JOB);
  cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(queue).c_str());
  cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cups().cupsUser());
  cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  const std::string resource = "/printers/" + queue;
  ipp_t* response = cups().cupsDoRequest(http, request, resource.c_str());  // takes the request
  if (response == nullptr || is_error(cups().cupsLastError())) {
    cups().ippDelete(response);
    return last_cups_error(watch);
  }
  int job_id = 0;
  if (ipp_attribute_t* attr = cups().ippFindAttribute(response, "job-id", IPP_TAG_INTEGER)) {
    job_id = cups().ippGetInteger(attr, 0);
  }
  cups().ippDelete(response);
  if (job_id <= 0) {
    return spooler_error(static_cast<std::uint32_t>(IPP_STATUS_ERROR_INTERNAL),
                         "the print scheduler at " + watch.server + " created no job");
  }
  return job_id;
}

class CupsQueue final : public SpoolerQueue {
 public:
  CupsQueue(http_t* http, std::string name, std::optional<bool> accepting, std::unique_ptr<SchedulerWatch> watch)
      : http_(http), name_(std::move(name)), accepting_(accepting), watch_(std::move(watch)) {}
  ~CupsQueue() override { close(); }
  CupsQueue(const CupsQueue&) = delete;
  CupsQueue& operator=(const CupsQueue&) = delete;

  std::optional<bool> work_offline() override {
    if (!accepting_) return std::nullopt;
    return !*accepting_;
  }

  Result<void> start_doc(std::string_view document_name, std::string_view) override {
    document_name_ = document_name;
    Result<int> job = create_job(http_, name_, document_name_, *watch_);
    if (!job.ok()) return std::move(job).error();
    job_id_ = *job;
    return ok();
  }

  Result<void> start_page() override { return ok(); }

  Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override {
    // The scheduler refuses a document without data; an empty job has
    // nothing to print and its job is withdrawn when the document ends.
    if (bytes.empty()) return std::uint64_t{0};
    VESK_TRY(before_call(http_, *watch_));
    if (cups().cupsStartDocument(http_, name_.c_str(), job_id_, document_name_.c_str(), CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
      return last_cups_error(*watch_);
    }
    if (watch_->expired()) return silent_error(*watch_, 0);
    if (cups().cupsWriteRequestData(http_, reinterpret_cast<const char*>(bytes.data()), bytes.size()) !=
        HTTP_STATUS_CONTINUE) {
      Error error = last_cups_error(*watch_);
      if (!watch_->expired()) (void)cups().cupsFinishDocument(http_, name_.c_str());
      return error;
    }
    if (watch_->expired()) return silent_error(*watch_, 0);
    // The scheduler judges the document only once it has all of it: a
    // refused document fails the write instead of passing as accepted.
    if (is_error(cups().cupsFinishDocument(http_, name_.c_str()))) return last_cups_error(*watch_);
    document_accepted_ = true;
    return static_cast<std::uint64_t>(bytes.size());
  }

  void end_page() override {}

  void end_doc() override {
    // The scheduler queues a document only once it has received all of it,
    // so a job without an accepted document has nothing to print; left
    // alone it would wait for a document until the scheduler gives up.
    // A scheduler that stopped answering is not asked again.
    if (job_id_ != 0 && !document_accepted_ && before_call(http_, *watch_).ok()) {
      (void)cups().cupsCancelJob2(http_, name_.c_str(), job_id_, 0);
    }
  }

  void close() override {
    if (http_ == nullptr) return;
    watch_->socket.reset();  // before the library closes the socket it watches
    cups().httpClose(http_);
    http_ = nullptr;
  }

 private:
  http_t* http_;
  std::string name_;
  std::optional<bool> accepting_;          // empty when the scheduler did not say
  std::unique_ptr<SchedulerWatch> watch_;  // outlives http_, which points at it
  std::string document_name_;
  int job_id_ = 0;
  bool document_accepted_ = false;
};

class CupsSpooler final : public PrintSpooler {
 public:
  explicit CupsSpooler(std::chrono::milliseconds request_limit) : request_limit_(request_limit) {}

  Result<std::unique_ptr<SpoolerQueue>> open(const std::string& queue) override {
    if (!cups_api().ok()) return cups_api().error();
    // The job's time starts here, with the connect.
    const auto deadline = std::chrono::steady_clock::now() + request_limit_;
    const char* server = cups().cupsServer();
    auto watch = std::make_unique<SchedulerWatch>(server ? server : "", request_limit_, deadline);
    const int connect_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
        std::max<std::chrono::milliseconds::rep>(request_limit_.count(), 1), std::numeric_limits<int>::max()));
    http_t* http = cups().httpConnect2(server, cups().ippPort(), nullptr, AF_UNSPEC, cups().cupsEncryption(), 1,
                                       connect_ms, nullptr);
    if (http == nullptr) {
      return spooler_error(static_cast<std::uint32_t>(cups().cupsLastError()),
                           "cannot connect to the print scheduler at " + watch->server + ": " +
                               (cups().cupsLastErrorString() ? cups().cupsLastErrorString() : "no reason given"));
    }
    platform::fd::UniqueFd watched(::fcntl(cups().httpGetFd(http), F_DUPFD_CLOEXEC, 0));
    if (!watched) {
      const int err = errno;
      cups().httpClose(http);
      return spooler_error(static_cast<std::uint32_t>(err),
                           "cannot watch the connection to the print scheduler at " + watch->server + ": " +
                               std::strerror(err));
    }
    watch->socket = std::make_unique<SocketWatch>(std::move(watched), deadline, watch->silent);
    const auto longest_wait = std::min(std::max(request_limit_, std::chrono::milliseconds(1)), kLongestWait);
    cups().httpSetTimeout(http, static_cast<double>(longest_wait.count()) / 1000.0, wait_on, watch.get());
    Result<std::optional<bool>> accepting = accepting_jobs(http, queue, *watch);
    if (!accepting.ok()) {
      watch->socket.reset();
      cups().httpClose(http);
      return std::move(accepting).error();
    }
    return std::unique_ptr<SpoolerQueue>(std::make_unique<CupsQueue>(http, queue, *accepting, std::move(watch)));
  }

 private:
  std::chrono::milliseconds request_limit_;
};

}  // namespace

PrintSpooler& cups_spooler() {
  static CupsSpooler spooler(kSchedulerRequestLimit);
  return spooler;
}

std::unique_ptr<PrintSpooler> make_cups_spooler(std::chrono::milliseconds request_limit) {
  return std::make_unique<CupsSpooler>(request_limit);
}

}  // namespace vesk::print_queue
