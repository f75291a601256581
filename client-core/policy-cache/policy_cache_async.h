#pragma once
// The policy cache file work for coroutines, on the blocking pool. Include
// only from async code.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/runtime/blocking_pool.h"
#include "client-core/policy-cache/policy_cache.h"

namespace vesk::policy_cache {

// write_policy_cache on the blocking pool. The caller (connect) logs a failure
// as "policy cache write failed: ..." and goes on.
boost::asio::awaitable<Result<void>> write_policy_cache_async(runtime::BlockingPool& pool,
                                                              state_paths::PolicyCache settings,
                                                              records::DevicePolicy policy,
                                                              const Clock& clock,
                                                              std::shared_ptr<LastWritten> last = nullptr);

// warm_from_cache on the blocking pool.
boost::asio::awaitable<std::optional<records::DevicePolicy>> warm_from_cache_async(
    runtime::BlockingPool& pool, state_paths::PolicyCache settings,
    const Clock& clock);

}  // namespace vesk::policy_cache
