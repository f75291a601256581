#pragma once
// The gateway transport: the gateway base address and the configured HTTP
// client every gateway call goes through (request.h), one file per call
// family beside it (commands.h: complete and fail; attestation.h: the grid
// self-attestation; connect.h: connect; module_set.h: the module-set fetch).
//
// Ids from outside (device id, command id) are percent-encoded as path
// segments when they go into a URL, so an id such as "../x" or "a?b" cannot
// send an authenticated request elsewhere; ordinary ids are unchanged.
//
// The calls take the transport by reference: it must outlive the call (the
// holders keep theirs for the life of the agent).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/http/http_client.h"
#include "client-core/session/gateway_session.h"

namespace vesk::transport {

struct GatewayTransport {
  // The configured gateway address with every trailing "/" removed; not
  // validated further (a malformed one fails at the first request). The
  // kernel's road holds the kernel's origin here.
  std::string base_url;
  http::Client client;
  // What this road's answers cost, shared by its copies and, in the agent,
  // by every road it builds (session::SharedClientState::answer_costs): the
  // session loop paces its pulls by it and backs off after a cycle whose
  // calls met an unreadable answer, as after a failed pull. Null: not
  // counted (tests of a call alone).
  std::shared_ptr<session::AnswerCosts> costs{};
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
  // Where the road's answers are counted; null: a count of its own.
  std::shared_ptr<session::AnswerCosts> costs{};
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

}  // namespace vesk::transport
