#pragma once
// Time texts: the one RFC 3339 reader of the agent and the three forms it
// writes. Every time text the agent reads goes through parse_rfc3339, so that
// a key's validity, a signed decision's expiry, the policy cache's age, a
// consent expiry and a password's rotation all agree on what a time is.
//
// Reading (parse_rfc3339): YYYY-MM-DD, then "T", "t" or a space, then
// HH:MM:SS, an optional fraction of one or more digits after a point (digits
// past the ninth are dropped), then "Z", "z" or "+HH:MM"/"-HH:MM"; nothing may
// follow. The time is taken to UTC by its offset. Second 60 (a leap second)
// counts as the first instant of the next second, whatever fraction it
// carries. Anything else, a missing zone included, gives no value.
//
// Writing, all in UTC:
// - now_rfc3339 / format_rfc3339 / format_rfc3339_ns: "YYYY-MM-DDTHH:MM:SS"
//   then, only when the sub-second part is not zero, a point and the
//   nanoseconds with trailing zeros removed (".5", ".001", ".0000001"), then
//   "Z". The form of audit lines, stored secrets and the session's own times.
// - format_rfc3339_offset: the offset written as "+00:00", never "Z", and no
//   fraction on a whole second, else the fewest of 3, 6 or 9 digits that show
//   it exactly. The form of tray requests and of the policy cache's cachedAt.
// - format_rfc3339_ms: always three fraction digits, then "Z". The form of
//   the device attestation's times.
// A year outside 0..9999 gives the Unix epoch in the writer's own form
// ("1970-01-01T00:00:00Z" for the first). The writers never fail.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/clock.h"

namespace vesk {

inline constexpr std::string_view kFallbackTimeText = "1970-01-01T00:00:00Z";

// An instant as whole seconds since the Unix epoch plus nanoseconds (0 to
// 999999999): wide enough for every year an RFC 3339 text can write, unlike a
// 64-bit nanosecond count, which ends in 1677 and 2262.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

UtcInstant to_utc_instant(WallTime t);

// `t` moved by `seconds` plus `nanos` (either may be negative), exactly. Any
// instant that a time text can hold moved by any 64-bit nanosecond duration,
// or by 2^32 hours, stays far inside the range.
UtcInstant plus(UtcInstant t, std::int64_t seconds, std::int64_t nanos = 0);

// The instant on the 64-bit nanosecond clock; an instant before or after its
// range becomes the clock's first or last value, which keeps its order with
// every time the clock can show.
WallTime to_nano_time_clamped(UtcInstant t);

struct Rfc3339ReadOptions {
  // Also take a date-time written without seconds, as second 00: the date,
  // the capital "T", HH:MM and at once the zone ("2025-03-03T10:00Z",
  // "2025-03-03T10:00+01:00"), no fraction. Only a capability's consent
  // expiry accepts this; every other time text must carry its seconds.
  bool seconds_optional = false;
};

std::optional<UtcInstant> parse_rfc3339(std::string_view text, Rfc3339ReadOptions options = {});

// parse_rfc3339 as whole milliseconds since the Unix epoch, sub-millisecond
// digits dropped toward the earlier time.
std::optional<std::int64_t> rfc3339_to_unix_ms(std::string_view text);

std::string now_rfc3339(const Clock& clock);
std::string format_rfc3339(std::chrono::system_clock::time_point t);
// Same, from an instant of any sign; exposed so that times beyond the range
// of system_clock can be tested.
std::string format_rfc3339_ns(std::int64_t seconds, std::uint32_t nanos);

std::string format_rfc3339_offset(WallTime t);

std::string format_rfc3339_ms(std::int64_t unix_ms);

}  // namespace vesk
