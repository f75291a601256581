/*
 * Checks the print-queue write path against an in-memory spooler, so no real queue is needed. The
 * first tests call spooler_write_raw directly: a test sets failure fields on a FakeSpooler, runs
 * one job, then compares the byte count or error, and the recorded call list, with what it
 * expects. The fixture tests send through a transport on a blocking pool instead, to check which
 * thread does the work and how errors and exceptions come back. Failure fields must be set before
 * the job starts, because the fake reads them as the calls arrive.
 */
#include "host-agent/print-queue/print_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/runtime/blocking_pool.h"
#include "tests/support/byte_span.h"
#include "tests/support/run_async.h"

namespace vesk::print_queue {
namespace {

using printer_transport::error_kind;
using printer_transport::PrinterErrorKind;

using vesk::testing::bytes_of;

// A spooler that records every call, in order, and fails where a test says.
class FakeSpooler final : public PrintSpooler {
 public:
  // For the failure texts, being set is what makes the call fail, not what they hold: an empty
  // string still fails the call and stands for a system error with no message text.
  std::optional<std::string> open_failure;
  bool open_throws = false;
  // Three states: true is offline, false is online, and nullopt means the queue's settings could
  // not be read.
  std::optional<bool> work_offline = false;
  std::optional<std::string> start_doc_failure;
  std::optional<std::string> start_page_failure;
  std::optional<std::string> write_failure;
  // A number here makes write succeed with that count, so 3 for a five-byte job plays a partial
  // write rather than an error.
  std::optional<std::uint64_t> accepted;  // default: every byte

  // Each entry is added before the call's failure is looked at, so a failing call is listed too.
  std::vector<std::string> calls;
  // Replaced, not extended, by each write: it holds the bytes of the last write only, including
  // one that then failed.
  std::string received;
  std::thread::id thread;

  // When this throws or fails no Queue exists, so the expected calls of such a job stop at "open"
  // with no "close" after it.
  Result<std::unique_ptr<SpoolerQueue>> open(const std::string& queue) override {
    calls.push_back("open " + queue);
    thread = std::this_thread::get_id();
    if (open_throws) throw std::runtime_error("spooler crashed");
    if (open_failure) return spooler_error(0x80070709, *open_failure);
    return std::unique_ptr<SpoolerQueue>(std::make_unique<Queue>(*this));
  }

 private:
  class Queue final : public SpoolerQueue {
   public:
    // Holds a reference to the spooler, which therefore has to outlive every queue it opened.
    explicit Queue(FakeSpooler& s) : s_(s) {}
    std::optional<bool> work_offline() override {
      s_.calls.push_back("work_offline");
      return s_.work_offline;
    }
    Result<void> start_doc(std::string_view name, std::string_view type) override {
      s_.calls.push_back("start_doc " + std::string(name) + " " + std::string(type));
      if (s_.start_doc_failure) return spooler_error(5, *s_.start_doc_failure);
      return ok();
    }
    Result<void> start_page() override {
      s_.calls.push_back("start_page");
      if (s_.start_page_failure) return spooler_error(6, *s_.start_page_failure);
      return ok();
    }
    Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override {
      s_.calls.push_back("write " + std::to_string(bytes.size()));
      s_.received.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (s_.write_failure) return spooler_error(0x80070079, *s_.write_failure);
      return s_.accepted.value_or(bytes.size());
    }
    void end_page() override { s_.calls.push_back("end_page"); }
    void end_doc() override { s_.calls.push_back("end_doc"); }
    void close() override { s_.calls.push_back("close"); }

   private:
    FakeSpooler& s_;
  };
};

using Calls = std::vector<std::string>;
// The calls of a job that runs to the end. "write 5" ties it to five-byte jobs, which is why the
// tests that use it send "\x1B@hi\n" or "12345".
const Calls kWholeJob = {"open Q",     "work_offline", "start_doc Vesk Receipt RAW", "start_page", "write 5",
                         "end_page",   "end_doc",      "close"};

TEST(SpoolerWriteRaw, PrintsTheJobAsOneRawDocumentAndClosesTheQueueOnce) {
  FakeSpooler spooler;
  auto written = spooler_write_raw(spooler, "Q", bytes_of("\x1B@hi\n"));
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(*written, 5u);
  EXPECT_EQ(spooler.received, "\x1B@hi\n");
  EXPECT_EQ(spooler.calls, kWholeJob);
}

// Walks the failure points in call order. The call lists pin the clean-up: a refused document is
// closed without end_doc, a refused page gets end_doc but no end_page, and a failed or partial
// write gets all three closing calls. Unreadable settings are not a failure, so that job prints in
// full.
TEST(SpoolerWriteRaw, EachFailureEndsWhatWasStartedAndClosesTheQueueExactlyOnce) {
  struct Case {
    const char* name;
    std::function<void(FakeSpooler&)> setup;
    PrinterErrorKind kind;
    std::string message;  // empty: the job succeeds
    Calls calls;
  };
  // The expected texts also cover formatting: the page case has an empty system message and shows
  // the bare code 0x00000006, while the write case ends in "\r\n", which must not appear before
  // the bracketed code.
  const Case cases[] = {
      {"missing queue", [](FakeSpooler& s) { s.open_failure = "The printer name is invalid."; },
       PrinterErrorKind::QueueMissing,
       "Windows print queue 'Q' not found or not accessible: The printer name is invalid. (0x80070709)",
       {"open Q"}},
      {"work offline", [](FakeSpooler& s) { s.work_offline = true; }, PrinterErrorKind::PrinterOffline,
       "Windows print queue 'Q' is marked WorkOffline", {"open Q", "work_offline", "close"}},
      {"settings unreadable: no check", [](FakeSpooler& s) { s.work_offline = std::nullopt; }, {}, "", kWholeJob},
      {"document refused", [](FakeSpooler& s) { s.start_doc_failure = "Access is denied."; },
       PrinterErrorKind::PrinterOffline,
       "StartDocPrinterW failed for Windows print queue 'Q': Access is denied. (0x00000005)",
       {"open Q", "work_offline", "start_doc Vesk Receipt RAW", "close"}},
      {"page refused", [](FakeSpooler& s) { s.start_page_failure = ""; }, PrinterErrorKind::PrinterOffline,
       "StartPagePrinter failed for Windows print queue 'Q': 0x00000006",
       {"open Q", "work_offline", "start_doc Vesk Receipt RAW", "start_page", "end_doc", "close"}},
      {"write failed", [](FakeSpooler& s) { s.write_failure = "The network name is no longer available.\r\n"; },
       PrinterErrorKind::PrinterOffline,
       "WritePrinter failed for Windows print queue 'Q': The network name is no longer available. (0x80070079)",
       kWholeJob},
      {"partial write", [](FakeSpooler& s) { s.accepted = 3; }, PrinterErrorKind::PrinterOffline,
       "WritePrinter accepted partial payload on queue 'Q': 3/5 bytes", kWholeJob},
  };
  // A new spooler for each case keeps the failure settings and recorded calls of one case out of
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpooler spooler;
    c.setup(spooler);
    auto written = spooler_write_raw(spooler, "Q", bytes_of("12345"));
    if (c.message.empty()) {
      EXPECT_TRUE(written.ok());
    } else {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().message(), c.message);
      EXPECT_EQ(error_kind(written.error()), c.kind);
    }
    EXPECT_EQ(spooler.calls, c.calls);
  }
}

// 1 << 32 is 4294967296, one more than a 32-bit count can hold. The empty call list shows that the
// length is checked before the queue is opened, so there is nothing to close either.
TEST(SpoolerWriteRaw, AJobTooLongForTheSpoolersCountNeverReachesIt) {
  FakeSpooler spooler;
  const std::uint8_t byte = 0;
  // Only the length is looked at: the bytes behind it are never read.
  const std::span<const std::uint8_t> huge(&byte, std::size_t{1} << 32);
  auto written = spooler_write_raw(spooler, "POS891", huge);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "winspool payload too large for queue 'POS891': 4294967296 bytes");
  EXPECT_EQ(error_kind(written.error()), PrinterErrorKind::PrinterOffline);
  EXPECT_TRUE(spooler.calls.empty());
}

TEST(SpoolerWriteRaw, ANonAsciiQueueNameIsPassedAndShownUnchanged) {
  FakeSpooler spooler;
  spooler.work_offline = true;
  // The literal is split after \xBC because the "c" of "che" is a hexadecimal digit and would
  // otherwise be read as part of the escape.
  const std::string queue = "K\xC3\xBC" "che \xF0\x9F\x96\xA8";
  auto written = spooler_write_raw(spooler, queue, bytes_of("x"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "Windows print queue '" + queue + "' is marked WorkOffline");
  EXPECT_EQ(spooler.calls.front(), "open " + queue);
}

// The code is padded to eight digits, so 0x0406 becomes 0x00000406. White space at the end of a
// message is dropped, and a message of nothing but white space counts as empty, leaving the code
// without brackets.
TEST(SystemErrorText, ShowsTheMessageAndTheCodeInHexadecimal) {
  struct Case {
    std::uint32_t code;
    std::string message;
    std::string text;
  };
  const Case cases[] = {
      {0x80070709, "The printer name is invalid.", "The printer name is invalid. (0x80070709)"},
      {0x0406, "The printer or class does not exist. \r\n", "The printer or class does not exist. (0x00000406)"},
      {0xABCDEF01, "", "0xABCDEF01"},
      {0, " \n", "0x00000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_error_text(c.code, c.message), c.text) << c.message;
}

class PrintQueueTransport : public ::testing::Test {
 protected:
  // Builds a new transport for each call, while the spooler and the pool are shared, so a test can
  // send twice and see whether the first job left the pool usable.
  Result<printer_transport::SendOutcome> send_text(std::string_view text) {
    auto transport = make_print_queue_transport("Q", spooler, pool);
    return testing::run_async(printer_transport::send(*transport, bytes_of(text), "cmd-1"));
  }

  FakeSpooler spooler;
  runtime::BlockingPool pool{1};
};

TEST_F(PrintQueueTransport, ShowsTheQueueAndWritesOnTheBlockingPool) {
  // The "winspool:" prefix matters beyond logging: transport_names splits this text to find the
  // queue name for the print result.
  EXPECT_EQ(printer_transport::describe(*make_print_queue_transport("POS891", spooler, pool)), "winspool:POS891");
  auto sent = send_text("12345");
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent->bytes_written, 5u);
  EXPECT_FALSE(sent->artifact.has_value());
  EXPECT_EQ(spooler.received, "12345");
  EXPECT_NE(spooler.thread, std::this_thread::get_id());
}

TEST_F(PrintQueueTransport, ReturnsTheWritesErrorUnchanged) {
  spooler.open_failure = "gone";
  auto sent = send_text("12345");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(error_kind(sent.error()), PrinterErrorKind::QueueMissing);
  EXPECT_EQ(sent.error().message(), "Windows print queue 'Q' not found or not accessible: gone (0x80070709)");
}

// The pool has a single thread. If the exception thrown by open had ended it, the second send
// would have no thread left to run on.
TEST_F(PrintQueueTransport, AWriteTaskThatDiesIsAnOfflinePrinter) {
  spooler.open_throws = true;
  auto sent = send_text("12345");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(error_kind(sent.error()), PrinterErrorKind::PrinterOffline);
  EXPECT_EQ(sent.error().message(), "winspool worker join failed: spooler crashed");
  // The next job runs as usual.
  spooler.open_throws = false;
  EXPECT_TRUE(send_text("12345").ok());
}

}  // namespace
}  // namespace vesk::print_queue
