/*
 * Turns a module's count of failures into a wait and files the resulting retry time in the
 * supervisor's failure table, under that table's lock.
 */
#include "client-core/module-supervisor/backoff.h"

#include <algorithm>
#include <limits>

#include "client-core/module-supervisor/supervisor.h"

namespace vesk::module_supervisor {

std::chrono::seconds failure_delay(std::uint32_t failures) {
  // Capped before the shift: 30 << 10 is 30720 and fits, while shifting by an unbounded count
  // would be undefined.
  const std::uint32_t exponent = std::min<std::uint32_t>(failures, 10);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{30} << exponent, 600));
}

boost::asio::awaitable<void> record_failure(ModuleSupervisor& supervisor, const ModuleKey& key) {
  auto guard = co_await supervisor.failures.lock.lock();
  ModuleFailureRecord& record = supervisor.failures.records[key];
  // Stops at the maximum, since wrapping to 0 would cut the wait from 600 s to 30 s.
  if (record.failures < std::numeric_limits<std::uint32_t>::max()) ++record.failures;
  const std::int64_t delay_ms = failure_delay(record.failures).count() * 1000;
  const std::int64_t now_ms = now_unix_ms(supervisor);
  // A clock far in the future must not wrap the retry time into the past.
  record.retry_at_ms = now_ms > std::numeric_limits<std::int64_t>::max() - delay_ms
                           ? std::numeric_limits<std::int64_t>::max()
                           : now_ms + delay_ms;
}

}  // namespace vesk::module_supervisor
