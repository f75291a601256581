/*
 * Creates the shared gateway session and reads single fields out of it.
 */
#include "client-core/session/gateway_session.h"

namespace vesk::session {

GatewaySessionHandle make_gateway_session(std::string device_id) {
  GatewaySession initial;
  initial.device_id = std::move(device_id);
  return std::make_shared<SharedGatewaySession>(std::move(initial));
}

boost::asio::awaitable<std::string> device_id_of(const SharedGatewaySession& session) {
  // The deduced return type is a plain std::string, so the lambda hands out a copy and not a
  // reference into the guarded session.
  auto copy_id = [](const GatewaySession& s) { return s.device_id; };
  co_return co_await session.read(copy_id);
}

boost::asio::awaitable<std::optional<std::string>> capability_token_of(const SharedGatewaySession& session) {
  auto copy_token = [](const GatewaySession& s) { return s.capability_token; };
  co_return co_await session.read(copy_token);
}

}  // namespace vesk::session
