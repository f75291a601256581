#include "host-agent/print-queue/print_queue.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include "base/runtime/blocking.h"

namespace vesk::print_queue {
namespace {

using printer_transport::PrinterErrorKind;
using printer_transport::SendOutcome;

constexpr std::string_view kDocumentName = "Vesk Receipt";
constexpr std::string_view kDataType = "RAW";
// The spooler's write takes an unsigned 32-bit count.
constexpr std::uint64_t kMaxJobBytes = 0xFFFFFFFFull;

std::string quoted(const std::string& queue) { return "'" + queue + "'"; }

Error step_failed(std::string_view step, const std::string& queue, const Error& system) {
  return Error(PrinterErrorKind::PrinterOffline,
               std::string(step) + " failed for Windows print queue " + quoted(queue) + ": " + system.message());
}

// Closes the queue when the job's function returns, whichever way: after the
// document has been ended on the paths that started one, and exactly once.
class CloseOnExit {
 public:
  explicit CloseOnExit(SpoolerQueue& queue) : queue_(queue) {}
  ~CloseOnExit() { queue_.close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  SpoolerQueue& queue_;
};

class PrintQueueTransport final : public printer_transport::PrinterTransport {
 public:
  PrintQueueTransport(std::string queue, PrintSpooler& spooler, runtime::BlockingPool& blocking)
      : queue_(std::move(queue)), spooler_(spooler), blocking_(blocking) {}

  std::string describe() const override { return "winspool:" + queue_; }

  boost::asio::awaitable<Result<SendOutcome>> send(std::span<const std::uint8_t> bytes,
                                                   std::string_view) override {
    // The task owns its copies: the caller's buffer is not borrowed across
    // threads.
    auto write = [&spooler = spooler_, queue = queue_, job = std::vector<std::uint8_t>(bytes.begin(), bytes.end())] {
      return spooler_write_raw(spooler, queue, job);
    };
    auto writing = runtime::run_blocking_caught(blocking_, std::move(write));
    runtime::Caught<Result<std::uint64_t>> written = co_await std::move(writing);
    if (!written.ok()) {
      co_return Error(PrinterErrorKind::PrinterOffline, "winspool worker join failed: " + written.failure);
    }
    if (!written->ok()) co_return std::move(*written).error();
    co_return SendOutcome{std::nullopt, written->value()};
  }

 private:
  std::string queue_;
  PrintSpooler& spooler_;
  runtime::BlockingPool& blocking_;
};

}  // namespace

Result<std::uint64_t> spooler_write_raw(PrintSpooler& spooler, const std::string& queue,
                                        std::span<const std::uint8_t> bytes) {
  const std::uint64_t length = bytes.size();
  if (length > kMaxJobBytes) {
    return Error(PrinterErrorKind::PrinterOffline, "winspool payload too large for queue " + quoted(queue) + ": " +
                                                       std::to_string(length) + " bytes");
  }

  // Every failure to open is a missing queue, whatever the reason (no such
  // queue, access refused, no spooler to ask).
  Result<std::unique_ptr<SpoolerQueue>> opened = spooler.open(queue);
  if (!opened.ok()) {
    return Error(PrinterErrorKind::QueueMissing,
                 "Windows print queue " + quoted(queue) + " not found or not accessible: " + opened.error().message());
  }
  SpoolerQueue& printer = **opened;
  const CloseOnExit closes(printer);

  // Only the work-offline setting stops a job; a paused queue or one in
  // error still takes the document.
  if (printer.work_offline().value_or(false)) {
    return Error(PrinterErrorKind::PrinterOffline, "Windows print queue " + quoted(queue) + " is marked WorkOffline");
  }

  if (Result<void> doc = printer.start_doc(kDocumentName, kDataType); !doc.ok()) {
    return step_failed("StartDocPrinterW", queue, doc.error());
  }
  if (Result<void> page = printer.start_page(); !page.ok()) {
    printer.end_doc();
    return step_failed("StartPagePrinter", queue, page.error());
  }

  Result<std::uint64_t> written = printer.write(bytes);
  printer.end_page();
  printer.end_doc();
  if (!written.ok()) return step_failed("WritePrinter", queue, written.error());
  // What reached the spooler stays there (the document is ended, not
  // deleted), but the job is not reported as printed.
  if (*written != length) {
    return Error(PrinterErrorKind::PrinterOffline, "WritePrinter accepted partial payload on queue " + quoted(queue) +
                                                       ": " + std::to_string(*written) + "/" +
                                                       std::to_string(length) + " bytes");
  }
  return length;
}

std::unique_ptr<printer_transport::PrinterTransport> make_print_queue_transport(std::string queue,
                                                                                PrintSpooler& spooler,
                                                                                runtime::BlockingPool& blocking) {
  return std::make_unique<PrintQueueTransport>(std::move(queue), spooler, blocking);
}

std::string system_error_text(std::uint32_t code, std::string_view message) {
  while (!message.empty() && (message.back() == ' ' || message.back() == '\t' || message.back() == '\r' ||
                              message.back() == '\n')) {
    message.remove_suffix(1);
  }
  char hex[11];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  if (message.empty()) return hex;
  return std::string(message) + " (" + hex + ")";
}

Error spooler_error(std::uint32_t code, std::string_view message) {
  return Error(SpoolerErrc::Call, system_error_text(code, message));
}

}  // namespace vesk::print_queue
