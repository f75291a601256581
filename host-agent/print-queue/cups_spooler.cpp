// The spooler calls on CUPS:
//   open        connect to the scheduler, look the destination up by name
//   work_offline  the destination's "printer-is-accepting-jobs" is false
//               (a destination that rejects jobs; a stopped one still
//               queues them, like a paused queue)
//   start_doc   Create-Job
//   start_page  nothing: a raw document has no page brackets
//   write       Send-Document (raw format, the job's only document) with
//               the bytes, then the scheduler's answer to it
//   end_page    nothing
//   end_doc     a job left without an accepted document is cancelled
//   close       the connection and the destination
// Each queue holds its own connection; libcups keeps its last error per
// thread, and every call for a queue is made on the thread that opened it.

#include "host-agent/print-queue/cups_spooler.h"

#include <cups/cups.h>

#include <cstring>

namespace vesk::print_queue {
namespace {

constexpr int kConnectTimeoutMs = 30000;

Error last_cups_error() {
  return spooler_error(static_cast<std::uint32_t>(cupsLastError()), cupsLastErrorString() ? cupsLastErrorString() : "");
}

bool is_error(ipp_status_t status) { return status > IPP_STATUS_OK_EVENTS_COMPLETE; }

class CupsQueue final : public SpoolerQueue {
 public:
  CupsQueue(http_t* http, cups_dest_t* dest) : http_(http), dest_(dest) {}
  ~CupsQueue() override { close(); }
  CupsQueue(const CupsQueue&) = delete;
  CupsQueue& operator=(const CupsQueue&) = delete;

  std::optional<bool> work_offline() override {
    const char* accepting = cupsGetOption("printer-is-accepting-jobs", dest_->num_options, dest_->options);
    if (accepting == nullptr) return std::nullopt;
    return std::strcmp(accepting, "false") == 0;
  }

  Result<void> start_doc(std::string_view document_name, std::string_view) override {
    document_name_ = document_name;
    job_id_ = cupsCreateJob(http_, dest_->name, document_name_.c_str(), 0, nullptr);
    if (job_id_ <= 0) {
      job_id_ = 0;
      return last_cups_error();
    }
    return ok();
  }

  Result<void> start_page() override { return ok(); }

  Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override {
    // The scheduler refuses a document without data; an empty job has
    // nothing to print and its job is withdrawn when the document ends.
    if (bytes.empty()) return std::uint64_t{0};
    if (cupsStartDocument(http_, dest_->name, job_id_, document_name_.c_str(), CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
      return last_cups_error();
    }
    if (cupsWriteRequestData(http_, reinterpret_cast<const char*>(bytes.data()), bytes.size()) !=
        HTTP_STATUS_CONTINUE) {
      Error error = last_cups_error();
      (void)cupsFinishDocument(http_, dest_->name);
      return error;
    }
    // The scheduler judges the document only once it has all of it: a
    // refused document fails the write instead of passing as accepted.
    if (is_error(cupsFinishDocument(http_, dest_->name))) return last_cups_error();
    document_accepted_ = true;
    return static_cast<std::uint64_t>(bytes.size());
  }

  void end_page() override {}

  void end_doc() override {
    // The scheduler queues a document only once it has received all of it,
    // so a job without an accepted document has nothing to print; left
    // alone it would wait for a document until the scheduler gives up.
    if (job_id_ != 0 && !document_accepted_) (void)cupsCancelJob2(http_, dest_->name, job_id_, 0);
  }

  void close() override {
    if (http_ != nullptr) httpClose(http_);
    if (dest_ != nullptr) cupsFreeDests(1, dest_);
    http_ = nullptr;
    dest_ = nullptr;
  }

 private:
  http_t* http_;
  cups_dest_t* dest_;
  std::string document_name_;
  int job_id_ = 0;
  bool document_accepted_ = false;
};

class CupsSpooler final : public PrintSpooler {
 public:
  Result<std::unique_ptr<SpoolerQueue>> open(const std::string& queue) override {
    const char* server = cupsServer();
    http_t* http = httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectTimeoutMs, nullptr);
    if (http == nullptr) {
      return spooler_error(static_cast<std::uint32_t>(cupsLastError()),
                           "cannot connect to the print scheduler at " + std::string(server ? server : "") + ": " +
                               (cupsLastErrorString() ? cupsLastErrorString() : "no reason given"));
    }
    cups_dest_t* dest = cupsGetNamedDest(http, queue.c_str(), nullptr);
    if (dest == nullptr) {
      Error error = last_cups_error();
      httpClose(http);
      return error;
    }
    return std::unique_ptr<SpoolerQueue>(std::make_unique<CupsQueue>(http, dest));
  }
};

}  // namespace

PrintSpooler& cups_spooler() {
  static CupsSpooler spooler;
  return spooler;
}

}  // namespace vesk::print_queue
