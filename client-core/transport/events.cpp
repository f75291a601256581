/*
 * Posts one event envelope below the device's address and returns the gateway's acknowledgement. A
 * failed call passes its error on unchanged, while an answer that cannot be read becomes a network
 * error. The acknowledgement's status is not judged here: one that says neither "accepted" nor
 * "duplicate" is still a successful result, which the caller has to inspect.
 */
#include "client-core/transport/events.h"

#include "client-core/session/core_error.h"
#include "client-core/transport/request.h"
#include "json/core/reader.h"

namespace vesk::transport {

boost::asio::awaitable<Result<DeviceEventAck>> push_device_event(const GatewayTransport& transport,
                                                                 std::string device_id, std::string bearer_token,
                                                                 std::string envelope_json) {
  const CallRules rules{.name = "event push",
                        .answer = kEventAckAnswer,
                        .max_error_body_bytes = kShownErrorBodyBytes};
  std::string url = device_url(transport, device_id, "/events");
  auto posting = post_json(transport, std::move(url), bearer_token, std::move(envelope_json), rules);
  auto sent = co_await std::move(posting);
  if (!sent.ok()) co_return std::move(sent).error();
  auto ack = read_answer<DeviceEventAck>(transport, *sent, rules);
  if (!ack.ok()) co_return session::core_error::network("event ack unreadable: " + ack.error().message());
  co_return std::move(ack).value();
}

}  // namespace vesk::transport
