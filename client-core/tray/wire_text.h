#pragma once
// Text helpers of the tray link that need no JSON: the time texts of the
// requests and the checks applied to a received line before it is decoded.

#include <chrono>
#include <string>
#include <string_view>

namespace vesk::tray {

// "2025-03-03T10:00:00+00:00": UTC, the offset always written as +00:00, and
// a fraction only when the time has one: 3 digits for whole milliseconds,
// else 6 for whole microseconds, else 9.
std::string time_text(std::chrono::sys_time<std::chrono::nanoseconds> t);

// The text without trailing characters of the Unicode White_Space property
// (line feed, carriage return, blanks, no-break and other spaces), as
// text::trim_end_unicode_white_space trims them.
std::string_view trim_trailing_white_space(std::string_view text);

}  // namespace vesk::tray
