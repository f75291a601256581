/*
 * Sends one state report through post_json; a failure's error goes back to the caller unchanged.
 */
#include "client-core/transport/state.h"

#include "client-core/transport/request.h"

namespace vesk::transport {

boost::asio::awaitable<Result<void>> post_device_state(const GatewayTransport& transport, std::string bearer_token,
                                                       std::string report_json) {
  const CallRules rules{.name = "state", .answer = http::kBodyUnread, .max_error_body_bytes = kShownErrorBodyBytes};
  std::string url = transport.base_url + "/devices/state";
  // post_json takes the token as a view: bearer_token, a parameter of this coroutine, stays alive
  // until the await below is done.
  auto posting = post_json(transport, std::move(url), bearer_token, std::move(report_json), rules);
  auto sent = co_await std::move(posting);
  if (!sent.ok()) co_return std::move(sent).error();
  co_return ok();
}

}  // namespace vesk::transport
