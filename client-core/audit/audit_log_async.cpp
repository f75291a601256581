/*
 * Carries audit appends from coroutines to the blocking pool: the record is complete before the
 * pool job is made, and the job's Result comes back through the await unchanged.
 */
#include "client-core/audit/audit_log_async.h"

#include <utility>

#include "base/rfc3339/rfc3339.h"
#include "base/runtime/blocking.h"

namespace vesk::audit {

boost::asio::awaitable<Result<void>> append_record_async(runtime::BlockingPool& pool,
                                                         std::filesystem::path path,
                                                         AuditRecord record) {
  // The job and its awaitable built first, then awaited: GCC 12 destroys
  // temporaries inside a co_await expression twice.
  const auto append = [&] { return append_record(path, record); };
  // The job reads path and record by reference, so both are by-value parameters, held in this
  // coroutine's frame while it awaits.
  auto appending = runtime::run_blocking(pool, append);
  co_return co_await std::move(appending);
}

boost::asio::awaitable<Result<void>> write_audit_line_async(
    runtime::BlockingPool& pool, std::filesystem::path path, const command::DeviceCommand& cmd,
    bool policy_allowed, std::optional<std::int32_t> exit_code, std::uint64_t duration_ms,
    std::optional<std::string> error, const Clock& clock) {
  // The payload is hashed here, in the coroutine itself, so the pool job needs neither cmd nor
  // clock.
  AuditRecord record =
      command_record(cmd, now_rfc3339(clock), policy_allowed, exit_code, duration_ms, std::move(error));
  auto appending = append_record_async(pool, std::move(path), std::move(record));
  co_return co_await std::move(appending);
}

}  // namespace vesk::audit
