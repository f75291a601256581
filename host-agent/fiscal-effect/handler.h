#pragma once
// The handler of fiscal receipt commands. The fiscal function is dormant:
// the device has no signing identity, so the handler reads and checks the
// command completely and then refuses it. A malformed or inconsistent
// command is refused as an invalid payload naming its first fault; a valid
// one as dormant. It sends nothing, writes nothing and logs nothing.
//
// The kind is never among the kinds the agent advertises; the handler only
// answers what the gateway sends anyway.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"

namespace vesk::fiscal_effect {

inline constexpr std::string_view kDormantRefusal =
    "fiscal.rt.emit refused: device signing identity unavailable (dormant)";
inline constexpr std::string_view kInvalidPayloadPrefix = "invalid fiscal.rt.emit payload: ";

// Whether the device's fiscal signing identity is available. Built once at
// start-up and never changed; nothing provisions an identity, so the only
// state there is, is unavailable.
class FiscalSigningReadiness {
 public:
  static std::shared_ptr<const FiscalSigningReadiness> unavailable();

 private:
  FiscalSigningReadiness() = default;
};

// The body of one command: reads `command.payload` only (not even the
// kind), never waits, keeps nothing. Invalid{...} for an unreadable or
// failing payload, Denied{kDormantRefusal} for a valid one.
handlers::HandlerOutput run(const FiscalSigningReadiness& readiness, const command::DeviceCommand& command);

class FiscalRtEmitHandler final : public handlers::CommandHandler {
 public:
  // `readiness` must not be null.
  explicit FiscalRtEmitHandler(std::shared_ptr<const FiscalSigningReadiness> readiness);

  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch) override;

 private:
  std::shared_ptr<const FiscalSigningReadiness> readiness_;
};

}  // namespace vesk::fiscal_effect
