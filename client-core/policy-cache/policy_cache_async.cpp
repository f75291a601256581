/*
 * Runs the blocking cache write and the start-up read as jobs on a blocking pool, so a coroutine
 * can await them without holding up its own thread.
 */
#include "client-core/policy-cache/policy_cache_async.h"

#include <utility>

#include "base/runtime/blocking.h"

namespace vesk::policy_cache {

boost::asio::awaitable<Result<void>> write_policy_cache_async(runtime::BlockingPool& pool,
                                                              state_paths::PolicyCache settings,
                                                              records::DevicePolicy policy,
                                                              const Clock& clock,
                                                              std::shared_ptr<LastWritten> last) {
  // Each job and its awaitable built first, then awaited: GCC 12 destroys
  // temporaries inside a co_await expression twice.
  const auto write = [&] { return write_policy_cache(settings, policy, clock, last.get()); };
  // The job holds references into this coroutine's frame, where the by-value settings, policy and
  // `last` live until it finishes; `clock` and `pool` are the caller's and must outlast the await.
  auto writing = runtime::run_blocking(pool, write);
  co_return co_await std::move(writing);
}

boost::asio::awaitable<std::optional<records::DevicePolicy>> warm_from_cache_async(
    runtime::BlockingPool& pool, state_paths::PolicyCache settings, const Clock& clock) {
  const auto warm = [&] { return warm_from_cache(settings, clock); };
  auto warming = runtime::run_blocking(pool, warm);
  co_return co_await std::move(warming);
}

}  // namespace vesk::policy_cache
