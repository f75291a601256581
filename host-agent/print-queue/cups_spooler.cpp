// The spooler calls on CUPS:
//   open        ask the scheduler for the named queue's attributes
//               (Get-Printer-Attributes)
//   work_offline  the queue's "printer-is-accepting-jobs" is false
//               (a destination that rejects jobs; a stopped one still
//               queues them, like a paused queue)
//   start_doc   Create-Job
//   start_page  nothing: a raw document has no page brackets
//   write       Send-Document (raw format, the job's only document) with
//               the bytes, and the scheduler's answer to it
//   end_page    nothing
//   end_doc     a job left without an accepted document is cancelled,
//               within a short clean-up limit of its own
//   close       the connection
//
// A scheduler that takes the connection and never answers, or answers a
// byte now and then, must not hold the job: the whole job, from the open to
// the close, has one time limit. The client library only builds the IPP
// requests, in memory; the answers are read by ipp_answer.h, which bounds
// how deeply the scheduler may nest them. Every exchange goes through the
// job's own channel (scheduler_channel.h), whose transfers end at the job's
// limit whatever connections they open on the way. Once the time is spent
// the call under way fails with a text that says the scheduler did not
// answer, and nothing more is sent.

#include "host-agent/print-queue/cups_spooler.h"

#include <cups/cups.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client-core/http/url.h"
#include "host-agent/print-queue/ipp_answer.h"
#include "host-agent/print-queue/scheduler_channel.h"
#include "platform/dynlib/dynlib.h"

namespace vesk::print_queue {
namespace {

// The client library is loaded on the first open, so that an agent that
// never prints to a queue never maps it (nor the libraries it brings).
// Its headers give the functions' types; the calls go through this table.
#define VESK_CUPS_FUNCTIONS(X)                                                                             \
  X(httpAssembleURIf) X(ippPort) X(ippNewRequest) X(ippAddString) X(ippAddInteger) X(ippAddBoolean) X(ippWriteIO) \
      X(ippDelete) X(ippErrorString) X(cupsUser) X(cupsServer) X(cupsEncryption)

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

struct IppDelete {
  void operator()(ipp_t* message) const { cups().ippDelete(message); }
};
using IppMessage = std::unique_ptr<ipp_t, IppDelete>;

// The library's message writer works through a callback; this one points
// it at memory.
ssize_t append_to(void* into, ipp_uchar_t* bytes, size_t count) {
  static_cast<std::string*>(into)->append(reinterpret_cast<const char*>(bytes), count);
  return static_cast<ssize_t>(count);
}

bool is_error(std::uint16_t status) { return status > IPP_STATUS_OK_EVENTS_COMPLETE; }

// Sends `request` (and the document after it) to `resource` and reads the
// scheduler's answer with our own reader (ipp_answer.h), never the
// library's. An answer whose status is an error fails with that status and
// the scheduler's message for it (the status's name when it gives none).
// `cap`, when given, bounds this exchange below what is left of the job.
Result<IppAnswer> ask(SchedulerChannel& channel, std::string_view resource, IppMessage request,
                      std::span<const std::uint8_t> document = {},
                      std::optional<std::chrono::milliseconds> cap = std::nullopt) {
  std::string message;
  if (cups().ippWriteIO(&message, append_to, 1, nullptr, request.get()) != IPP_STATE_DATA) {
    return spooler_error(static_cast<std::uint32_t>(IPP_STATUS_ERROR_INTERNAL),
                         "cannot write a request to the print scheduler at " + channel.server());
  }
  Result<std::string> answer = channel.exchange(resource, message, document, cap);
  if (!answer.ok()) return std::move(answer).error();
  Result<IppAnswer> read = read_ipp_answer(*answer);
  if (!read.ok()) {
    const std::string what = read.error().is(IppAnswerErrc::TooDeep)
                                 ? "an answer with " + read.error().message()
                                 : std::string("an answer that is not an IPP message");
    return spooler_error(static_cast<std::uint32_t>(IPP_STATUS_ERROR_INTERNAL),
                         "the print scheduler at " + channel.server() + " sent " + what);
  }
  if (is_error(read->status)) {
    const auto status = static_cast<ipp_status_t>(read->status);
    const char* fallback = cups().ippErrorString(status);
    const std::string text = read->status_message ? *read->status_message : (fallback != nullptr ? fallback : "");
    return spooler_error(static_cast<std::uint32_t>(status), text);
  }
  return std::move(read).value();
}

std::string printer_uri(const std::string& queue) {
  char uri[HTTP_MAX_URI];
  cups().httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", cups().ippPort(),
                          "/printers/%s", queue.c_str());
  return uri;
}

// A request about `queue`, from the job's user.
IppMessage queue_request(ipp_op_t operation, const std::string& queue) {
  IppMessage request(cups().ippNewRequest(operation));
  cups().ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                      printer_uri(queue).c_str());
  cups().ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                      cups().cupsUser());
  return request;
}

std::string queue_resource(const std::string& queue) { return "/printers/" + http::encode_path_segment(queue); }

// Asks the scheduler for the queue; a queue it does not know fails with its
// own text ("The printer or class does not exist."). The answer is whether
// the queue accepts jobs, empty when the scheduler does not say.
Result<std::optional<bool>> accepting_jobs(SchedulerChannel& channel, const std::string& queue) {
  IppMessage request = queue_request(IPP_OP_GET_PRINTER_ATTRIBUTES, queue);
  cups().ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                      "printer-is-accepting-jobs");
  VESK_ASSIGN_OR_RETURN(IppAnswer answer, ask(channel, "/", std::move(request)));
  return answer.accepting_jobs;
}

// Creates the job; its id.
Result<int> create_job(SchedulerChannel& channel, const std::string& queue, const std::string& title) {
  IppMessage request = queue_request(IPP_OP_CREATE_JOB, queue);
  cups().ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  VESK_ASSIGN_OR_RETURN(IppAnswer answer, ask(channel, queue_resource(queue), std::move(request)));
  const int job_id = answer.job_id.value_or(0);
  if (job_id <= 0) {
    return spooler_error(static_cast<std::uint32_t>(IPP_STATUS_ERROR_INTERNAL),
                         "the print scheduler at " + channel.server() + " created no job");
  }
  return job_id;
}

// Sends the job's one document, raw; the scheduler answers once it has all
// of it, so a refused document fails here instead of passing as accepted.
Result<void> send_document(SchedulerChannel& channel, const std::string& queue, int job_id,
                           const std::string& document_name, std::span<const std::uint8_t> bytes) {
  IppMessage request = queue_request(IPP_OP_SEND_DOCUMENT, queue);
  cups().ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  cups().ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr,
                      document_name.c_str());
  cups().ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                      CUPS_FORMAT_RAW);
  cups().ippAddBoolean(request.get(), IPP_TAG_OPERATION, "last-document", 1);
  VESK_TRY(ask(channel, queue_resource(queue), std::move(request), bytes));
  return ok();
}

// A clean-up after a failure: the failure is already known, so it is given
// kSchedulerCleanupLimit, not the rest of the job, before it is reported.
void cancel_job(SchedulerChannel& channel, const std::string& queue, int job_id) {
  IppMessage request = queue_request(IPP_OP_CANCEL_JOB, queue);
  cups().ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  (void)ask(channel, "/jobs/", std::move(request), {}, kSchedulerCleanupLimit);
}

class CupsQueue final : public SpoolerQueue {
 public:
  CupsQueue(std::unique_ptr<SchedulerChannel> channel, std::string name, std::optional<bool> accepting)
      : channel_(std::move(channel)), name_(std::move(name)), accepting_(accepting) {}
  ~CupsQueue() override { close(); }
  CupsQueue(const CupsQueue&) = delete;
  CupsQueue& operator=(const CupsQueue&) = delete;

  std::optional<bool> work_offline() override {
    if (!accepting_) return std::nullopt;
    return !*accepting_;
  }

  Result<void> start_doc(std::string_view document_name, std::string_view) override {
    document_name_ = document_name;
    VESK_ASSIGN_OR_RETURN(job_id_, create_job(*channel_, name_, document_name_));
    return ok();
  }

  Result<void> start_page() override { return ok(); }

  Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override {
    // The scheduler refuses a document without data; an empty job has
    // nothing to print and its job is withdrawn when the document ends.
    if (bytes.empty()) return std::uint64_t{0};
    VESK_TRY(send_document(*channel_, name_, job_id_, document_name_, bytes));
    document_accepted_ = true;
    return static_cast<std::uint64_t>(bytes.size());
  }

  void end_page() override {}

  void end_doc() override {
    // The scheduler queues a document only once it has received all of it,
    // so a job without an accepted document has nothing to print; left
    // alone it would wait for a document until the scheduler gives up.
    // A scheduler that stopped answering is not asked again.
    if (job_id_ != 0 && !document_accepted_ && channel_ && !channel_->expired()) {
      cancel_job(*channel_, name_, job_id_);
    }
  }

  void close() override { channel_.reset(); }

 private:
  std::unique_ptr<SchedulerChannel> channel_;  // empty once closed
  std::string name_;
  std::optional<bool> accepting_;  // empty when the scheduler did not say
  std::string document_name_;
  int job_id_ = 0;
  bool document_accepted_ = false;
};

class CupsSpooler final : public PrintSpooler {
 public:
  explicit CupsSpooler(std::chrono::milliseconds request_limit) : request_limit_(request_limit) {}

  Result<std::unique_ptr<SpoolerQueue>> open(const std::string& queue) override {
    if (!cups_api().ok()) return cups_api().error();
    // The library's settings name the scheduler (CUPS_SERVER, client.conf,
    // else the local scheduler's socket) and whether it wants TLS.
    // Its answers are read by a blocking transfer on a pool thread, not at
    // the answer pace: no peer that paces against the agent can answer
    // there. Unset, the name is the scheduler's socket in a folder only root
    // writes, or, with no socket, localhost on the IPP port (631, which only
    // root may listen on); set, it comes from the service's environment, the
    // root-owned /etc/cups/client.conf or the agent's own home: the
    // machine's administrator's choice, never the gateway's (a job names a
    // queue, not a scheduler) nor another local user's. The job's time limit
    // bounds what a slow scheduler costs.
    const char* server = cups().cupsServer();
    SchedulerAddress address{server != nullptr ? server : "", cups().ippPort(),
                             cups().cupsEncryption() == HTTP_ENCRYPTION_ALWAYS ||
                                 cups().cupsEncryption() == HTTP_ENCRYPTION_REQUIRED};
    // The job's time starts here.
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<SchedulerChannel> channel,
                          SchedulerChannel::open(std::move(address), cups().cupsUser(), request_limit_));
    VESK_ASSIGN_OR_RETURN(std::optional<bool> accepting, accepting_jobs(*channel, queue));
    return std::unique_ptr<SpoolerQueue>(std::make_unique<CupsQueue>(std::move(channel), queue, accepting));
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
