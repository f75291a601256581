#pragma once
// The audit log appends for coroutines: the file work runs on the blocking
// pool. Include only from async code.

#include <boost/asio/awaitable.hpp>

#include "base/runtime/blocking_pool.h"
#include "client-core/audit/audit_log.h"

namespace vesk::audit {

boost::asio::awaitable<Result<void>> append_record_async(runtime::BlockingPool& pool,
                                                         std::filesystem::path path,
                                                         AuditRecord record);

// Builds the command record (timestamped now, before the file work) and
// appends it on the blocking pool; `cmd` must outlive the await.
boost::asio::awaitable<Result<void>> write_audit_line_async(
    runtime::BlockingPool& pool, std::filesystem::path path, const command::DeviceCommand& cmd,
    bool policy_allowed, std::optional<std::int32_t> exit_code, std::uint64_t duration_ms,
    std::optional<std::string> error, const Clock& clock);

}  // namespace vesk::audit
