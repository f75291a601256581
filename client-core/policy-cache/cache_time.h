#pragma once
// Time texts of the policy cache: the `cachedAt` form the agent writes and
// the offline-grace staleness rule. Both rest on base/rfc3339, so cachedAt is
// read with the same rules as every other time text of the agent.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time/clock.h"

namespace vesk::policy_cache {

// UTC time as "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": no fraction
// on a whole second, else the fewest of 3, 6 or 9 digits that show it exactly.
std::string format_cached_at(WallTime t);

// True when the cached record must not be used: `cached_at` does not read, or
// `now` is at or after cached_at + grace_hours (compared to the nanosecond).
bool is_stale(std::string_view cached_at, std::uint32_t grace_hours, WallTime now);

}  // namespace vesk::policy_cache
