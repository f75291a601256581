/*
 * Downloads one module blob into memory: it copies the credentials out of the session, refuses
 * early if either is unusable, sends the GET and maps the outcome to bytes or an error.
 */
#include "client-core/transport/module_artifact.h"

#include <optional>
#include <utility>

#include "client-core/http/url.h"
#include "client-core/session/core_error.h"
#include "client-core/transport/request.h"

namespace vesk::transport {
namespace {

namespace core_error = session::core_error;

// These statuses come back as answers instead of errors, so that the switch below can give them
// their own meaning. Each needs its case there: without one, its body would be returned as the
// artifact.
constexpr int kOwnStatuses[] = {403, 404};

// Both values are copied in one read of the session, so they belong together and the request runs
// without the session's lock.
struct Credentials {
  std::string device_id;
  std::optional<std::string> token;
};

}  // namespace

boost::asio::awaitable<Result<std::string>> download_module_artifact(const GatewayTransport& transport,
                                                                     const session::SharedGatewaySession& session,
                                                                     std::string_view reference, std::uint64_t cap) {
  auto copy = [](const session::GatewaySession& s) { return Credentials{s.device_id, s.capability_token}; };
  auto copying = session.read(std::move(copy));
  const Credentials credentials = co_await std::move(copying);
  if (!credentials.token) {
    co_return Error(ModuleArtifactErrc::NoCapabilitySession,
                    "no capability session yet (pre-connect) \u2014 install deferred");
  }
  if (credentials.device_id.empty()) {
    co_return Error(ModuleArtifactErrc::NoDeviceId, "device id empty \u2014 install deferred (fail-closed)");
  }

  std::string url = device_url(transport, credentials.device_id, "/module-artifact/");
  url += http::encode_path_segment(reference);
  // A blob, not JSON: its bytes alone are bounded.
  const CallRules rules{
      .name = "module-artifact", .own_statuses = kOwnStatuses, .answer = {cap, 0}, .timeout = kModuleArtifactTimeout};
  auto getting = get(transport, std::move(url), *credentials.token, rules);
  auto answer = co_await std::move(getting);
  if (!answer.ok()) {
    // Passing the cap reaches this point as an error of the HTTP client; it is told apart so that
    // an oversized blob is not reported like a lost connection.
    const Error* client = client_error(answer.error());
    if (client != nullptr && client->is(http::HttpErrc::TooLarge)) {
      co_return core_error::unknown("module artifact exceeds the " + std::to_string(cap) +
                                    "-byte cap \u2014 refused (fail-closed)");
    }
    co_return std::move(answer).error();
  }
  switch (answer->status) {
    case 403:
      co_return core_error::device_revoked(answer->text());
    case 404:
      co_return core_error::module_artifact_not_found(reference);
    // Other non-2xx statuses have already left through the error branch.
    default:
      co_return std::move(answer->body);
  }
}

}  // namespace vesk::transport
