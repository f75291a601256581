#pragma once
// The two calls that report a command's outcome to the gateway. Neither
// retries: retrying and reconnecting are the caller's decisions.
//
// The calls take the transport by reference: it must outlive the call (the
// holders keep theirs for the life of the agent).

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/error/result.h"
#include "client-core/transport/transport.h"
#include "json/core/value.h"

namespace vesk::transport {

// POST {base}/devices/{device}/commands/{command}/complete with the body
// {"response_payload": result}. 2xx is success, 401 CoreErrc::AuthExpired,
// anything else CoreErrc::Unknown "ack <status line>: <body>". The body of a
// 2xx or 401 answer is not read; of any other, only the first
// http::kMaxErrorBodyBytes, marked as cut when there was more.
boost::asio::awaitable<Result<void>> complete_command(const GatewayTransport& transport, std::string device_id,
                                                      std::string command_id, std::string bearer_token,
                                                      json::Value result);

// POST {base}/devices/{device}/commands/{command}/fail with the body
// {"error": ..., "response_payload": ... (only when given), "terminal": ...}.
// 2xx and 409 (the gateway already holds an outcome) are success, 401
// CoreErrc::AuthExpired, anything else CoreErrc::Unknown
// "fail <status line>: <body>". Bodies as for complete (a 409 body is not
// read either).
boost::asio::awaitable<Result<void>> fail_command(const GatewayTransport& transport, std::string device_id,
                                                  std::string command_id, std::string bearer_token,
                                                  std::string error_text, bool terminal,
                                                  std::optional<json::Value> result);

}  // namespace vesk::transport
