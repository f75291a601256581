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
// job: the whole job, from the connect to the close, has one time limit.
// libcups bounds each wait on its own (and so does the connection here, by
// the same limit), but a scheduler that sends a byte now and then never lets
// one wait run out; so a watch ends the connection when the job's time is
// up (it shuts the socket down, and the call blocked on it returns at once).
// Either way the call fails with a text that says the scheduler did not
// answer, and the connection is not used again. Every request therefore goes
// over that one connection; the client library's destination lookup is not
// used, as it falls back to connections of its own with their own,
// minutes-long waits (and then reads as a missing printer).

#include "host-agent/print-queue/cups_spooler.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <sys/socket.h>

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
      X(ippFindAttribute) X(ippGetBoolean) X(cupsCreateJob) X(cupsStartDocument) X(cupsWriteRequestData)       \
          X(cupsFinishDocument) X(cupsCancelJob2) X(httpClose) X(cupsServer) X(httpConnect2) X(cupsEncryption) \
              X(httpSetTimeout) X(httpGetFd)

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

// Whether the scheduler failed to answer in time: set by the connection's
// time-out callback (a wait ran out) or by the job's deadline. It lives as
// long as the connection, at a fixed address libcups holds.
struct SchedulerWatch {
  SchedulerWatch(std::string s, std::chrono::milliseconds l) : server(std::move(s)), limit(l) {}
  const std::string server;
  const std::chrono::milliseconds limit;
  std::atomic<bool> silent{false};
};

// libcups calls this when a wait on the connection passed the limit; 0 gives
// up the wait.
int give_up(http_t*, void* data) {
  static_cast<SchedulerWatch*>(data)->silent = true;
  return 0;
}

// The job's deadline: at `at` it marks the scheduler silent and shuts the
// connection down. It holds a descriptor of its own on the socket, so it
// never reaches a descriptor number the library has closed and the system
// has handed out again. Its destruction (before the connection closes)
// ends the watch; one thread per job, asleep until then.
class JobDeadline {
 public:
  JobDeadline(platform::fd::UniqueFd socket, std::chrono::steady_clock::time_point at, SchedulerWatch& watch)
      : socket_(std::move(socket)), thread_([this, at, &watch] { watch_until(at, watch); }) {}
  ~JobDeadline() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  JobDeadline(const JobDeadline&) = delete;
  JobDeadline& operator=(const JobDeadline&) = delete;

 private:
  void watch_until(std::chrono::steady_clock::time_point at, SchedulerWatch& watch) {
    std::unique_lock lock(mutex_);
    if (wake_.wait_until(lock, at, [this] { return ended_; })) return;
    watch.silent = true;
    ::shutdown(socket_.get(), SHUT_RDWR);
  }

  platform::fd::UniqueFd socket_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;  // guarded by mutex_
  std::thread thread_;  // last: it starts once the members above exist
};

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

// Asks the scheduler for the queue; a queue it does not know fails with its
// own text ("The printer or class does not exist."). The answer is whether
// the queue accepts jobs, empty when the scheduler does not say.
Result<std::optional<bool>> accepting_jobs(http_t* http, const std::string& queue, const SchedulerWatch& watch) {
  char uri[HTTP_MAX_URI];
  cups().httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", cups().ippPort(),
                          "/printers/%s", queue.c_str());
  ipp_t* request = cups().ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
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

class CupsQueue final : public SpoolerQueue {
 public:
  CupsQueue(http_t* http, std::string name, std::optional<bool> accepting, std::unique_ptr<SchedulerWatch> watch,
            std::unique_ptr<JobDeadline> deadline)
      : http_(http),
        name_(std::move(name)),
        accepting_(accepting),
        watch_(std::move(watch)),
        deadline_(std::move(deadline)) {}
  ~CupsQueue() override { close(); }
  CupsQueue(const CupsQueue&) = delete;
  CupsQueue& operator=(const CupsQueue&) = delete;

  std::optional<bool> work_offline() override {
    if (!accepting_) return std::nullopt;
    return !*accepting_;
  }

  Result<void> start_doc(std::string_view document_name, std::string_view) override {
    // Once the job's time is up the connection is not asked again.
    if (watch_->silent) return silent_error(*watch_, 0);
    document_name_ = document_name;
    job_id_ = cups().cupsCreateJob(http_, name_.c_str(), document_name_.c_str(), 0, nullptr);
    if (job_id_ <= 0) {
      job_id_ = 0;
      return last_cups_error(*watch_);
    }
    return ok();
  }

  Result<void> start_page() override { return ok(); }

  Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override {
    // The scheduler refuses a document without data; an empty job has
    // nothing to print and its job is withdrawn when the document ends.
    if (bytes.empty()) return std::uint64_t{0};
    if (watch_->silent) return silent_error(*watch_, 0);
    if (cups().cupsStartDocument(http_, name_.c_str(), job_id_, document_name_.c_str(), CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
      return last_cups_error(*watch_);
    }
    if (cups().cupsWriteRequestData(http_, reinterpret_cast<const char*>(bytes.data()), bytes.size()) !=
        HTTP_STATUS_CONTINUE) {
      Error error = last_cups_error(*watch_);
      if (!watch_->silent) (void)cups().cupsFinishDocument(http_, name_.c_str());
      return error;
    }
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
    if (job_id_ != 0 && !document_accepted_ && !watch_->silent) {
      (void)cups().cupsCancelJob2(http_, name_.c_str(), job_id_, 0);
    }
  }

  void close() override {
    deadline_.reset();  // before the library closes the socket it watches
    if (http_ != nullptr) cups().httpClose(http_);
    http_ = nullptr;
  }

 private:
  http_t* http_;
  std::string name_;
  std::optional<bool> accepting_;          // empty when the scheduler did not say
  std::unique_ptr<SchedulerWatch> watch_;  // outlives http_, which points at it
  std::unique_ptr<JobDeadline> deadline_;  // ended before watch_ goes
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
    auto watch = std::make_unique<SchedulerWatch>(server ? server : "", request_limit_);
    const int connect_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
        std::max<std::chrono::milliseconds::rep>(request_limit_.count(), 1), std::numeric_limits<int>::max()));
    http_t* http = cups().httpConnect2(server, cups().ippPort(), nullptr, AF_UNSPEC, cups().cupsEncryption(), 1,
                                       connect_ms, nullptr);
    if (http == nullptr) {
      return spooler_error(static_cast<std::uint32_t>(cups().cupsLastError()),
                           "cannot connect to the print scheduler at " + watch->server + ": " +
                               (cups().cupsLastErrorString() ? cups().cupsLastErrorString() : "no reason given"));
    }
    cups().httpSetTimeout(http, static_cast<double>(request_limit_.count()) / 1000.0, give_up, watch.get());
    platform::fd::UniqueFd watched(::fcntl(cups().httpGetFd(http), F_DUPFD_CLOEXEC, 0));
    if (!watched) {
      const int err = errno;
      cups().httpClose(http);
      return spooler_error(static_cast<std::uint32_t>(err),
                           "cannot watch the connection to the print scheduler at " + watch->server + ": " +
                               std::strerror(err));
    }
    auto job_deadline = std::make_unique<JobDeadline>(std::move(watched), deadline, *watch);
    Result<std::optional<bool>> accepting = accepting_jobs(http, queue, *watch);
    if (!accepting.ok()) {
      job_deadline.reset();
      cups().httpClose(http);
      return std::move(accepting).error();
    }
    return std::unique_ptr<SpoolerQueue>(
        std::make_unique<CupsQueue>(http, queue, *accepting, std::move(watch), std::move(job_deadline)));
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
