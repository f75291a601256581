/*
 * Registers the device's grid identity with the gateway as one coroutine. It loads the key pair on
 * a blocking worker, signs the attestation back in the coroutine, destroys the key and then posts
 * the finished body. Failures before the post carry a SelfAttestErrc, while a failed post returns
 * the transport's own error.
 */
#include "client-core/grid-identity/self_attestation.h"

#include <exception>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "client-core/grid-identity/grid_identity.h"
#include "client-core/transport/attestation.h"

namespace vesk::grid_identity {
namespace {

constexpr std::string_view kTarget = "client_core::grid_identity";

}  // namespace

// The reference parameters are used after suspension points, so gateway, target and clock must
// outlive the coroutine, as must the text behind the capability token's view.
boost::asio::awaitable<Result<std::string>> self_attest(const transport::GatewayTransport& gateway,
                                                        runtime::BlockingPool& blocking,
                                                        const AttestationTarget& target, StoreFactory make_store,
                                                        const Clock& clock) {
  // Checked first, so that without a project id no store is made and no seed is drawn.
  if (!target.home_project_id) {
    co_return Error(SelfAttestErrc::HomeProjectUnknown,
                    "grid G0: home_project_id unknown after connect \xE2\x80\x94 cannot self-attest");
  }

  // A named task, not a temporary inside the co_await expression (GCC 12
  // destroys such temporaries twice).
  auto task = [store = make_store(), device_id = target.device_id]() mutable {
    // The closure owns the store and a copy of the device id, so the worker borrows nothing from
    // the coroutine. It is mutable because the store is moved out of it.
    return load_or_create_task(std::move(store), device_id);
  };
  auto loading = runtime::run_blocking_caught(blocking, std::move(task));
  runtime::Caught<Result<GridIdentity>> loaded = co_await std::move(loading);
  // There are two layers of failure: the outer one says the worker did not finish normally, the
  // inner one that it finished with an identity error. The inner result may be looked at after the
  // outer one has passed.
  if (!loaded.ok()) co_return Error(SelfAttestErrc::Join, "grid G0 join: " + loaded.failure);
  if (!loaded->ok()) {
    co_return loaded->error().caused(SelfAttestErrc::Identity, "grid G0 identity: " + loaded->error().message());
  }

  std::string fingerprint;
  std::string body;
  {
    // The key pair lives only for the signature.
    const GridIdentity identity = std::move(*loaded).value();
    // The move has already zeroed the secret bytes left here; the reset drops the emptied object
    // as well.
    loaded.value.reset();
    const AttestationTimes times = attestation_times(clock);
    auto attestation =
        build_device_attestation(identity, target.device_id, *target.home_project_id, times.issued_at, times.expires_at);
    if (!attestation.ok()) {
      co_return attestation.error().caused(SelfAttestErrc::Identity,
                                           "grid G0 identity: " + attestation.error().message());
    }
    // Both strings are copied out so that the key is gone before the coroutine suspends for the
    // network.
    fingerprint = attestation->proof_of_possession.kid;
    body = attestation_request_json(*attestation);
  }

  // The device id is outside text: the transport encodes it as one path
  // segment.
  std::string bearer(target.capability_token);
  auto posting = transport::post_grid_attestation(gateway, target.device_id, std::move(bearer), std::move(body));
  auto sent = co_await std::move(posting);
  if (!sent.ok()) co_return std::move(sent).error();
  // Reached after the gateway has accepted the post. The log line carries the fingerprint, which
  // derives from the public key.
  log::info(kTarget, "grid G0: self-attested identity registered (fingerprint " + fingerprint + ")");
  co_return fingerprint;
}

}  // namespace vesk::grid_identity
