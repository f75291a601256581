/*
 * Gathers the home project and device id from the shared session state, hands them to the grid
 * identity code and recasts its result. The two reads are awaited one after the other, before any
 * identity work begins, and a failure from any step leaves here in a single error domain.
 */
#include "client-core/client-runtime/self_attestation.h"

#include "client-core/grid-identity/self_attestation.h"
#include "client-core/session/core_error.h"

namespace vesk::client_runtime {

boost::asio::awaitable<Result<void>> send_self_attestation(const ClientRuntime& rt, std::string capability_token,
                                                           SecretStoreFactory make_store) {
  auto reading_home = rt.policy_state->read([](const DevicePolicyState& state) { return state.home_project; });
  std::optional<std::string> home_project = co_await std::move(reading_home);
  auto reading_device = device_id_of(*rt.session);
  std::string device_id = co_await std::move(reading_device);

  const grid_identity::AttestationTarget target{std::move(device_id), capability_token, std::move(home_project)};
  auto attesting = grid_identity::self_attest(rt.transport, rt.services.blocking, target, std::move(make_store),
                                              rt.clock());
  auto attested = co_await std::move(attesting);
  if (attested.ok()) co_return ok();
  // The post's failures are already the transport's CoreErrors; the steps
  // before it (home project, worker, identity) become Unknown with their text.
  const Error& failure = attested.error();
  // The test is on the domain, not the code: a post failure keeps its own CoreErrc, while a
  // foreign error keeps only its message.
  if (failure.domain() == error_domain(CoreErrc::Unknown)) co_return failure;
  co_return core_error::unknown(failure.message());
}

}  // namespace vesk::client_runtime
