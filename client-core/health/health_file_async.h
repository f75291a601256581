#pragma once
// The health file write for the session's coroutine: the file work runs on
// the blocking pool. Include only from async code.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client-core/health/health_file.h"

namespace vesk::health {

// write_snapshot on the blocking pool; `snapshot` is read, never changed, and
// must outlive the await (the session owns it).
boost::asio::awaitable<Result<void>> write_snapshot_async(boost::asio::thread_pool& pool,
                                                          std::filesystem::path path,
                                                          const HealthSnapshot& snapshot);

}  // namespace vesk::health
