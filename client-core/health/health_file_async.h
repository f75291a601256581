#pragma once
// The health file write for the session's coroutine: the file work runs on
// the blocking pool. Include only from async code.

#include <boost/asio/awaitable.hpp>

#include "base/runtime/blocking_pool.h"
#include "client-core/health/health_file.h"

namespace vesk::health {

// write_snapshot on the blocking pool; `snapshot` is read, never changed, and
// must outlive the await (the session owns it).
boost::asio::awaitable<Result<void>> write_snapshot_async(runtime::BlockingPool& pool,
                                                          std::filesystem::path path,
                                                          const HealthSnapshot& snapshot);

}  // namespace vesk::health
