#include "client-core/consent/blackout.h"

#include <date/tz.h>

#include <array>
#include <string>

#include "base/text/quote.h"

namespace vesk::consent {
namespace {

// Reads one part of "HH:MM": digits with an optional leading "+", no sign
// otherwise, no blanks, within 32 bits.
std::optional<uint32_t> parse_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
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

bool holds(std::span<const std::string> days, std::string_view code) {
  for (const auto& d : days) {
    if (d == code) return true;
  }
  return false;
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

const date::time_zone* find_zone(std::string_view name) {
  // The OS database walk also lists the "localtime" alias of the host's own
  // zone; older walks also listed the posix/ and right/ trees. None of them is
  // a name of the database.
  if (name.empty() || name == "localtime" || name == "posixrules" || name.starts_with("posix/") ||
      name.starts_with("right/")) {
    return nullptr;
  }
  try {
    return date::locate_zone(name);
  } catch (...) {
    // Not found, or the database itself cannot be read: either way no zone.
    return nullptr;
  }
}

Result<bool> window_active(Instant now, const WindowRef& window) {
  const date::time_zone* zone = find_zone(window.timezone);
  if (zone == nullptr) return Error(BlackoutErrc::InvalidTimezone, std::string(window.timezone));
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

  auto local = zone->to_local(std::chrono::floor<std::chrono::seconds>(now));
  auto local_day = std::chrono::floor<date::days>(local);
  auto minute = static_cast<uint32_t>(std::chrono::floor<std::chrono::minutes>(local - local_day).count());
  unsigned monday_based = date::weekday(local_day).iso_encoding() - 1;  // MO = 0 .. SU = 6
  std::string_view today = kDayCodes[monday_based];
  std::string_view yesterday = kDayCodes[(monday_based + 6) % 7];
  bool all = holds(window.weekdays, "ALL");

  if (*start < *end) return (all || holds(window.weekdays, today)) && *start <= minute && minute < *end;
  if (all) return minute >= *start || minute < *end;
  return (minute >= *start && holds(window.weekdays, today)) ||
         (minute < *end && holds(window.weekdays, yesterday));
}

}  // namespace vesk::consent
