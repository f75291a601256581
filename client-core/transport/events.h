#pragma once
// The device event call: one event per request, posted by the outbox
// delivery. The body (the event envelope) is built by the caller.
//
// The call takes the transport by reference: it must outlive the call.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error/result.h"
#include "client-core/http/answer_bounds.h"
#include "client-core/transport/transport.h"
#include "json/core/record.h"

namespace vesk::transport {

// The gateway's answer to one event. Other members are ignored.
struct DeviceEventAck {
  // The key the gateway recorded; read, not compared with the one sent.
  std::string idempotency_key;
  // "accepted" and "duplicate" mean delivered; anything else does not.
  std::string status;
  // Why an event was not delivered; absent or null when not given.
  std::optional<std::string> reason;
  // The gateway's id of the event; only logged.
  std::optional<std::string> server_event_id;
};
inline auto json_describe(json::Of<DeviceEventAck>) {
  using A = DeviceEventAck;
  return json::record<A>("DeviceEventAck", json::required("idempotencyKey", &A::idempotency_key),
                         json::required("status", &A::status), json::optional("reason", &A::reason),
                         json::optional("serverEventId", &A::server_event_id));
}

// What one acknowledgement may hold. Each event the outbox posts is answered
// by one, so without these the gateway chooses what every event costs: 4 MiB
// of small numbers beside the four members built a tree of over 100 MB and
// held the agent at a whole core while a module's events flowed. A real one
// is a few hundred bytes and a dozen values.
inline constexpr std::uint64_t kMaxEventAckBytes = 64 * 1024;
inline constexpr std::size_t kMaxEventAckValues = 1024;
inline constexpr http::AnswerBounds kEventAckAnswer{kMaxEventAckBytes, kMaxEventAckValues};

// POST {base}/devices/{device}/events with `envelope_json` as the body and
// the capability token as bearer. 2xx: the body read as a DeviceEventAck; an
// empty or unreadable body, one past kMaxEventAckBytes or kMaxEventAckValues,
// or one that is not such a record, is CoreErrc::Network (the event is then
// retried like any lost answer). 401
// CoreErrc::AuthExpired; anything else CoreErrc::Unknown
// "event push <status line>: <body>".
boost::asio::awaitable<Result<DeviceEventAck>> push_device_event(const GatewayTransport& transport,
                                                                 std::string device_id, std::string bearer_token,
                                                                 std::string envelope_json);

}  // namespace vesk::transport
