#pragma once
// The shared state of the gateway connection. Connect writes the device id,
// capability token and kernel address; operator.session.set writes the
// operator session; everything that calls the gateway or the kernel reads a
// copy. It sits in a runtime::Shared cell, whose lock is only ever held for a
// copy or an assignment, so no caller can hold it across a network call.

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/shared.h"

namespace vesk::session {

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

using SharedGatewaySession = runtime::Shared<GatewaySession>;

// What the answers of the gateway and the kernel cost the agent, shared by
// every road that reads them (the session's own calls and those a pulled
// command makes): the session loop paces its pulls by `values` and backs off
// after a cycle in which `unreadable` grew, so a call that counts elsewhere,
// or not at all, is a call the gateway can make the agent repeat at will.
struct AnswerCosts {
  // The JSON values the readers went through; an answer refused past a
  // bound counts its whole value bound.
  std::atomic<std::uint64_t> values{0};
  // The success answers that could not be read: past a bound (bytes or
  // values) or not the record the call reads.
  std::atomic<std::uint64_t> unreadable{0};
};

// Shared by the client runtime, the outbox and every handler that calls the
// gateway or the kernel.
using GatewaySessionHandle = std::shared_ptr<SharedGatewaySession>;

// A new session holding `device_id` and nothing else.
GatewaySessionHandle make_gateway_session(std::string device_id);

// A copy of the device id alone, for callers that need nothing else (and so
// never hold a copy of the capability token).
boost::asio::awaitable<std::string> device_id_of(const SharedGatewaySession& session);

// A copy of the capability token alone, taken under the read lock; none
// before the first connect.
boost::asio::awaitable<std::optional<std::string>> capability_token_of(const SharedGatewaySession& session);

}  // namespace vesk::session
