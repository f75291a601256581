/*
 * Chooses and builds the printer transport from the settings. A missing or unknown setting does
 * not stop the build: it yields a transport made from a label and a PrinterOffline error, so the
 * caller gets an object in these cases too. The mode is normalized once by mode_of, which
 * build_printer_transport and artifact_folder share so that they agree on it.
 */
#include "host-agent/print/printer_factory.h"

#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "host-agent/print-queue/cups_spooler.h"
#include "host-agent/print-queue/print_queue.h"
#include "host-agent/usb-printer/usb_printer.h"

namespace vesk::print {
namespace {

using namespace printer_transport;

constexpr std::string_view kAgentLogTarget = "vesk_drovane_host_agent_nq";

std::unique_ptr<PrinterTransport> misconfigured(std::string label, std::string message) {
  return make_misconfigured_transport(std::move(label),
                                      Error(PrinterErrorKind::PrinterOffline, std::move(message)));
}

// `mode` must already be trimmed and in lower case, because the comparisons are exact: " TCP "
// matches only after mode_of has made it "tcp".
std::unique_ptr<PrinterTransport> build(const std::string& mode, const PrinterSettings& settings,
                                        const TransportContext& context) {
  if (mode == "tcp") {
    // Copied into a string within the same expression, since the trimmed view may point into a
    // temporary returned by value_or.
    const std::string host(text::trim_unicode_white_space(settings.tcp_host.value_or("")));
    if (host.empty()) return misconfigured("tcp:<missing-host>", "PRINTER_MODE=tcp requires PRINTER_TCP_HOST");
    TcpTarget target;
    target.host = host;
    target.port = settings.tcp_port;
    return make_tcp_transport(std::move(target), context.sleeper);
  }
  if (mode == "file") {
    if (!settings.device_path || settings.device_path->empty()) {
      return misconfigured("file:<missing-path>", "PRINTER_MODE=file requires PRINTER_DEVICE_PATH");
    }
    return make_file_transport(*settings.device_path, context.blocking, context.runtime, context.sleeper);
  }
  if (mode == "artifact") {
    if (!settings.device_path || settings.device_path->empty()) {
      return misconfigured("artifact:<missing-dir>",
                           "PRINTER_MODE=artifact requires PRINTER_DEVICE_PATH (artifact directory)");
    }
    return make_artifact_transport(*settings.device_path, context.blocking);
  }
  if (mode == "usb") return usb_printer::make_usb_transport(usb_printer::libusb_bus(), context.blocking);
  if (mode == "winspool") {
    std::string queue(text::trim_unicode_white_space(settings.winspool_queue));
    // Unlike the TCP host, a blank queue name is not an error: it falls back to this default.
    if (queue.empty()) queue = "POS891";
    return print_queue::make_print_queue_transport(std::move(queue), print_queue::cups_spooler(), context.blocking);
  }
  // A blank mode ends here as well, with the label "unknown:".
  return misconfigured("unknown:" + mode,
                       "unknown PRINTER_MODE: " + mode + " (valid: winspool / usb / tcp / file / artifact)");
}

}  // namespace

namespace {

std::string mode_of(const PrinterSettings& settings) {
  return text::ascii_lower(text::trim_unicode_white_space(settings.mode));
}

}  // namespace

// Repeats the conditions under which build makes an artifact transport, so a folder is returned
// exactly when one is in use; change both together.
std::optional<std::filesystem::path> artifact_folder(const PrinterSettings& settings) {
  if (mode_of(settings) != "artifact" || !settings.device_path || settings.device_path->empty()) return std::nullopt;
  return *settings.device_path;
}

std::unique_ptr<PrinterTransport> build_printer_transport(const PrinterSettings& settings,
                                                          const TransportContext& context) {
  const std::string mode = mode_of(settings);
  std::unique_ptr<PrinterTransport> transport = build(mode, settings, context);
  // Logs the mode as it was written next to the transport's own description, which makes a
  // misspelt or incomplete setting visible at this point, before a job is sent.
  log::info(kAgentLogTarget, "printer transport configured",
            {{"printer_mode", settings.mode}, {"transport_id", transport->describe()}});
  return transport;
}

}  // namespace vesk::print
