#pragma once
// Builds the daemon's one printer transport from the printer settings, once
// at start. A bad or incomplete setting never stops the daemon: it gives a
// misconfigured transport whose every job fails with the reason.

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "host-agent/printer-transport/transport.h"

namespace vesk::print {

// The printer options of the daemon, as parsed (defaults applied).
struct PrinterSettings {
  std::string mode;                       // PRINTER_MODE, untouched
  std::optional<std::string> tcp_host;    // PRINTER_TCP_HOST
  std::uint16_t tcp_port = 9100;          // PRINTER_TCP_PORT
  std::optional<std::filesystem::path> device_path;  // PRINTER_DEVICE_PATH
  std::string winspool_queue;             // PRINTER_WINSPOOL_QUEUE
};

// What the transports run on; each must outlive the transport.
struct TransportContext {
  runtime::BlockingPool& blocking;  // file, artifact, print-queue and USB work
  // The runtime's own context, where a file job's wait for its device runs;
  // it runs for as long as a job waits.
  boost::asio::io_context::executor_type runtime;
  runtime::Sleeper& sleeper;  // TCP and file time limits
};

// The mode, trimmed and lower-cased, chooses:
//   "tcp"      the trimmed host and the port, connect limit 5 s, write limit
//              30 s; without a host "tcp:<missing-host>";
//   "file"     the device path, write limit 30 s; without one
//              "file:<missing-path>";
//   "artifact" the device path as the folder; without one
//              "artifact:<missing-dir>";
//   "usb"      the USB receipt printer, "usb:pos891";
//   "winspool" the print queue named by the trimmed queue setting, or
//              "POS891", on the system's CUPS scheduler;
//   anything else      "unknown:" + mode.
// Every misconfigured transport fails with PrinterOffline. Logs "printer
// transport configured" with the mode as given and the text form.
std::unique_ptr<printer_transport::PrinterTransport> build_printer_transport(const PrinterSettings& settings,
                                                                             const TransportContext& context);

// The folder the artifact transport writes its prints to, when the settings
// choose it (PRINTER_MODE read as build_printer_transport reads it).
std::optional<std::filesystem::path> artifact_folder(const PrinterSettings& settings);

}  // namespace vesk::print
