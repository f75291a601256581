#include "client-core/audit/audit_log_async.h"

#include "base/rfc3339/rfc3339.h"
#include "base/runtime/blocking.h"

namespace vesk::audit {

boost::asio::awaitable<Result<void>> append_record_async(runtime::BlockingPool& pool,
                                                         std::filesystem::path path,
                                                         AuditRecord record) {
  co_return co_await runtime::run_blocking(pool, [&] { return append_record(path, record); });
}

boost::asio::awaitable<Result<void>> write_audit_line_async(
    runtime::BlockingPool& pool, std::filesystem::path path, const command::DeviceCommand& cmd,
    bool policy_allowed, std::optional<std::int32_t> exit_code, std::uint64_t duration_ms,
    std::optional<std::string> error, const Clock& clock) {
  AuditRecord record =
      command_record(cmd, now_rfc3339(clock), policy_allowed, exit_code, duration_ms, std::move(error));
  co_return co_await append_record_async(pool, std::move(path), std::move(record));
}

}  // namespace vesk::audit
