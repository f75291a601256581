/*
 * Hands the blocking snapshot write to the pool and gives the awaiting coroutine its result.
 */
#include "client-core/health/health_file_async.h"

#include "base/runtime/blocking.h"

namespace vesk::health {

boost::asio::awaitable<Result<void>> write_snapshot_async(runtime::BlockingPool& pool,
                                                          std::filesystem::path path,
                                                          const HealthSnapshot& snapshot) {
  // The captures are references: the coroutine stays suspended, its frame alive, until the work is
  // done.
  co_return co_await runtime::run_blocking(pool, [&] { return write_snapshot(path, snapshot); });
}

}  // namespace vesk::health
