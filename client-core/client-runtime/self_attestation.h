#pragma once
// The opt-in grid self-attestation of the session: right after the first
// successful connect of a run, when VESK_GRID_G0_IDENTITY is exactly "1",
// the device registers its own Ed25519 identity with the gateway. An
// opted-in device that cannot attest does not serve commands: every failure
// ends the session.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/error/result.h"
#include "client-core/client-runtime/session_vocabulary.h"
#include "client-core/secrets/secret_store.h"
#include "client-core/client-runtime/client_runtime.h"

namespace vesk::client_runtime {

// Makes the credential store the identity is kept in (a new one per run).
using SecretStoreFactory = std::function<std::unique_ptr<secrets::SecretStore>()>;

// Reads the home project (device-policy state) and the device id (gateway
// session), loads or creates the identity on the blocking pool, signs the
// attestation (issued now, expiring 31536000 s later) and posts it with
// `capability_token`. Every failure is a CoreError: the transport's for the
// post, CoreErrc::Unknown for the rest ("grid G0: home_project_id unknown
// after connect — cannot self-attest", "grid G0 join: ...", "grid G0
// identity: ...").
boost::asio::awaitable<Result<void>> send_self_attestation(const ClientRuntime& rt, std::string capability_token,
                                                           SecretStoreFactory make_store);

}  // namespace vesk::client_runtime
