#pragma once
// The gateway transport: the gateway base address and the configured HTTP
// client every gateway call goes through, plus the two calls that report a
// command's outcome.
//
// Ids from outside (device id, command id) are percent-encoded as path
// segments when they go into a URL, so an id such as "../x" or "a?b" cannot
// send an authenticated request elsewhere; ordinary ids are unchanged.
//
// The calls take the transport by reference: it must outlive the call (the
// holders keep theirs for the life of the agent).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/http/http_client.h"
#include "client-core/transport/core_error.h"
#include "json/core/value.h"

namespace vesk::transport {

struct GatewayTransport {
  // The configured gateway address with every trailing "/" removed; not
  // validated further (a malformed one fails at the first request).
  std::string base_url;
  http::Client client;
};

// Largest 2xx body of a gateway call that sets no limit of its own: the
// gateway answers with JSON records, the largest of them (the connect reply)
// far below this. Calls that fetch more (module artifacts) set their own
// limit on the request.
inline constexpr std::uint64_t kGatewayMaxBodyBytes = 4 * 1024 * 1024;

struct TransportOptions {
  // Overall time-out of a request that sets none of its own.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{5'000};
  std::uint64_t max_body_bytes = kGatewayMaxBodyBytes;
};

// The value of the x-client-version header: the version unchanged, or
// "0.0.0" when it holds a control character other than tab (0x00-0x08,
// 0x0A-0x1F, 0x7F), since such a value cannot be sent as a header.
std::string client_version_value(std::string_view version);

// A client with x-client-version among its default headers. Also used for
// the other versioned clients of the agent (no overall time-out there);
// `max_body_bytes` is the body limit of requests that set none.
Result<http::Client> build_versioned_http_client(std::string_view version, std::chrono::milliseconds connect_timeout,
                                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                                 std::uint64_t max_body_bytes = http::kDefaultMaxBodyBytes);

// A transport to `base_url` whose client sends x-client-version `version`.
// A client that cannot be built is CoreErrc::Network.
Result<GatewayTransport> new_gateway_transport(std::string_view base_url, std::string_view version,
                                               const TransportOptions& options = {});

// base_url + "/devices/" + device id (encoded) + `rest` (already a path).
std::string device_url(const GatewayTransport& transport, std::string_view device_id, std::string_view rest);

// The body of an answer as text for error messages: invalid UTF-8 sequences
// become U+FFFD, so the text can go into logs and JSON files.
std::string body_text(std::string_view body);

// The text of an error answer's body as it goes into an error message: the
// body_text of what was kept and, when the client kept only the beginning
// (Response::body_cut), that beginning without a character cut in two and
// the marker " …[body cut after <n> bytes]" (n: the bytes kept).
std::string error_body_text(const http::Response& response);

// POST {base}/devices/{device}/commands/{command}/complete with the body
// {"response_payload": result}. 2xx is success, 401 CoreErrc::AuthExpired,
// anything else CoreErrc::Unknown "ack <status line>: <body>". No retry.
// The body of a 2xx or 401 answer is not read; of any other, only the first
// http::kMaxErrorBodyBytes, marked as cut when there was more.
boost::asio::awaitable<Result<void>> complete_command(const GatewayTransport& transport, std::string device_id,
                                                      std::string command_id, std::string bearer_token,
                                                      json::Value result);

// POST {base}/devices/{device}/commands/{command}/fail with the body
// {"error": ..., "response_payload": ... (only when given), "terminal": ...}.
// 2xx and 409 (the gateway already holds an outcome) are success, 401
// CoreErrc::AuthExpired, anything else CoreErrc::Unknown
// "fail <status line>: <body>". No retry. Bodies as for complete (a 409
// body is not read either).
boost::asio::awaitable<Result<void>> fail_command(const GatewayTransport& transport, std::string device_id,
                                                  std::string command_id, std::string bearer_token,
                                                  std::string error_text, bool terminal,
                                                  std::optional<json::Value> result);

}  // namespace vesk::transport
