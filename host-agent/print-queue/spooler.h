#pragma once
// The print spooler as the print-queue transport sees it: open a named
// queue, ask whether it is set to refuse work, and print one raw document
// of one page on it. The calls keep a spooler's document and page brackets
// so that the transport's sequence (what is ended and closed after which
// failure) stays the same whatever spooler sits behind them; cups_spooler.h
// is the one this agent runs on, and tests script a fake.
//
// A failed call returns an Error whose message is the spooler's own text for
// the failure, as system_error_text words it; the transport adds the rest.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace vesk::print_queue {

enum class SpoolerErrc {
  Call,  // a spooler call failed; the message is the system's text
};
constexpr std::string_view error_domain(SpoolerErrc) { return "print_queue"; }

// One open queue. All calls for it are made from the thread that opened it,
// in the order: work_offline, start_doc, start_page, write, end_page,
// end_doc, close; the caller calls close exactly once.
class SpoolerQueue {
 public:
  virtual ~SpoolerQueue() = default;

  // Whether the queue is set to refuse jobs (to work offline). Empty when
  // its settings cannot be read, in which case no check is made.
  virtual std::optional<bool> work_offline() = 0;

  // Starts the document (the job).
  virtual Result<void> start_doc(std::string_view document_name, std::string_view data_type) = 0;
  virtual Result<void> start_page() = 0;
  // Hands the whole job over in one call; the count the spooler accepted.
  virtual Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) = 0;
  // The caller ignores how these end, so they report nothing.
  virtual void end_page() = 0;
  virtual void end_doc() = 0;
  virtual void close() = 0;
};

class PrintSpooler {
 public:
  virtual ~PrintSpooler() = default;

  // Opens the queue named `queue` exactly as given.
  virtual Result<std::unique_ptr<SpoolerQueue>> open(const std::string& queue) = 0;
};

// The text of a system failure: its message without trailing line breaks or
// blanks, a blank and "(0x" + the code as eight upper-case hexadecimal
// digits + ")"; only the "0x" form, without parentheses, when there
// is no message.
std::string system_error_text(std::uint32_t code, std::string_view message);

// An Error of this component carrying system_error_text.
Error spooler_error(std::uint32_t code, std::string_view message);

}  // namespace vesk::print_queue
