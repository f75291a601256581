#pragma once
// The gateway session's once-per-run grid self-attestation: load or create
// the grid identity on a blocking worker, sign the attestation and post it to
// the gateway through the transport. Include only from asynchronous code
// (Asio).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/runtime/blocking_pool.h"
#include "base/time/clock.h"
#include "client-core/secrets/secret_store.h"
#include "client-core/transport/transport.h"

namespace vesk::grid_identity {

// Display texts of the failures before anything is sent:
//   HomeProjectUnknown  "grid G0: home_project_id unknown after connect — cannot self-attest"
//   Join                "grid G0 join: " + why the worker ended abnormally
//   Identity            "grid G0 identity: " + the grid identity error's text
// The gateway's answer fails as the transport maps it (a CoreError: network,
// auth expired, or unknown "grid-attestation <status line>: <body>").
enum class SelfAttestErrc { HomeProjectUnknown, Join, Identity };
constexpr std::string_view error_domain(SelfAttestErrc) { return "grid_attestation"; }

// What the step reads of the gateway session.
struct AttestationTarget {
  std::string device_id;
  std::string_view capability_token;  // sent as the bearer token, never logged
  std::optional<std::string> home_project_id;
};

// Makes the store object handed to the identity task (a new one per run).
using StoreFactory = std::function<std::unique_ptr<secrets::SecretStore>()>;

// Runs the step; returns the fingerprint that the gateway registered. The
// identity's private half is wiped before this returns, whatever the outcome.
boost::asio::awaitable<Result<std::string>> self_attest(const transport::GatewayTransport& gateway,
                                                        runtime::BlockingPool& blocking,
                                                        const AttestationTarget& target, StoreFactory make_store,
                                                        const Clock& clock);

}  // namespace vesk::grid_identity
