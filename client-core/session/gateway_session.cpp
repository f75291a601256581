#include "client-core/transport/gateway_session.h"

namespace vesk::transport {

boost::asio::awaitable<GatewaySession> SharedGatewaySession::snapshot() {
  auto guard = co_await lock_.read();
  GatewaySession copy = state_;
  guard.unlock();
  co_return copy;
}

boost::asio::awaitable<std::string> SharedGatewaySession::device_id() {
  auto guard = co_await lock_.read();
  std::string copy = state_.device_id;
  guard.unlock();
  co_return copy;
}

boost::asio::awaitable<void> SharedGatewaySession::update(std::function<void(GatewaySession&)> change) {
  auto guard = co_await lock_.write();
  change(state_);
}

}  // namespace vesk::transport
