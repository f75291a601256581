#pragma once
// The module artifact call: GET {gateway}/devices/{device id}/module-
// artifact/{reference} with the capability token, which returns one blob of
// a module install (the signed manifest or the module binary) by its
// SHA-256. The body is held in memory and bounded by the caller's cap,
// counted in decoded bytes as they arrive: the transfer stops at the first
// byte past the cap (or before the first byte when the announced length is
// already over it), so no more than the cap is ever held. Nothing is written
// to disk and nothing is logged; the caller checks the bytes.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/session/gateway_session.h"
#include "client-core/transport/transport.h"

namespace vesk::transport {

// The two refusals before anything is sent; every other error is a
// session::CoreErrc (see download_module_artifact).
enum class ModuleArtifactErrc {
  NoCapabilitySession,  // "no capability session yet (pre-connect) — install deferred"
  NoDeviceId,           // "device id empty — install deferred (fail-closed)"
};
constexpr std::string_view error_domain(ModuleArtifactErrc) { return "transport::module_artifact"; }

// Whole-request time-out of one artifact download.
inline constexpr std::chrono::seconds kModuleArtifactTimeout{600};

// Fetches the blob `reference` (64 lower-case hex characters, percent-encoded
// as a path segment like the device id) and returns its bytes, or one error
// whose message is the whole text:
//   no token yet (checked first)       ModuleArtifactErrc::NoCapabilitySession
//   empty device id                    ModuleArtifactErrc::NoDeviceId
//   send, time-out or body read error  CoreErrc::Network  "network error: ..."
//   401                                CoreErrc::AuthExpired
//   403                                CoreErrc::DeviceRevoked  + body text
//   404                                CoreErrc::ModuleArtifactNotFound  + reference
//   other non-2xx                      CoreErrc::Unknown "unknown error: module-artifact <status line>: <body>"
//   body over the cap                  CoreErrc::Unknown "unknown error: module artifact exceeds the
//                                        <cap>-byte cap — refused (fail-closed)"
// The session's lock is held only to copy the device id and the token.
boost::asio::awaitable<Result<std::string>> download_module_artifact(const GatewayTransport& transport,
                                                                     const session::SharedGatewaySession& session,
                                                                     std::string_view reference, std::uint64_t cap);

}  // namespace vesk::transport
