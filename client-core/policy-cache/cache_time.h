#pragma once
// Time texts of the policy cache: the `cachedAt` form the agent writes, a
// nanosecond-exact RFC 3339 reader, and the offline-grace staleness rule.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::policy_cache {

using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// UTC time as "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": no fraction
// on a whole second, else the fewest of 3, 6 or 9 digits that show it exactly.
std::string format_cached_at(NanoTime t);

// An instant as whole seconds since the Unix epoch plus nanoseconds (0 to
// 999999999): wide enough for every year RFC 3339 can write, unlike a
// nanosecond count in 64 bits.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

Instant to_instant(NanoTime t);

// Reads an RFC 3339 date-time: YYYY-MM-DD, "T", "t" or a space, HH:MM:SS, an
// optional fraction of one or more digits, then "Z", "z" or +HH:MM / -HH:MM,
// nothing after. Digits past the ninth are dropped. A leap second (:60) counts
// as the first instant of the next second. Empty when the text does not read.
std::optional<Instant> parse_rfc3339(std::string_view text);

// True when the cached record must not be used: `cached_at` does not read, or
// `now` is at or after cached_at + grace_hours (compared to the nanosecond).
bool is_stale(std::string_view cached_at, std::uint32_t grace_hours, NanoTime now);

}  // namespace vesk::policy_cache
