#pragma once
// Standard HTTP reason phrases, for error texts. The server's own phrase is
// never used: it is outside text and may say anything.

#include <string>
#include <string_view>

namespace vesk::http {

// The registered reason phrase of `status`, or "<unknown status code>".
std::string_view reason_phrase(int status);

// "<status> <reason phrase>", e.g. "409 Conflict" or "599 <unknown status code>".
std::string status_line(int status);

}  // namespace vesk::http
