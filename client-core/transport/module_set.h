#pragma once
// The module-set fetch of a module reconcile: the desired module set as the
// gateway holds it now.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/error/result.h"
#include "client-core/http/answer_bounds.h"
#include "client-core/records/module_set_response.h"
#include "client-core/transport/transport.h"

namespace vesk::transport {

// What a module set may hold: the desired modules with their artifacts,
// configurations and grants, some tens of KiB; two million small values
// built a tree of over 100 MB at every module.reconcile doorbell.
inline constexpr http::AnswerBounds kModuleSetAnswer{2 * 1024 * 1024, 65536};

// GET {base}/devices/{device}/module-set with the capability token as
// bearer. 2xx: the body read as a ModuleSetResponse (one JSON value, only
// white space after it; revision and set_digest required) within
// kModuleSetAnswer, unknown members skipped unbuilt; an unreadable one (past
// either bound included) CoreErrc::Network; 401 CoreErrc::AuthExpired; 403 CoreErrc::DeviceRevoked
// with the body text; anything else CoreErrc::Unknown
// "module-set <status line>: <body>". A transport failure is
// CoreErrc::Network.
boost::asio::awaitable<Result<records::ModuleSetResponse>> fetch_module_set(const GatewayTransport& transport,
                                                                           std::string device_id,
                                                                           std::string bearer_token);

}  // namespace vesk::transport
