#pragma once
// The grid self-attestation call: the device announces the public half of
// its grid identity in a signed record.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/error/result.h"
#include "client-core/transport/transport.h"

namespace vesk::transport {

// POST {base}/devices/{device}/grid-attestation with the attestation record
// (compact JSON) as the body and the capability token as bearer. 2xx is
// success (the body is not read), 401 CoreErrc::AuthExpired, anything else
// CoreErrc::Unknown "grid-attestation <status line>: <body>".
boost::asio::awaitable<Result<void>> post_grid_attestation(const GatewayTransport& transport, std::string device_id,
                                                           std::string bearer_token, std::string attestation_json);

}  // namespace vesk::transport
