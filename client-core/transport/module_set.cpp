/*
 * Fetches the device's desired module set and reads it into a record. Call failures pass through
 * unchanged, a 403 becomes a revoked device, and a body that does not read becomes a network
 * error.
 */
#include "client-core/transport/module_set.h"

#include "client-core/session/core_error.h"
#include "client-core/transport/request.h"

namespace vesk::transport {
namespace {

namespace core_error = session::core_error;

// Has a 403 handed back as an answer, so its body text can go into the revocation error.
constexpr int kRevoked[] = {403};

}  // namespace

boost::asio::awaitable<Result<records::ModuleSetResponse>> fetch_module_set(const GatewayTransport& transport,
                                                                           std::string device_id,
                                                                           std::string bearer_token) {
  const CallRules rules{.name = "module-set", .own_statuses = kRevoked, .answer = kModuleSetAnswer};
  std::string url = device_url(transport, device_id, "/module-set");
  auto fetching = get(transport, std::move(url), bearer_token, rules);
  auto answer = co_await std::move(fetching);
  if (!answer.ok()) co_return std::move(answer).error();
  // Has to come before the body is read as a module set, because a 403 also arrives here as a
  // successful call.
  if (answer->status == 403) co_return core_error::device_revoked(answer->text());
  auto set = read_answer<records::ModuleSetResponse>(transport, *answer, rules);
  if (!set.ok()) co_return core_error::network("module-set reply unreadable: " + set.error().message());
  co_return std::move(set).value();
}

}  // namespace vesk::transport
