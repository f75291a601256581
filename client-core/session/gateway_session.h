#pragma once
// The shared state of the gateway connection. Connect writes the device id,
// capability token and kernel address; operator.session.set writes the
// operator session; everything that calls the gateway or the kernel reads a
// copy. The lock is asynchronous and only ever held for a copy or an
// assignment: the methods below take it, do that, and release it, so no
// caller can hold it across a network call.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/sync.h"

namespace vesk::transport {

struct GatewaySession {
  std::string device_id;
  // Of the last successful connect; absent before the first one.
  std::optional<std::string> capability_token;
  // The active operator session; absent when none is active.
  std::optional<std::string> operator_session_id;
  // From the last connect reply, trailing "/" removed; absent when the reply
  // carried none (or nothing was left after the slashes).
  std::optional<std::string> kernel_base_url;
};

class SharedGatewaySession {
 public:
  explicit SharedGatewaySession(GatewaySession initial) : state_(std::move(initial)) {}
  SharedGatewaySession(const SharedGatewaySession&) = delete;
  SharedGatewaySession& operator=(const SharedGatewaySession&) = delete;

  // A copy of the whole state, taken under the read lock.
  boost::asio::awaitable<GatewaySession> snapshot();
  // A copy of the device id alone, for callers that need nothing else (and
  // so never hold a copy of the capability token).
  boost::asio::awaitable<std::string> device_id();
  // Runs `change` on the state under the write lock. `change` must be a
  // plain assignment-style function: it may not block or suspend.
  boost::asio::awaitable<void> update(std::function<void(GatewaySession&)> change);

 private:
  runtime::AsyncRwLock lock_;
  GatewaySession state_;
};

// Shared by the client runtime, the outbox and every handler that calls the
// gateway or the kernel.
using GatewaySessionHandle = std::shared_ptr<SharedGatewaySession>;

inline GatewaySessionHandle make_gateway_session(std::string device_id) {
  GatewaySession s;
  s.device_id = std::move(device_id);
  return std::make_shared<SharedGatewaySession>(std::move(s));
}

}  // namespace vesk::transport
