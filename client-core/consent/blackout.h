#pragma once
// Blackout windows: weekly periods, read in a named IANA time zone, during
// which a capability may not be used. The zone data is the system's own time
// zone database (/usr/share/zoneinfo, or $TZDIR), read with the rule at the
// end of each zone file, so times past the file's last listed change (2037
// in Debian's files, the present day in slim ones) keep daylight saving.
// Only zone and link names count: the "posix/" and "right/" copies, the
// "localtime" and "posixrules" aliases, paths and fixed offsets are no zones.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/time/clock.h"

namespace vesk::consent {

enum class BlackoutErrc {
  InvalidTimezone,        // message: the window's timezone text, unchanged
  InvalidBlackoutWindow,  // message: what is wrong with the weekday, start or end
};
constexpr std::string_view error_domain(BlackoutErrc) { return "consent::blackout"; }

// "HH:MM" as the minute of the day (0..1439). The text is split at ":" and
// only the first two parts count; each is one or more ASCII digits with an
// optional leading "+". Hour 0..23, minute 0..59. "07:05", "7:5", "+7:05"
// give 425 and "10:30:99" gives 630; "24:00", "0705", ":30", "10:" fail.
std::optional<uint32_t> parse_hhmm(std::string_view text);

// Whether `name` is a zone or link of the database (matched case-sensitively)
// whose data can be read now. The first read of a zone is kept for the life
// of the process; a name that could not be read stays unreadable until the
// next start.
bool zone_exists(std::string_view name);

// One window, borrowed from its record.
struct WindowRef {
  std::span<const std::string> weekdays;  // "MO".."SU" or "ALL"
  std::string_view start;                 // "HH:MM", inclusive
  std::string_view end;                   // "HH:MM", exclusive
  std::string_view timezone;              // IANA zone or link name
};

// Whether `now` lies inside the window: validates the zone (a zone whose data
// cannot be read, e.g. a file removed under a running agent, is an
// InvalidTimezone like an unknown name), the weekdays, the start and the end
// in that order, then converts `now` to the zone's local
// time (daylight saving included). A window whose start is later than its end
// runs across midnight and is named by the day on which it begins; one whose
// start equals its end is never active.
Result<bool> window_active(WallTime now, const WindowRef& window);

}  // namespace vesk::consent
