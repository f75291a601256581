#include "client-core/policy-cache/cache_time.h"

#include <optional>

#include "base/rfc3339/rfc3339.h"

namespace vesk::policy_cache {

std::string format_cached_at(WallTime t) { return format_rfc3339_offset(t); }

bool is_stale(std::string_view cached_at, std::uint32_t grace_hours, WallTime now) {
  const std::optional<UtcInstant> at = parse_rfc3339(cached_at);
  if (!at) return true;
  // At most 4294967295 h = 1.5e13 s past a year-9999 date: far inside int64,
  // so a huge grace is simply never reached.
  const UtcInstant expiry = plus(*at, static_cast<std::int64_t>(grace_hours) * 3600);
  return to_utc_instant(now) >= expiry;
}

}  // namespace vesk::policy_cache
