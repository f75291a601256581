/*
 * Turns a print command into bytes, sends them and reports how far the job got. Both handlers
 * follow the same order: read the actions, render, take the evidence time, lock the printer, send,
 * build the result, release the lock. Whatever can be refused from the payload alone is refused
 * before the lock, so a bad job neither waits for the printer nor writes to it. The builders at
 * the end wrap a transport in the lockable printer state and pick the handler and command kind for
 * a language.
 */
#include "host-agent/print/print_handlers.h"

#include <chrono>

#include "base/log/log.h"
#include "base/rfc3339/rfc3339.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "host-agent/escpos/escpos.h"
#include "host-agent/print/print_result.h"
#include "host-agent/printer-transport/printer_state.h"

namespace vesk::print {
namespace {

constexpr std::string_view kLogTarget = "host_agent::print";

using handlers::Completed;
using handlers::HandlerOutput;
using handlers::Invalid;
using printer_transport::SendOutcome;

// Taken once per job, before waiting for the printer.
std::string evidence_time(const Clock& clock) {
  // The cast gives the formatter nanosecond time points whatever duration the clock itself uses.
  return format_rfc3339_offset(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now()));
}

// A view, not a copy: the text has to stay alive until the send has finished. The ZPL label does,
// being a local of the coroutine that awaits the send.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

HandlerOutput payload_invalid(std::string_view kind, const command::DeviceCommand& command,
                              const handlers::Dispatch& dispatch, const Error& error) {
  dispatch.log.warn(kLogTarget, "payload validation failed: " + error.message(),
                    {{"command_id", vesk::command::logged_id(command.id)}});
  return Invalid{std::string(kind) + " payload invalid: " + error.message()};
}

}  // namespace

// `command` is a reference that is still read after the coroutine has been suspended, for the send
// and the log lines, so the caller must keep it alive until the awaitable completes. `dispatch` is
// taken by value and lives in the coroutine itself.
boost::asio::awaitable<HandlerOutput> PrintEscposHandler::handle(const command::DeviceCommand& command,
                                                                 handlers::Dispatch dispatch) {
  auto actions = print_action::read_print_actions(command.payload);
  if (!actions.ok()) co_return payload_invalid("print.escpos", command, dispatch, actions.error());

  auto rendered = escpos::render_escpos(*actions);
  if (!rendered.ok()) {
    const Error& e = rendered.error();
    // Undecodable raster data gets its own log line and answer, which tells the sender which part
    // of the payload to look at; other render errors share the general wording.
    if (e.is(escpos::EscposErrc::RasterBase64)) {
      dispatch.log.warn(kLogTarget, "raster base64 decode failed: " + e.message(),
                        {{"command_id", vesk::command::logged_id(command.id)}});
      co_return Invalid{"print.escpos raster data invalid base64: " + e.message()};
    }
    // Barcode or QR data too long for its length field.
    co_return payload_invalid("print.escpos", command, dispatch, e);
  }

  std::string verified_at = evidence_time(clock_);
  // Declared outside the block so that it outlives the lock. The initial value is only a
  // placeholder, replaced once the send has returned.
  Result<json::Value> json = json::Value();
  {  // the printer is held until the result is built
    // Suspends until the printer is free. `held` gives it back when the block ends, also if
    // something throws, so two jobs sharing this printer state cannot mix their bytes.
    auto held = co_await printer_->lock();
    const std::string text_form = printer_transport::describe(held.transport());
    Result<SendOutcome> sent = co_await printer_transport::send(held.transport(), *rendered, command.id);

    PrintResult result;
    if (!sent.ok()) {
      dispatch.log.warn(kLogTarget, "print.escpos rejected \xE2\x80\x94 transport error",
                        {{"command_id", vesk::command::logged_id(command.id)},
                         {"transport", text_form},
                         {"error", sent.error().message()}});
      // A failed send still leads to Completed: the failure is carried in the result's outcome,
      // not in the command's status.
      result = rejected_result(sent.error(), std::move(verified_at));
    } else {
      dispatch.log.info(kLogTarget, "print.escpos uncertain \xE2\x80\x94 transport accepted",
                        {{"command_id", vesk::command::logged_id(command.id)},
                         {"bytes_written", sent->bytes_written},
                         {"transport", text_form}});
      // Accepted bytes count as uncertain here even if the transport wrote an artifact;
      // uncertain_result then adds the artifact's path and digest to the summary. The action count
      // is that of the payload, not of what was rendered.
      result = uncertain_result(text_form, *sent, actions->size(), std::move(verified_at));
    }
    json = write_print_result(result);
  }
  // Terminal: the job may have reached the printer, so it must not be offered again.
  if (!json.ok()) co_return Invalid{"print result could not be written: " + json.error().message()};
  co_return Completed{std::move(json).value()};
}

// Differs from the ESC/POS handler in two places: rendering reports no error but may yield an
// empty label, and a send that produced an artifact is reported as confirmed instead of uncertain.
boost::asio::awaitable<HandlerOutput> PrintZplHandler::handle(const command::DeviceCommand& command,
                                                              handlers::Dispatch dispatch) {
  auto actions = print_action::read_print_actions(command.payload);
  if (!actions.ok()) co_return payload_invalid("print.zpl", command, dispatch, actions.error());

  const std::string label = render_zpl(*actions, layout_);
  // Checked before the lock and the send, since a transport that accepted zero bytes would
  // otherwise make an empty job look like a successful one.
  if (label.empty()) {
    dispatch.log.warn(kLogTarget, "print rejected \xE2\x80\x94 rendering produced zero bytes", {{"kind", "print.zpl"}});
    co_return Invalid{
        "print.zpl: il rendering non ha prodotto byte \xE2\x80\x94 payload senza `initialize` (o senza azioni "
        "stampabili). Nessun artefatto, nessuna stampa: un file vuoto o una scrittura di 0 byte non sono una "
        "stampa riuscita."};
  }

  std::string verified_at = evidence_time(clock_);
  Result<json::Value> json = json::Value();
  {  // the printer is held until the result is built
    auto held = co_await printer_->lock();
    const std::string text_form = printer_transport::describe(held.transport());
    Result<SendOutcome> sent = co_await printer_transport::send(held.transport(), bytes_of(label), command.id);

    PrintResult result;
    if (!sent.ok()) {
      dispatch.log.warn(kLogTarget, "print rejected \xE2\x80\x94 transport error",
                        {{"transport", text_form}, {"error", sent.error().message()}, {"kind", "print.zpl"}});
      result = rejected_result(sent.error(), std::move(verified_at));
    } else if (sent->artifact) {
      dispatch.log.info(
          kLogTarget, "print emulated \xE2\x80\x94 artifact written",
          {{"bytes_written", sent->bytes_written}, {"artifact", sent->artifact->path}, {"kind", "print.zpl"}});
      // Tested before the general success case, because an artifact is something the agent can
      // vouch for, while bytes handed to a printer are not.
      result = emulated_result(*sent->artifact, sent->bytes_written, actions->size(), std::move(verified_at));
    } else {
      dispatch.log.info(kLogTarget, "print uncertain \xE2\x80\x94 transport accepted",
                        {{"bytes_written", sent->bytes_written}, {"transport", text_form}, {"kind", "print.zpl"}});
      result = uncertain_result(text_form, *sent, actions->size(), std::move(verified_at));
    }
    json = write_print_result(result);
  }
  // Terminal: the job may have reached the printer, so it must not be offered again.
  if (!json.ok()) co_return Invalid{"print result could not be written: " + json.error().message()};
  co_return Completed{std::move(json).value()};
}

// The transport is moved into a printer state that only this handler holds, so its lock orders the
// jobs of this handler and no others.
std::unique_ptr<PrintEscposHandler> build_escpos_print_handler(
    std::unique_ptr<printer_transport::PrinterTransport> transport, const Clock& clock) {
  return std::make_unique<PrintEscposHandler>(
      std::make_shared<printer_transport::PrinterState>(std::move(transport)), clock);
}

std::unique_ptr<PrintZplHandler> build_zpl_print_handler(std::unique_ptr<printer_transport::PrinterTransport> transport,
                                                         ZplLayout layout, const Clock& clock) {
  return std::make_unique<PrintZplHandler>(std::make_shared<printer_transport::PrinterState>(std::move(transport)),
                                           layout, clock);
}

// " ZPL " selects ZPL, while "zpl2" or an empty string falls back to ESC/POS without an error.
PrinterLanguage printer_language(const std::optional<std::string>& value) {
  if (value && text::ascii_iequals(text::trim_unicode_white_space(*value), "zpl")) return PrinterLanguage::Zpl;
  return PrinterLanguage::Escpos;
}

// Must stay in step with build_print_handler: a language mapped to one kind here and to the other
// handler there would send payloads to the wrong renderer.
command::DeviceCommandKind print_command_kind(PrinterLanguage language) {
  return language == PrinterLanguage::Zpl ? command::DeviceCommandKind::PrintZpl
                                          : command::DeviceCommandKind::PrintEscpos;
}

// `layout` is used for ZPL only; for ESC/POS it is ignored.
std::unique_ptr<handlers::CommandHandler> build_print_handler(
    PrinterLanguage language, const ZplLayout& layout, std::unique_ptr<printer_transport::PrinterTransport> transport,
    const Clock& clock) {
  if (language == PrinterLanguage::Zpl) return build_zpl_print_handler(std::move(transport), layout, clock);
  return build_escpos_print_handler(std::move(transport), clock);
}

}  // namespace vesk::print
