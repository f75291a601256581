#pragma once
// Time texts.
//
// now_rfc3339 / format_rfc3339: UTC, "YYYY-MM-DDTHH:MM:SS" then, only when the
// sub-second part is not zero, a point and the nanoseconds with trailing
// zeros removed (".5", ".001", ".0000001"), then "Z". Years outside 0..9999
// give the fallback "1970-01-01T00:00:00Z". Never fails, never empty.
//
// rfc3339_to_unix_ms: a strict RFC 3339 date-time ("2025-01-01T00:00:00Z",
// 't' or ' ' also separate date and time, 'z' or "+HH:MM"/"-HH:MM" as the
// zone, optional fraction of any length) to milliseconds since the Unix
// epoch, sub-millisecond digits dropped toward the earlier time; second 60
// counts as the first millisecond of the next second. Anything else, a
// missing zone included, gives no value.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/clock.h"

namespace vesk {

inline constexpr std::string_view kFallbackTimeText = "1970-01-01T00:00:00Z";

std::string now_rfc3339(const Clock& clock = system_clock());
std::string format_rfc3339(std::chrono::system_clock::time_point t);
// Same, from nanoseconds since the Unix epoch (any sign); exposed so that
// times beyond the range of system_clock can be tested.
std::string format_rfc3339_ns(std::int64_t seconds, std::uint32_t nanos);

std::optional<std::int64_t> rfc3339_to_unix_ms(std::string_view text);

}  // namespace vesk
