#pragma once
// The connect call: the one request that presents the bootstrap token (never
// the capability token) and receives the capability session.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/http/answer_bounds.h"
#include "client-core/records/connect_response.h"
#include "client-core/transport/transport.h"

namespace vesk::transport {

// What a connect reply may hold. A real one (a few projects' policies, the
// desired modules, a keyset, a few catalogs) is some tens of KiB and a few
// thousand values; two million small values built a tree of over 100 MB at
// every reconnect. At this bound the tree stays within a few MB.
inline constexpr http::AnswerBounds kConnectAnswer{2 * 1024 * 1024, 65536};

// The longest each text of the reply's own may be: the capability token
// goes out as a header of every later call (a real one is a few hundred
// bytes), the other texts (session id, expiry, server time, module-set
// digest, project statuses) are names and stamps; a project id is held to
// the one bound of a project id (command::kProjectIdBytes), which a
// command naming it is read within. Past any the reply is unreadable, as
// past its values.
inline constexpr std::size_t kMaxCapabilityTokenBytes = 16 * 1024;
inline constexpr std::size_t kMaxConnectTextBytes = 1024;

// POST {base}/devices/connect with "Authorization: Bearer <bootstrap token>"
// and `body` (compact JSON) as application/json. By status:
//   2xx: the body read as a ConnectResponse (one JSON value, only white space
//        after it) within kConnectAnswer, unknown members skipped unbuilt;
//        an unreadable body (the empty one of a 204, one past either bound,
//        one with a text past kMaxCapabilityTokenBytes,
//        kMaxConnectTextBytes or command::kProjectIdBytes, or a policy
//        whose `extra` members pass records::kMaxExtraDepth or
//        kMaxExtraValues, included) is
//        CoreErrc::Network, counted as unreadable (the loop backs off);
//   401: CoreErrc::DeviceRevoked with the body text when the body contains
//        "token_revoked", "terminal":true or "terminal": true (quotes
//        included, at most one blank after the colon); CoreErrc::AuthExpired
//        otherwise;
//   403: CoreErrc::DeviceRevoked with the body text (empty allowed);
//   409, 422: CoreErrc::ManifestRejected with the body text;
//   429: CoreErrc::RateLimited with the Retry-After seconds, or none;
//   others: CoreErrc::Unknown "connect <status line>: <body>".
// A transport failure is CoreErrc::Network.
boost::asio::awaitable<Result<records::ConnectResponse>> post_connect(const GatewayTransport& transport,
                                                                      std::string bootstrap_token, std::string body);

// The delay of a Retry-After value: used only when every byte is visible
// ASCII or a tab; trimmed of blanks and tabs, an optional "+" and then an
// unsigned 64-bit decimal number. Anything else (an HTTP date, a fraction,
// a minus sign, an overflow, no value) gives none.
std::optional<std::uint64_t> parse_retry_after(const std::string* value);

}  // namespace vesk::transport
