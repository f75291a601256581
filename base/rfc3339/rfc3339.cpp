/*
 * Converts between time texts and UtcInstant, a pair of whole seconds and a fraction that counts
 * forward from them, also before 1970. Reading checks the text field by field, turns the date into
 * a day count and takes off the zone offset. The writers bring their input to seconds and
 * nanoseconds by floor division and share write_time, differing in fraction form and zone text.
 * The calendar helpers do no range checks, so parse_rfc3339 validates month and day before it
 * calls days_from_civil. No state is kept between calls, apart from two constant bounds in
 * to_nano_time_clamped.
 */
#include "base/rfc3339/rfc3339.h"

#include <cstdio>
#include <utility>

#include "base/text/decimal.h"

namespace vesk {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Proleptic Gregorian calendar <-> days since 1970-01-01, valid for the
// whole int64 day range that matters here (the classic era-based
// days-from-civil conversions).
struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Counts from 0000-03-01, so a year starts in March and the leap day comes last, where it shifts
// no other month. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, which is 1 January, and
// January and February belong to the next civil year: 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // Division truncates toward zero, so a negative z is lowered first to get the floor. For z = -1
  // that gives era -1 and doe 146096, where plain division would give era 0 and a negative doe.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{m <= 2 ? y + 1 : y, m, d};
}

// The inverse of civil_from_days, with the same March-based year. 1970-01-01 becomes year 1969
// with doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::uint64_t>(y - era * 400);
  const std::uint64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table unchecked.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads `n` decimal digits at text[pos]; false when any is missing or not a digit.
bool digits(std::string_view text, std::size_t pos, std::size_t n, unsigned& out) {
  // pos is compared first, so the subtraction cannot wrap below zero.
  if (pos > text.size() || n > text.size() - pos) return false;
  const std::optional<std::uint64_t> value = vesk::text::whole_decimal(text.substr(pos, n));
  if (!value) return false;
  out = static_cast<unsigned>(*value);
  return true;
}

// The fraction forms of the three writers.
enum class Fraction {
  Trimmed,       // nanoseconds, trailing zeros removed; none on a whole second
  ThreeSixNine,  // the fewest of 3, 6 or 9 digits that show it; none on a whole second
  Millis,        // always 3 digits, sub-millisecond digits dropped
};

std::string write_time(std::int64_t seconds, std::uint32_t nanos, Fraction fraction, std::string_view zone) {
  // Floor division, so times before 1970 keep a positive time of day.
  std::int64_t days = seconds / 86400;
  // For seconds = -1 the remainder is -1 and becomes 86399, with the day moved back to -1:
  // 1969-12-31T23:59:59.
  std::int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  // The second call goes no deeper, since second 0 lies in 1970. This check also keeps the year to
  // four digits, so the date and time are always 19 characters and fit buf.
  if (c.year < 0 || c.year > 9999) return write_time(0, 0, fraction, zone);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(c.year), c.month, c.day,
                        static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  switch (fraction) {
    case Fraction::Trimmed:
      // A nonzero value below one second has a nonzero digit among its nine, so the trimming loop
      // stops after the point: 500000000 gives ".500000000", then ".5".
      if (nanos != 0) {
        n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
        std::size_t len = static_cast<std::size_t>(n);
        while (buf[len - 1] == '0') --len;
        out.append(buf, len);
      }
      break;
    case Fraction::ThreeSixNine:
      if (nanos != 0) {
        // The coarsest unit is tried first: 500000000 gives ".500", 1000 gives ".000001" and 1
        // gives ".000000001".
        if (nanos % 1'000'000 == 0) {
          n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
          n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
        } else {
          n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
        }
        out.append(buf, static_cast<std::size_t>(n));
      }
      break;
    case Fraction::Millis:
      n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
      out.append(buf, static_cast<std::size_t>(n));
      break;
  }
  out += zone;
  return out;
}

// Splits a count of `unit`s per second into whole seconds (floor) and the rest.
std::pair<std::int64_t, std::int64_t> split(std::int64_t count, std::int64_t per_second) {
  // per_second must be positive; the rest then lies from 0 to per_second - 1. For -1 at 1000 per
  // second the result is -1 whole second and 999.
  std::int64_t whole = count / per_second;
  std::int64_t rest = count % per_second;
  if (rest < 0) {
    rest += per_second;
    --whole;
  }
  return {whole, rest};
}

}  // namespace

UtcInstant to_utc_instant(WallTime t) {
  const auto [seconds, nanos] = split(t.time_since_epoch().count(), kNanosPerSecond);
  return UtcInstant{seconds, static_cast<std::uint32_t>(nanos)};
}

UtcInstant plus(UtcInstant t, std::int64_t seconds, std::int64_t nanos) {
  const auto [carry, rest] = split(nanos, kNanosPerSecond);
  std::int64_t sum = static_cast<std::int64_t>(t.nanos) + rest;
  std::int64_t out_seconds = t.seconds + seconds + carry;
  // Both parts are below one second, so one carry is enough. Moving {10, 100000000} by -200000000
  // ns splits into -1 and 800000000, and gives {9, 900000000}.
  if (sum >= kNanosPerSecond) {
    sum -= kNanosPerSecond;
    ++out_seconds;
  }
  return UtcInstant{out_seconds, static_cast<std::uint32_t>(sum)};
}

WallTime to_nano_time_clamped(UtcInstant t) {
  static const UtcInstant kFirst = to_utc_instant(WallTime::min());
  static const UtcInstant kLast = to_utc_instant(WallTime::max());
  // The bounds are tested before any multiplication, so the count below cannot overflow. Comparing
  // seconds first and then nanos orders instants correctly because nanos never counts backwards.
  if (t <= kFirst) return WallTime::min();
  if (t >= kLast) return WallTime::max();
  // Below zero the whole seconds alone may lie past the first value, so the
  // fraction is taken from the next second up rather than added.
  const std::int64_t count = t.seconds < 0
                                 ? (t.seconds + 1) * kNanosPerSecond - (kNanosPerSecond - t.nanos)
                                 : t.seconds * kNanosPerSecond + t.nanos;
  return WallTime(std::chrono::nanoseconds(count));
}

std::optional<UtcInstant> parse_rfc3339(std::string_view t, Rfc3339ReadOptions options) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test stands ahead of the first index into t, and the || chain stops at the first
  // failure, so a short text is refused before it is indexed.
  if (!digits(t, 0, 4, year) || t.size() < 11 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day)) {
    return std::nullopt;
  }
  const char separator = t[10];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  if (!digits(t, 11, 2, hour) || t.size() < 17 || t[13] != ':' || !digits(t, 14, 2, minute)) return std::nullopt;

  std::size_t pos = 16;
  std::uint32_t nanos = 0;
  if (t[pos] == ':') {
    if (!digits(t, 17, 2, second)) return std::nullopt;
    pos = 19;
    if (pos < t.size() && t[pos] == '.') {
      ++pos;
      const std::size_t start = pos;
      // The weight of the first fraction digit: ".5" adds 5 * 100000000. After nine digits the
      // scale has reached 0, so further digits are still checked and skipped but add nothing.
      std::uint32_t scale = 100'000'000;
      while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
        nanos += static_cast<std::uint32_t>(t[pos] - '0') * scale;  // 0 past the ninth digit
        scale /= 10;
        ++pos;
      }
      if (pos == start) return std::nullopt;
    }
  } else if (!options.seconds_optional || separator != 'T') {
    return std::nullopt;
  }
  // The month must be tested before days_in_month uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::int64_t offset_seconds = 0;
  // A text that ends after the time has no zone and is refused here, before t[pos] is read.
  if (pos >= t.size()) return std::nullopt;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    unsigned oh = 0, om = 0;
    if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(t, pos + 4, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
    // 01:00:00+01:00 is 00:00:00 UTC.
    offset_seconds = (static_cast<std::int64_t>(oh) * 60 + om) * 60;
    if (t[pos] == '-') offset_seconds = -offset_seconds;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;

  // A leap second is the first instant of the next second: its fraction is
  // dropped, so that no text reads as later than the one after it.
  if (second == 60) nanos = 0;
  const std::int64_t days = days_from_civil(year, month, day);
  // Second 60 needs no special carry: 23:59:60 adds up to 86400, which is midnight of the next
  // day.
  return UtcInstant{days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds, nanos};
}

std::optional<std::int64_t> rfc3339_to_unix_ms(std::string_view text) {
  const std::optional<UtcInstant> at = parse_rfc3339(text);
  if (!at) return std::nullopt;
  // Adding the fraction to floored seconds also rounds down before 1970: {-1, 999900000} gives
  // -1000 + 999 = -1.
  return at->seconds * 1000 + at->nanos / 1'000'000;
}

std::string format_rfc3339_ns(std::int64_t seconds, std::uint32_t nanos) {
  return write_time(seconds, nanos, Fraction::Trimmed, "Z");
}

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
  // The tick of system_clock differs between standard libraries, so it is brought to nanoseconds
  // first.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const UtcInstant at = to_utc_instant(WallTime(ns));
  return format_rfc3339_ns(at.seconds, at.nanos);
}

std::string now_rfc3339(const Clock& clock) { return format_rfc3339(clock.now()); }

std::string format_rfc3339_offset(WallTime t) {
  const UtcInstant at = to_utc_instant(t);
  return write_time(at.seconds, at.nanos, Fraction::ThreeSixNine, "+00:00");
}

std::string format_rfc3339_ms(std::int64_t unix_ms) {
  // The remainder is 0 to 999, so it fits 32 bits as nanoseconds, and -1 ms prints as 23:59:59.999
  // of the day before the epoch.
  const auto [seconds, millis] = split(unix_ms, 1000);
  return write_time(seconds, static_cast<std::uint32_t>(millis * 1'000'000), Fraction::Millis, "Z");
}

}  // namespace vesk
