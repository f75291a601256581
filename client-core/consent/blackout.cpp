#include "client-core/consent/blackout.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <array>
#include <string>

#include "base/text/decimal.h"
#include "base/text/quote.h"

namespace vesk::consent {
namespace {

// Reads one part of "HH:MM": digits with an optional leading "+", no sign
// otherwise, no blanks, within 32 bits.
std::optional<uint32_t> parse_part(std::string_view s) {
  const std::optional<std::uint64_t> v = text::plus_whole_decimal(s);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// Monday first, as the weekday codes of the policy.
constexpr std::array<std::string_view, 7> kDayCodes = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

bool valid_day_code(std::string_view s) {
  if (s == "ALL") return true;
  for (auto d : kDayCodes) {
    if (s == d) return true;
  }
  return false;
}

// MO = 0 .. SU = 6, the order of kDayCodes.
unsigned monday_based_weekday(absl::Weekday day) {
  switch (day) {
    case absl::Weekday::monday:
      return 0;
    case absl::Weekday::tuesday:
      return 1;
    case absl::Weekday::wednesday:
      return 2;
    case absl::Weekday::thursday:
      return 3;
    case absl::Weekday::friday:
      return 4;
    case absl::Weekday::saturday:
      return 5;
    case absl::Weekday::sunday:
      return 6;
  }
  return 0;
}

bool holds(std::span<const std::string> days, std::string_view code) {
  for (const auto& d : days) {
    if (d == code) return true;
  }
  return false;
}

// The names the database gives its zones and links: letters, digits, "_",
// "-" and "+" in "/"-separated parts. This keeps out what the zone loader
// would also take: paths ("/usr/...", "../x", "Europe/../Europe/Rome"),
// "file:" names, fixed offsets ("Fixed/UTC+01:00:00") and the data files
// beside the zones ("zone.tab", "tzdata.zi").
bool has_zone_name_form(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  char previous = '/';
  for (const char c : name) {
    const bool name_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '+';
    if (!name_char && c != '/') return false;
    if (c == '/' && previous == '/') return false;
    previous = c;
  }
  return true;
}

std::optional<absl::TimeZone> load_zone(std::string_view name) {
  // Copies and aliases that sit in the zone folder without being names of
  // the database.
  if (!has_zone_name_form(name) || name == "localtime" || name == "posixrules" || name.starts_with("posix/") ||
      name.starts_with("right/")) {
    return std::nullopt;
  }
  // Never throws: a name without readable data, a file removed after start
  // included, is simply no zone.
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(std::string(name), &zone)) return std::nullopt;
  return zone;
}

}  // namespace

std::optional<uint32_t> parse_hhmm(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  auto hour = parse_part(text.substr(0, colon));
  auto minute = parse_part(rest.substr(0, rest.find(':')));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return *hour * 60 + *minute;
}

bool zone_exists(std::string_view name) { return load_zone(name).has_value(); }

Result<bool> window_active(WallTime now, const WindowRef& window) {
  const std::optional<absl::TimeZone> zone = load_zone(window.timezone);
  if (!zone) return Error(BlackoutErrc::InvalidTimezone, std::string(window.timezone));
  for (const auto& d : window.weekdays) {
    if (!valid_day_code(d)) {
      return Error(BlackoutErrc::InvalidBlackoutWindow,
                   "unknown weekday literal " + text::debug_quote(d) + " (valid: MO|TU|WE|TH|FR|SA|SU|ALL)");
    }
  }
  auto start = parse_hhmm(window.start);
  if (!start) {
    return Error(BlackoutErrc::InvalidBlackoutWindow,
                 "blackout window start " + text::debug_quote(window.start) + " is not a valid HH:MM literal");
  }
  auto end = parse_hhmm(window.end);
  if (!end) {
    return Error(BlackoutErrc::InvalidBlackoutWindow,
                 "blackout window end " + text::debug_quote(window.end) + " is not a valid HH:MM literal");
  }
  if (*start == *end) return false;

  const auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  const absl::CivilSecond local = zone->At(absl::FromUnixSeconds(seconds)).cs;
  const auto minute = static_cast<uint32_t>(local.hour() * 60 + local.minute());
  const unsigned monday_based = monday_based_weekday(absl::GetWeekday(local));
  std::string_view today = kDayCodes[monday_based];
  std::string_view yesterday = kDayCodes[(monday_based + 6) % 7];
  bool all = holds(window.weekdays, "ALL");

  if (*start < *end) return (all || holds(window.weekdays, today)) && *start <= minute && minute < *end;
  if (all) return minute >= *start || minute < *end;
  return (minute >= *start && holds(window.weekdays, today)) ||
         (minute < *end && holds(window.weekdays, yesterday));
}

}  // namespace vesk::consent
