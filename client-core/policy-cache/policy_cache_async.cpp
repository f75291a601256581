#include "client-core/policy-cache/policy_cache_async.h"

#include "base/runtime/blocking.h"

namespace vesk::policy_cache {

boost::asio::awaitable<Result<void>> write_policy_cache_async(runtime::BlockingPool& pool,
                                                              state_paths::PolicyCache settings,
                                                              records::DevicePolicy policy,
                                                              const Clock& clock,
                                                              std::shared_ptr<LastWritten> last) {
  co_return co_await runtime::run_blocking(
      pool, [&] { return write_policy_cache(settings, policy, clock, last.get()); });
}

boost::asio::awaitable<std::optional<records::DevicePolicy>> warm_from_cache_async(
    runtime::BlockingPool& pool, state_paths::PolicyCache settings, const Clock& clock) {
  co_return co_await runtime::run_blocking(pool, [&] { return warm_from_cache(settings, clock); });
}

}  // namespace vesk::policy_cache
