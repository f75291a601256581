#pragma once
// Standard HTTP reason phrases, for error texts, and what counts as success.
// The server's own phrase is never used: it is outside text and may say
// anything.

#include <string>
#include <string_view>

namespace vesk::http {

// 200-299: the answers a caller reads as success (a redirect is not followed
// and counts as refused).
constexpr bool is_success(int status) { return status >= 200 && status <= 299; }

// The registered reason phrase of `status`, or "<unknown status code>".
std::string_view reason_phrase(int status);

// "<status> <reason phrase>", e.g. "409 Conflict" or "599 <unknown status code>".
std::string status_line(int status);

}  // namespace vesk::http
