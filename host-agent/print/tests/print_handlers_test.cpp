/*
 * Drives the ESC/POS and ZPL print handlers from a JSON payload through to the result they
 * complete with. A command is parsed by print_command, run to its end by run, and the JSON result
 * is picked apart by completed and text_at. The far end is a fake TCP printer, a folder of
 * artifacts, a misconfigured transport or a transport that records its jobs. Payloads that cannot
 * be rendered must end as Invalid with nothing sent, while transport failures still complete, with
 * a rejected result. The fixture's fake clock makes the evidence time exact, and captured logs
 * show what a job writes about itself.
 */
#include "host-agent/print/print_handlers.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/digest/digest.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "client-core/command/logged_id.h"
#include "host-agent/printer-transport/printer_state.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/fake-printer/fake_tcp_printer.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::print {
namespace {

using namespace std::chrono_literals;
using handlers::Completed;
using handlers::HandlerOutput;
using handlers::Invalid;
using printer_transport::PrinterErrorKind;
using printer_transport::PrinterTransport;
using printer_transport::SendOutcome;

// 2025-03-03T10:00:00.5Z
const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1740996000)) + 500ms;

// Records every job; answers with `answer` (or, when it holds none, accepts
// every byte).
class RecordingTransport final : public PrinterTransport {
 public:
  // The text form is what the result's transport and port are read from, so a test can pose as
  // "file:/dev/usb/lp0" without any device. The default "test:" has no known prefix and is
  // reported as "unknown".
  explicit RecordingTransport(std::string text_form = "test:", std::optional<Result<SendOutcome>> answer = {})
      : text_form_(std::move(text_form)), answer_(std::move(answer)) {}
  std::string describe() const override { return text_form_; }
  boost::asio::awaitable<Result<SendOutcome>> send(std::span<const std::uint8_t> bytes,
                                                   std::string_view command_id) override {
    // Both views are copied into strings here, because the handler's buffers need not outlive the
    // job while the tests read the record afterwards.
    jobs->push_back({std::string(bytes.begin(), bytes.end()), std::string(command_id)});
    if (answer_) co_return *answer_;
    // No artifact record and the full byte count: the transport claims to have taken everything,
    // with no proof of a print.
    co_return SendOutcome{std::nullopt, bytes.size()};
  }

  struct Job {
    std::string bytes;
    std::string command_id;
  };
  // Shared, because the transport itself is moved into the handler. A test copies this pointer
  // before the move and can still read the jobs afterwards.
  std::shared_ptr<std::vector<Job>> jobs = std::make_shared<std::vector<Job>>();

 private:
  std::string text_form_;
  std::optional<Result<SendOutcome>> answer_;
};

// The payload must be valid JSON even in tests of refused payloads; it is the handler that has to
// refuse its shape. Text that does not parse fails the test here and leaves the payload at its
// default.
command::DeviceCommand print_command(std::string_view payload, std::string id = "cmd-1") {
  command::DeviceCommand c;
  c.id = std::move(id);
  auto v = json::parse(payload);
  EXPECT_TRUE(v.ok()) << payload;
  if (v.ok()) c.payload = std::move(*v);
  return c;
}

// Six actions that render to 16 ESC/POS bytes: initialize 2, align 3, size 3, "Hi" with its line
// feed 3, newline 1 and cut 4.
const char* const kReceipt =
    R"([{"action":"initialize"},{"action":"align","value":"center"},{"action":"size","size":2},)"
    R"({"action":"line","value":"Hi"},{"action":"newline"},{"action":"cut"}])";
// Eight actions, picked so that ZPL has something to change: the caret in the text must be
// blanked, and the raster is left out of the label but still counted as an action.
const char* const kLabel =
    R"([{"action":"initialize"},{"action":"align","value":"center"},{"action":"size","size":2},)"
    R"({"action":"line","value":"Total 5^€"},{"action":"newline"},{"action":"qr","value":"ABC"},)"
    R"({"action":"raster","widthBytes":1,"heightDots":1,"data":"QQ=="},{"action":"cut"}])";
// The field is 320 - 2 * 16 = 288 dots wide. The text starts at y 16 in a 56-dot font; 56 + 6 for
// the line and 28 + 6 for the newline put the QR code at y 112.
const std::string kLabelZpl =
    "^XA^CI28^PW320^LL200^LH0,0^FO16,16^FB288,1,0,C,0^A0N,56,56^FDTotal 5 €^FS^FO16,112^BQN,2,4^FDLA,ABC^FS^XZ";

// Blocks until the handler's coroutine has finished, so a caller may pass a temporary command. The
// empty second argument is a default dispatch, without a log share.
HandlerOutput run(handlers::CommandHandler& h, const command::DeviceCommand& c) {
  return testing::run_async(h.handle(c, {}));
}

// Uses EXPECT because the fatal ASSERT macros need a function that returns void. On another kind
// of output the test is marked failed and a default JSON value goes back, so a later lookup may
// fail too.
json::Value completed(const HandlerOutput& out) {
  EXPECT_TRUE(std::holds_alternative<Completed>(out)) << "output " << out.index();
  return std::holds_alternative<Completed>(out) ? std::get<Completed>(out).result : json::Value();
}

// Follows the keys one level at a time. Strings come back without quotes and other values as
// compact JSON, so the number 8 is compared as "8". A missing key gives "(absent)", which differs
// from a present null.
std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (auto key : path) {
    at = at->find(key);
    if (at == nullptr) return "(absent)";
  }
  return at->is_string() ? at->as_string() : json::write_compact(*at);
}

// The clock stands still unless a test advances it, so each evidence time can be compared as text.
// The pool's single thread does the file work of the artifact transports.
class PrintHandlers : public ::testing::Test {
 protected:
  FakeClock clock{kStart};
  runtime::BlockingPool pool{1};
  testing::TempDir tmp;
};

TEST_F(PrintHandlers, EscposSendsTheRenderedReceiptToATcpPrinter) {
  testing::FakeTcpPrinter printer;
  printer_transport::TcpTarget target;
  target.host = "127.0.0.1";
  target.port = printer.port();
  auto h = build_escpos_print_handler(printer_transport::make_tcp_transport(target, runtime::real_sleeper()), clock);

  const json::Value r = completed(run(*h, print_command(kReceipt)));
  // The bytes are received on the printer's side of a real socket, so the test waits for the job
  // before reading it. ASSERT stops the test when none arrives, as jobs()[0] would then not exist.
  ASSERT_TRUE(printer.wait_for_jobs(1, 5s));
  // In order: 1b40 initialize, 1b6101 centre, 1b2130 double size, 4869 "Hi", two line feeds (the
  // line's own and the newline action) and 1d564103 cut.
  EXPECT_EQ(hex_encode(printer.jobs()[0]), "1b401b61011b213048690a0a1d564103");
  // Delivery over TCP proves only that the bytes were accepted, not that paper came out, so the
  // job is not called confirmed.
  EXPECT_EQ(text_at(r, {"outcome"}), "uncertain");
  EXPECT_EQ(text_at(r, {"code"}), "print.spooler_accepted_unverified");
  EXPECT_EQ(text_at(r, {"retry"}), "safe");
  EXPECT_EQ(text_at(r, {"evidence", "verifiedAt"}), "2025-03-03T10:00:00.500+00:00");
  // The whole object is compared, so an extra or missing key fails too. The port is chosen at run
  // time and has to be spliced into the expected text.
  EXPECT_EQ(json::write_compact(*r.find("result")),
            R"({"actions":6,"bytesWritten":16,"portName":"127.0.0.1:)" + std::to_string(printer.port()) +
                R"(","transport":"tcp"})");
}

TEST_F(PrintHandlers, EscposInArtifactModeIsStillUncertain) {
  auto h = build_escpos_print_handler(printer_transport::make_artifact_transport(tmp / "prints", pool), clock);
  // The id becomes a file name: the slash and both dots are each replaced by an underscore, so
  // "a/b..c" is stored as "a_b__c.print" and cannot name another folder.
  const json::Value r = completed(run(*h, print_command(kReceipt, "a/b..c")));
  const auto file = tmp / "prints" / "a_b__c.print";
  const auto written = testing::TempDir::read(file);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->size(), 16u);
  EXPECT_EQ(text_at(r, {"outcome"}), "uncertain");
  // For ESC/POS the "artifact:" prefix has no transport name of its own and is reported as
  // "unknown"; the path and digest still travel in the result.
  EXPECT_EQ(text_at(r, {"result", "transport"}), "unknown");
  EXPECT_EQ(text_at(r, {"result", "artifactPath"}), file.string());
  EXPECT_EQ(text_at(r, {"result", "artifactSha256"}), sha256_hex(*written));
}

// The one combination in these tests that ends as confirmed: ZPL written to an artifact. What is
// confirmed is the file, whose content, size and count of checks are compared here.
TEST_F(PrintHandlers, ZplInArtifactModeConfirmsTheArtifact) {
  auto h = build_zpl_print_handler(printer_transport::make_artifact_transport(tmp / "labels", pool), ZplLayout{}, clock);
  const json::Value r = completed(run(*h, print_command(kLabel, "label-1")));
  const auto file = tmp / "labels" / "label-1.print";
  EXPECT_EQ(testing::TempDir::read(file), kLabelZpl);
  EXPECT_EQ(text_at(r, {"outcome"}), "confirmed");
  EXPECT_EQ(text_at(r, {"code"}), "print.emulated_artifact_created");
  EXPECT_EQ(text_at(r, {"result", "transport"}), "artifact");
  EXPECT_EQ(text_at(r, {"result", "actions"}), "8");  // the raster counts though ZPL skips it
  // Counted in bytes, not characters: the euro sign in the label takes three bytes in UTF-8.
  EXPECT_EQ(text_at(r, {"result", "bytesWritten"}), std::to_string(kLabelZpl.size()));
  EXPECT_EQ(r.find("evidence")->find("checks")->as_array().size(), 3u);
}

// The same label as in artifact mode, but the transport returns no artifact record, so the result
// falls back to uncertain. Everything after "file:" in the text form becomes the port name.
TEST_F(PrintHandlers, ZplThroughAnotherTransportIsUncertain) {
  auto transport = std::make_unique<RecordingTransport>("file:/dev/usb/lp0");
  auto jobs = transport->jobs;
  auto h = build_zpl_print_handler(std::move(transport), ZplLayout{}, clock);
  const json::Value r = completed(run(*h, print_command(kLabel)));
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].bytes, kLabelZpl);
  EXPECT_EQ(text_at(r, {"outcome"}), "uncertain");
  EXPECT_EQ(text_at(r, {"result", "transport"}), "file");
  EXPECT_EQ(text_at(r, {"result", "portName"}), "/dev/usb/lp0");
}

// A transport error is an answer about the job, not a bad command, so the handler completes with
// "rejected" instead of Invalid. Both languages must give the same code and detail for the same
// error, whatever text was to be printed.
TEST_F(PrintHandlers, TransportFailuresCompleteWithARejectedResult) {
  struct Case {
    PrinterErrorKind kind;
    std::string message;
    std::string code;
    std::string detail;
  };
  const Case cases[] = {
      {PrinterErrorKind::PrinterOffline, "PRINTER_MODE=tcp requires PRINTER_TCP_HOST", "print.printer_offline",
       "Printer unreachable via transport: PRINTER_MODE=tcp requires PRINTER_TCP_HOST"},
      {PrinterErrorKind::QueueMissing, "Windows print queue 'X' not found or not accessible: 0x00000000",
       "print.queue_missing",
       "Windows print queue not found: Windows print queue 'X' not found or not accessible: 0x00000000"},
  };
  for (const auto& c : cases) {
    for (bool zpl : {false, true}) {
      // The transport's text form stays the same in both cases, so the code and detail can come
      // only from the error's kind and message.
      auto transport = printer_transport::make_misconfigured_transport("tcp:<missing-host>", Error(c.kind, c.message));
      std::unique_ptr<handlers::CommandHandler> h =
          zpl ? std::unique_ptr<handlers::CommandHandler>(build_zpl_print_handler(std::move(transport), ZplLayout{}, clock))
              : build_escpos_print_handler(std::move(transport), clock);
      const json::Value r = completed(run(*h, print_command(zpl ? kLabel : kReceipt)));
      EXPECT_EQ(text_at(r, {"outcome"}), "rejected");
      EXPECT_EQ(text_at(r, {"code"}), c.code);
      EXPECT_EQ(text_at(r, {"retry"}), "after_fix");
      EXPECT_EQ(text_at(r, {"detail"}), c.detail);
      // A rejected job printed nothing that could be summed up, so the key is absent rather than
      // null or empty.
      EXPECT_EQ(r.find("result"), nullptr);
    }
  }
}

TEST_F(PrintHandlers, UnreadablePayloadsFailTerminallyAndSendNothing) {
  struct Case {
    bool zpl;
    std::string payload;
    std::string message;
  };
  // Each payload is valid JSON that fails at a later step: wrong top-level type, action name in
  // the wrong case, base64 without its padding, 256 barcode bytes where one count byte can state
  // at most 255, and ZPL that renders to nothing because no initialize opened a label.
  const Case cases[] = {
      {false, "null", "print.escpos payload invalid: invalid type: null, expected a sequence"},
      {true, R"([{"action":"Initialize"}])", "print.zpl payload invalid: unknown variant `Initialize`"},
      {false, R"([{"action":"raster","widthBytes":1,"heightDots":1,"data":"QQ"}])",
       "print.escpos raster data invalid base64: Invalid input length: 2"},
      {false, R"([{"action":"barcode","value":")" + std::string(256, '7') + R"("}])",
       "print.escpos payload invalid: barcode data of 256 bytes exceeds the 255 bytes its count byte can state"},
      {true, "[]", "print.zpl: il rendering non ha prodotto byte"},
      {true, R"([{"action":"line","value":"no initialize"},{"action":"cut"}])",
       "print.zpl: il rendering non ha prodotto byte \xE2\x80\x94 payload senza `initialize` (o senza azioni "
       "stampabili). Nessun artefatto, nessuna stampa: un file vuoto o una scrittura di 0 byte non sono una stampa "
       "riuscita."},
  };
  for (const auto& c : cases) {
    auto transport = std::make_unique<RecordingTransport>();
    // Taken before the transport is moved into the handler on the next line.
    auto jobs = transport->jobs;
    auto h = build_print_handler(c.zpl ? PrinterLanguage::Zpl : PrinterLanguage::Escpos, ZplLayout{}, std::move(transport), clock);
    const HandlerOutput out = run(*h, print_command(c.payload));
    ASSERT_TRUE(std::holds_alternative<Invalid>(out)) << c.payload;
    // rfind with position 0 can match only at the start, so this is a prefix test: a case gives as
    // much of the message as matters and the rest, such as the list of known variants, may change.
    EXPECT_EQ(std::get<Invalid>(out).message.rfind(c.message, 0), 0u) << std::get<Invalid>(out).message;
    EXPECT_TRUE(jobs->empty());
  }
}

// ZPL refuses an empty rendering, ESC/POS does not: "[]" reaches the transport as a job of 0 bytes
// and completes as uncertain with 0 actions. The result has no port name, since "test:" gives
// none.
TEST_F(PrintHandlers, EscposSendsAnEmptyReceiptLikeAnyOther) {
  auto transport = std::make_unique<RecordingTransport>();
  auto jobs = transport->jobs;
  auto h = build_escpos_print_handler(std::move(transport), clock);
  const json::Value r = completed(run(*h, print_command("[]", "c9")));
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].bytes, "");
  EXPECT_EQ((*jobs)[0].command_id, "c9");
  EXPECT_EQ(text_at(r, {"outcome"}), "uncertain");
  EXPECT_EQ(json::write_compact(*r.find("result")), R"({"actions":0,"bytesWritten":0,"transport":"unknown"})");
}

// The evidence time is read before the printer lock is taken. One coroutine holds the lock, the
// job queues behind it, and the clock moves 7 s before the lock is freed; the result must still
// say 10:00:00.5 and not 10:00:07.5.
TEST_F(PrintHandlers, EvidenceIsDatedBeforeWaitingForThePrinter) {
  auto printer = std::make_shared<printer_transport::PrinterState>(std::make_unique<RecordingTransport>());
  PrintEscposHandler h(printer, clock);
  boost::asio::io_context io;
  runtime::AsyncEvent release;
  // The lambda is a coroutine that reaches its captures through the closure, not through its own
  // frame. The closure therefore has to be a named local that lives until io.run() has returned;
  // the same holds for the job below.
  auto other_job = [&]() -> boost::asio::awaitable<void> {
    // The lock is held for as long as this local lives, so it is freed when the coroutine ends
    // after the event is set.
    auto held = co_await printer->lock();
    co_await release.wait();
  };
  std::optional<HandlerOutput> out;
  const auto command = print_command(kReceipt);
  auto job = [&]() -> boost::asio::awaitable<void> { out = co_await h.handle(command, {}); };
  // Spawned first so that it owns the lock by the time the job asks for it. In the other order the
  // job would finish during poll().
  boost::asio::co_spawn(io, other_job(), boost::asio::detached);
  boost::asio::co_spawn(io, job(), boost::asio::detached);
  // Runs whatever is ready and returns instead of blocking: it takes both coroutines to their
  // waits, where run() would hang because nothing has set the event yet.
  io.poll();
  EXPECT_FALSE(out.has_value());  // waiting for the printer
  clock.advance(7s);
  release.set();
  io.run();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(text_at(completed(*out), {"evidence", "verifiedAt"}), "2025-03-03T10:00:00.500+00:00");
}

// Walks through one accepted, one failed and one refused job under a single capture. The searched
// texts differ from each other, so each count of 1 belongs to one job.
TEST_F(PrintHandlers, LogsTheOutcomeOfEachJob) {
  testing::LogCapture logs;
  auto ok = build_escpos_print_handler(std::make_unique<RecordingTransport>("tcp:h:9100"), clock);
  completed(run(*ok, print_command(kReceipt, "c1")));
  EXPECT_EQ(logs.count("print.escpos uncertain \xE2\x80\x94 transport accepted"), 1) << logs.text();
  auto bad = build_zpl_print_handler(
      printer_transport::make_misconfigured_transport("x", Error(PrinterErrorKind::PrinterOffline, "down")),
      ZplLayout{}, clock);
  completed(run(*bad, print_command(kLabel)));
  EXPECT_EQ(logs.count("print rejected \xE2\x80\x94 transport error"), 1) << logs.text();
  // The payload is an object where a list of actions is needed. The output is Invalid, so it is
  // not passed through completed, which would fail the test.
  run(*ok, print_command("{}", "c2"));
  EXPECT_EQ(logs.count("payload validation failed: invalid type: map, expected a sequence"), 1) << logs.text();
}

// The gateway chooses a job's id and its content: every line a job causes,
// refused or printed, shows the id cut with its digest, and is charged to
// the share of the log the dispatcher hands over.
TEST_F(PrintHandlers, EveryLineAJobCausesShowsItsIdCutAndIsChargedToTheSendersShare) {
  // Far longer than a log line should carry, so an uncut id would be obvious. The ASSERT on the
  // shown form keeps the later search from matching against an id that was not shortened.
  const std::string id(200 * 1024, 'x');
  const std::string shown = command::logged_id(id);
  ASSERT_LT(shown.size(), 200u);
  auto escpos = build_escpos_print_handler(std::make_unique<RecordingTransport>("tcp:h:9100"), clock);
  auto zpl = build_zpl_print_handler(
      printer_transport::make_misconfigured_transport("x", Error(PrinterErrorKind::PrinterOffline, "down")),
      ZplLayout{}, clock);
  struct Case {
    std::string_view name;
    handlers::CommandHandler& handler;
    std::string_view payload;
    std::string_view line;
    // False for the transport failure, whose line has no command_id field; the count must then be
    // 0, not merely unchecked.
    bool names_the_id = true;
  };
  const Case cases[] = {
      {"payload refused", *escpos, R"([{"action":"nope"}])", "payload validation failed: unknown variant"},
      {"raster refused", *escpos, R"([{"action":"raster","widthBytes":1,"heightDots":1,"data":"!!"}])",
       "raster base64 decode failed"},
      {"printed", *escpos, kReceipt, "print.escpos uncertain"},
      {"transport failed", *zpl, kLabel, "print rejected \xE2\x80\x94 transport error", false},
  };
  for (const Case& c : cases) {
    // A fresh capture and share for each case, so that the counts of 1 below cover a single job.
    testing::LogCapture logs;
    auto share = std::make_shared<testing::ChargedShare>();
    // The share goes in through the dispatch, next to the command. Both are temporaries, which
    // last until run_async has returned.
    testing::run_async(c.handler.handle(print_command(c.payload, id), handlers::Dispatch{{}, log::PeerLog(share)}));
    EXPECT_EQ(logs.count(c.line), 1) << c.name << "\n" << logs.text().substr(0, 2000);
    EXPECT_EQ(logs.count("command_id=" + shown), c.names_the_id ? 1 : 0) << c.name << "\n" << logs.text().substr(0, 2000);
    // No run of 65 id characters may appear anywhere in the log, so a line that leaked the id
    // outside its command_id field would be caught as well.
    EXPECT_EQ(logs.count(std::string(65, 'x')), 0) << c.name;
    // Exactly one charge per job: 0 would mean the line bypassed the sender's share, 2 that the
    // job logged more than expected.
    EXPECT_EQ(share->lines.load(), 1) << c.name << ": the line was not charged to the sender";
  }
}

// Anything but the word itself falls back to ESC/POS, including an unset value, "zpl2" and inner
// spaces as in "z p l". The language then decides both the command kind and the handler that gets
// built.
TEST(PrinterLanguage, ZplOnlyForTheTrimmedWordInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    PrinterLanguage language;
  };
  const Case cases[] = {
      {" ZPL ", PrinterLanguage::Zpl}, {"zpl", PrinterLanguage::Zpl},       {"Zpl\n", PrinterLanguage::Zpl},
      {"zpl2", PrinterLanguage::Escpos}, {"", PrinterLanguage::Escpos},     {std::nullopt, PrinterLanguage::Escpos},
      {"escpos", PrinterLanguage::Escpos}, {"z p l", PrinterLanguage::Escpos},
  };
  for (const auto& c : cases) EXPECT_EQ(printer_language(c.value), c.language) << c.value.value_or("(unset)");
  EXPECT_EQ(print_command_kind(PrinterLanguage::Zpl), command::DeviceCommandKind::PrintZpl);
  EXPECT_EQ(print_command_kind(PrinterLanguage::Escpos), command::DeviceCommandKind::PrintEscpos);

  FakeClock clock;
  auto h = build_print_handler(printer_language(" zPl\t"), ZplLayout{}, std::make_unique<RecordingTransport>(), clock);
  // The builder returns a base pointer, so the cast is what tells which handler was made.
  EXPECT_NE(dynamic_cast<PrintZplHandler*>(h.get()), nullptr);
}

}  // namespace
}  // namespace vesk::print
