/*
 * Checks which transport the printer settings lead to and what a job gets when they are
 * incomplete. The fixture owns what a transport runs on and builds one from a settings struct. Its
 * text form then shows the choice, and only misconfigured transports and one artifact transport
 * are really sent a job, so no printer is needed.
 */
#include "host-agent/print/printer_factory.h"

#include <gtest/gtest.h>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "tests/support/run_async.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vesk::print {
namespace {

using namespace printer_transport;

class BuildPrinterTransport : public ::testing::Test {
 protected:
  // The context only refers to the pool and the sleeper. The fixture's members outlive the
  // transports, which are locals of the test bodies.
  std::unique_ptr<PrinterTransport> build(const PrinterSettings& settings) {
    return build_printer_transport(settings, TransportContext{pool, io.get_executor(), runtime::real_sleeper()});
  }
  // The error a job fails with.
  static std::string failure_of(PrinterTransport& t) {
    // An empty job is enough, as a misconfigured transport fails whatever it is given. "(sent)"
    // stands for an unexpected success and equals none of the expected messages.
    auto r = testing::run_async(send(t, {}, "c1"));
    if (r.ok()) return "(sent)";
    EXPECT_EQ(error_kind(r.error()), PrinterErrorKind::PrinterOffline);
    return r.error().message();
  }

  runtime::BlockingPool pool{1};
  // Never run: no file transport built here is sent to, so nothing waits
  // for a device.
  boost::asio::io_context io;
};

TEST_F(BuildPrinterTransport, ChoosesTheTransportByModeAndItsSettings) {
  // The port is not part of a case: it keeps its default of 9100, which is why that number shows
  // up in the tcp text forms.
  struct Case {
    std::string mode;
    std::optional<std::string> host;
    std::optional<std::filesystem::path> path;
    std::string queue;
    std::string text_form;
    std::string failure;  // empty: a working transport
  };
  // Blank counts as absent: a host of two spaces and an empty path are treated like unset ones,
  // and a blank queue falls back to POS891. Mode, host and queue are trimmed, but only the mode is
  // lower-cased, so " Kitchen " keeps its capital and " Serial " is reported as "serial". An empty
  // mode leaves two spaces in its message.
  const Case cases[] = {
      {"tcp", "  10.0.0.5 ", {}, "", "tcp:10.0.0.5:9100", ""},
      {" TCP\t", "printer.local", {}, "", "tcp:printer.local:9100", ""},
      {"tcp", "  ", {}, "", "tcp:<missing-host>", "PRINTER_MODE=tcp requires PRINTER_TCP_HOST"},
      {"tcp", std::nullopt, {}, "", "tcp:<missing-host>", "PRINTER_MODE=tcp requires PRINTER_TCP_HOST"},
      {"file", {}, "/dev/usb/lp0", "", "file:/dev/usb/lp0", ""},
      {"file", {}, std::nullopt, "", "file:<missing-path>", "PRINTER_MODE=file requires PRINTER_DEVICE_PATH"},
      {"file", {}, "", "", "file:<missing-path>", "PRINTER_MODE=file requires PRINTER_DEVICE_PATH"},
      {"Artifact", {}, "/var/lib/vesk/prints", "", "artifact:/var/lib/vesk/prints", ""},
      {"artifact", {}, std::nullopt, "", "artifact:<missing-dir>",
       "PRINTER_MODE=artifact requires PRINTER_DEVICE_PATH (artifact directory)"},
      {" USB", {}, {}, "", "usb:pos891", ""},
      {"WinSpool", {}, {}, " ", "winspool:POS891", ""},
      {"winspool", {}, {}, " Kitchen ", "winspool:Kitchen", ""},
      {" Serial ", {}, {}, "", "unknown:serial",
       "unknown PRINTER_MODE: serial (valid: winspool / usb / tcp / file / artifact)"},
      {"", {}, {}, "", "unknown:", "unknown PRINTER_MODE:  (valid: winspool / usb / tcp / file / artifact)"},
  };
  for (const auto& c : cases) {
    PrinterSettings s;
    s.mode = c.mode;
    s.tcp_host = c.host;
    s.device_path = c.path;
    s.winspool_queue = c.queue;
    auto t = build(s);
    EXPECT_EQ(describe(*t), c.text_form) << "mode " << c.mode;
    // A working transport is told apart by its text form; only the
    // misconfigured ones are sent to.
    if (!c.failure.empty()) {
      EXPECT_EQ(failure_of(*t), c.failure) << "mode " << c.mode;
    }
  }
}

TEST_F(BuildPrinterTransport, UsesTheConfiguredPortAndLogsTheChoice) {
  // Has to exist before build, since the line is logged while the transport is being made.
  testing::LogCapture logs;
  PrinterSettings s;
  s.mode = "TCP";
  s.tcp_host = "10.0.0.5";
  s.tcp_port = 6101;
  // The transport is dropped at the end of this statement without a send, so no connection to the
  // host is attempted.
  EXPECT_EQ(describe(*build(s)), "tcp:10.0.0.5:6101");
  EXPECT_EQ(logs.count("printer transport configured"), 1) << logs.text();
  // The log keeps the mode as it was given, in capitals, while the transport id uses the
  // normalised "tcp"; both must be visible to explain a choice.
  EXPECT_EQ(logs.count("printer_mode=TCP"), 1) << logs.text();
  EXPECT_EQ(logs.count("transport_id=tcp:10.0.0.5:6101"), 1) << logs.text();
}

TEST_F(BuildPrinterTransport, ArtifactModeWritesIntoTheConfiguredFolder) {
  // Declared before the transport, so the folder is removed only after the transport is gone.
  testing::TempDir tmp;
  PrinterSettings s;
  s.mode = "artifact";
  s.device_path = tmp / "prints";
  auto t = build(s);
  const std::string job = "label";
  // The span points into job without copying, so job has to live until run_async returns. The test
  // never creates "prints" itself, and the id "c/1" must come out as the file name "c_1.print".
  auto r = testing::run_async(
      send(*t, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(job.data()), job.size()), "c/1"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(testing::TempDir::read(tmp / "prints" / "c_1.print"), "label");
}

}  // namespace
}  // namespace vesk::print
