/*
 * Decides a fiscal receipt command in a fixed order: the payload is read into a record, the record
 * is validated, and a command that passes both is denied. The first fault ends the work as an
 * invalid payload. The handler class only holds the readiness and forwards to `run`, where the
 * whole decision is made.
 */
#include "host-agent/fiscal-effect/handler.h"

#include <cassert>
#include <string>
#include <utility>

#include "host-agent/fiscal-effect/records.h"
#include "host-agent/fiscal-effect/validate.h"

namespace vesk::fiscal_effect {
namespace {

handlers::HandlerOutput invalid_payload(std::string_view fault) {
  std::string message(kInvalidPayloadPrefix);
  message += fault;
  return handlers::Invalid{std::move(message)};
}

}  // namespace

std::shared_ptr<const FiscalSigningReadiness> FiscalSigningReadiness::unavailable() {
  // The constructor is private, so std::make_shared could not call it; this member can use `new`.
  return std::shared_ptr<const FiscalSigningReadiness>(new FiscalSigningReadiness());
}

handlers::HandlerOutput run(const FiscalSigningReadiness& /*readiness*/, const command::DeviceCommand& command) {
  Result<FiscalRtEmitCommand> read = read_emit_command(command.payload);
  if (!read.ok()) return invalid_payload(read.error().message());
  // Validation needs the value of a successful read, so it has to follow the check above.
  if (auto fault = validate_emit_command(*read)) return invalid_payload(*fault);
  // The readiness can only be unavailable, and there is no emission path
  // behind it: every valid command ends here.
  return handlers::Denied{std::string(kDormantRefusal)};
}

FiscalRtEmitHandler::FiscalRtEmitHandler(std::shared_ptr<const FiscalSigningReadiness> readiness)
    : readiness_(std::move(readiness)) {
  // `handle` dereferences the pointer without a test. The assertion is compiled out under NDEBUG,
  // so the caller has to keep the rule.
  assert(readiness_ != nullptr);
}

boost::asio::awaitable<handlers::HandlerOutput> FiscalRtEmitHandler::handle(const command::DeviceCommand& command,
                                                                            handlers::Dispatch) {
  co_return run(*readiness_, command);
}

}  // namespace vesk::fiscal_effect
