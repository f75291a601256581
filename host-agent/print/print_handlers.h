#pragma once
// The print.escpos and print.zpl command handlers. A job reads the payload's
// print actions, renders them, waits for the printer, writes through the
// configured transport and answers with the print result. A transport
// failure is not a command failure: the command completes with a "rejected"
// result. Only an unreadable payload (or, for ZPL, an empty label) fails the
// command, terminally.
//
// The daemon registers exactly one of the two, chosen by PRINTER_LANG.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/time/clock.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "host-agent/print/zpl.h"
#include "host-agent/printer-transport/transport.h"

namespace vesk::printer_transport {
class PrinterState;
}

namespace vesk::print {

class PrintEscposHandler final : public handlers::CommandHandler {
 public:
  // `clock` dates the evidence and must outlive the handler.
  PrintEscposHandler(std::shared_ptr<printer_transport::PrinterState> printer, const Clock& clock)
      : printer_(std::move(printer)), clock_(clock) {}

  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch) override;

 private:
  std::shared_ptr<printer_transport::PrinterState> printer_;
  const Clock& clock_;
};

class PrintZplHandler final : public handlers::CommandHandler {
 public:
  PrintZplHandler(std::shared_ptr<printer_transport::PrinterState> printer, ZplLayout layout, const Clock& clock)
      : printer_(std::move(printer)), layout_(layout), clock_(clock) {}

  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch) override;

 private:
  std::shared_ptr<printer_transport::PrinterState> printer_;
  ZplLayout layout_;
  const Clock& clock_;
};

// The handler owns the printer: the transport moves into a new printer lock.
std::unique_ptr<PrintEscposHandler> build_escpos_print_handler(
    std::unique_ptr<printer_transport::PrinterTransport> transport, const Clock& clock);
std::unique_ptr<PrintZplHandler> build_zpl_print_handler(std::unique_ptr<printer_transport::PrinterTransport> transport,
                                                         ZplLayout layout, const Clock& clock);

enum class PrinterLanguage { Escpos, Zpl };

// ZPL when `value` (PRINTER_LANG), trimmed, is "zpl" in any letter case;
// ESC/POS otherwise, unset included.
PrinterLanguage printer_language(const std::optional<std::string>& value);

// The kind the language's handler serves (and the agent advertises).
command::DeviceCommandKind print_command_kind(PrinterLanguage language);

// The one print handler for `language`, to be registered for
// print_command_kind(language); `layout` is the ZPL handler's.
std::unique_ptr<handlers::CommandHandler> build_print_handler(
    PrinterLanguage language, const ZplLayout& layout, std::unique_ptr<printer_transport::PrinterTransport> transport,
    const Clock& clock);

}  // namespace vesk::print
