/*
 * Posts the attestation record to the gateway as given and reduces the answer to success or the
 * error from post_json.
 */
#include "client-core/transport/attestation.h"

#include "client-core/transport/request.h"

namespace vesk::transport {

// The strings are taken by value and live in the coroutine frame; transport is a reference and
// must outlast the call.
boost::asio::awaitable<Result<void>> post_grid_attestation(const GatewayTransport& transport, std::string device_id,
                                                           std::string bearer_token, std::string attestation_json) {
  const CallRules rules{.name = "grid-attestation", .answer = http::kBodyUnread, .max_error_body_bytes = kShownErrorBodyBytes};
  std::string url = device_url(transport, device_id, "/grid-attestation");
  auto posting = post_json(transport, std::move(url), bearer_token, std::move(attestation_json), rules);
  auto sent = co_await std::move(posting);
  if (!sent.ok()) co_return std::move(sent).error();
  co_return ok();
}

}  // namespace vesk::transport
