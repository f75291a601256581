#pragma once
// The device state report call: what the agent can offer (local models, the
// model host) and how its modules are doing. One-way: nothing of the
// gateway's answer is used.
//
// The call takes the transport by reference: it must outlive the call.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/error/result.h"
#include "client-core/transport/transport.h"

namespace vesk::transport {

// POST {base}/devices/state with `report_json` (compact JSON) as the body
// and the capability token as bearer; the token names the device, the path
// carries no device id. 2xx is success (the body is not read), 401
// CoreErrc::AuthExpired, anything else CoreErrc::Unknown
// "state <status line>: <body>".
boost::asio::awaitable<Result<void>> post_device_state(const GatewayTransport& transport, std::string bearer_token,
                                                       std::string report_json);

}  // namespace vesk::transport
