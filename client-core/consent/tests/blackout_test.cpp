#include "client-core/consent/blackout.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <vector>

namespace vesk::consent {
namespace {

using namespace std::chrono;

Instant utc(int y, unsigned m, unsigned d, int hh, int mm) {
  return Instant(date::sys_days(date::year(y) / date::month(m) / date::day(d)) + hours(hh) + minutes(mm));
}

TEST(ParseHhmm, ReadsHoursAndMinutesStrictly) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> minute;
  };
  const Case cases[] = {
      {"07:05", 425}, {"7:5", 425},     {"+7:05", 425},   {"00:00", 0},        {"23:59", 1439},
      {"10:30:99", 630}, {"10:30:", 630}, {"007:05", 425}, {"24:00", {}},       {"23:60", {}},
      {"0705", {}},   {":30", {}},      {"10:", {}},      {"", {}},            {"-1:00", {}},
      {" 7:05", {}},  {"7 :05", {}},    {"++7:05", {}},   {"+:05", {}},        {"7:+05", 425},
      {"4294967296:00", {}},            {"07:05 ", {}},   {"\xd9\xa7:05", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hhmm(c.text), c.minute) << c.text;
}

TEST(FindZone, AcceptsOnlyDatabaseZoneAndLinkNames) {
  for (const char* name : {"Europe/Rome", "UTC", "US/Eastern", "Etc/GMT+5", "America/Argentina/Buenos_Aires"}) {
    EXPECT_NE(find_zone(name), nullptr) << name;
  }
  for (const char* name : {"europe/rome", "Europe/Rome ", "posix/Europe/Rome", "right/Europe/Rome", "localtime",
                           "posixrules", "", "Europe/../Europe/Rome", "/usr/share/zoneinfo/Europe/Rome",
                           "../zoneinfo/UTC", "zone.tab", "CEST"}) {
    EXPECT_EQ(find_zone(name), nullptr) << name;
  }
}

struct WindowCase {
  const char* name;
  std::vector<std::string> weekdays;
  const char* start;
  const char* end;
  const char* zone;
  Instant now;
  bool active;
};

TEST(WindowActive, LocalTimeWeekdaysAndMidnight) {
  // 2025-03-03 is a Monday; Rome is UTC+1 until 2025-03-30 01:00 UTC, UTC+2 after.
  const std::vector<std::string> weekdays = {"MO", "TU", "WE", "TH", "FR"};
  const std::vector<std::string> friday = {"FR"};
  const WindowCase cases[] = {
      {"Monday 09:00 is inside", weekdays, "09:00", "17:00", "Europe/Rome", utc(2025, 3, 3, 8, 0), true},
      {"Monday 08:59 is outside", weekdays, "09:00", "17:00", "Europe/Rome", utc(2025, 3, 3, 7, 59), false},
      {"Monday 16:59 is inside", weekdays, "09:00", "17:00", "Europe/Rome", utc(2025, 3, 3, 15, 59), true},
      {"Monday 17:00 is outside", weekdays, "09:00", "17:00", "Europe/Rome", utc(2025, 3, 3, 16, 0), false},
      {"Saturday is outside", weekdays, "09:00", "17:00", "Europe/Rome", utc(2025, 3, 8, 10, 0), false},
      {"local Monday while UTC is still Sunday", {"MO"}, "00:00", "01:00", "Europe/Rome", utc(2025, 3, 2, 23, 30),
       true},
      {"summer offset: Monday 09:00 CEST", weekdays, "09:00", "17:00", "Europe/Rome", utc(2025, 3, 31, 7, 0), true},
      {"summer offset: Monday 08:59 CEST", weekdays, "09:00", "17:00", "Europe/Rome", utc(2025, 3, 31, 6, 59),
       false},
      // The clocks jump from 02:00 to 03:00 local at 01:00 UTC on Sunday 30 March.
      {"just after the jump", {"SU"}, "03:00", "04:00", "Europe/Rome", utc(2025, 3, 30, 1, 0), true},
      {"just before the jump", {"SU"}, "03:00", "04:00", "Europe/Rome", utc(2025, 3, 30, 0, 59), false},
      {"Friday 22:00", friday, "22:00", "06:00", "Europe/Rome", utc(2025, 3, 7, 21, 0), true},
      {"Friday 23:59", friday, "22:00", "06:00", "Europe/Rome", utc(2025, 3, 7, 22, 59), true},
      {"Saturday 00:00", friday, "22:00", "06:00", "Europe/Rome", utc(2025, 3, 7, 23, 0), true},
      {"Saturday 05:59", friday, "22:00", "06:00", "Europe/Rome", utc(2025, 3, 8, 4, 59), true},
      {"Saturday 06:00", friday, "22:00", "06:00", "Europe/Rome", utc(2025, 3, 8, 5, 0), false},
      {"Friday 05:00 belongs to Thursday's night", friday, "22:00", "06:00", "Europe/Rome", utc(2025, 3, 7, 4, 0),
       false},
      {"Saturday 22:00", friday, "22:00", "06:00", "Europe/Rome", utc(2025, 3, 8, 21, 0), false},
      {"ALL across midnight, late", {"ALL"}, "22:00", "06:00", "UTC", utc(2025, 3, 4, 23, 0), true},
      {"ALL across midnight, early", {"ALL"}, "22:00", "06:00", "UTC", utc(2025, 3, 4, 5, 59), true},
      {"ALL across midnight, day", {"ALL"}, "22:00", "06:00", "UTC", utc(2025, 3, 4, 12, 0), false},
      {"start equal to end", {"ALL"}, "08:00", "8:0", "UTC", utc(2025, 3, 4, 8, 0), false},
      {"no weekdays", {}, "00:00", "23:59", "UTC", utc(2025, 3, 4, 12, 0), false},
      {"link name", {"MO"}, "09:00", "10:00", "US/Eastern", utc(2025, 3, 3, 14, 30), true},
  };
  for (const auto& c : cases) {
    auto r = window_active(c.now, {c.weekdays, c.start, c.end, c.zone});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.active) << c.name;
  }
}

TEST(WindowActive, RefusesBadWindowsWithTheirTexts) {
  const Instant now = utc(2025, 3, 3, 12, 0);
  struct Case {
    std::vector<std::string> weekdays;
    const char* start;
    const char* end;
    const char* zone;
    BlackoutErrc code;
    const char* message;
  };
  const Case cases[] = {
      {{"MO"}, "09:00", "17:00", "europe/rome", BlackoutErrc::InvalidTimezone, "europe/rome"},
      {{"MO"}, "09:00", "17:00", "posix/Europe/Rome", BlackoutErrc::InvalidTimezone, "posix/Europe/Rome"},
      // The zone is checked before the rest.
      {{"xx"}, "99", "99", "Nowhere/City", BlackoutErrc::InvalidTimezone, "Nowhere/City"},
      {{"MO", "mo"}, "09:00", "17:00", "UTC", BlackoutErrc::InvalidBlackoutWindow,
       R"(unknown weekday literal "mo" (valid: MO|TU|WE|TH|FR|SA|SU|ALL))"},
      {{"MON"}, "09:00", "17:00", "UTC", BlackoutErrc::InvalidBlackoutWindow,
       R"(unknown weekday literal "MON" (valid: MO|TU|WE|TH|FR|SA|SU|ALL))"},
      {{"M\"O\n"}, "09:00", "17:00", "UTC", BlackoutErrc::InvalidBlackoutWindow,
       R"(unknown weekday literal "M\"O\n" (valid: MO|TU|WE|TH|FR|SA|SU|ALL))"},
      {{"MO"}, "24:00", "17:00", "UTC", BlackoutErrc::InvalidBlackoutWindow,
       R"(blackout window start "24:00" is not a valid HH:MM literal)"},
      {{"MO"}, "09:00", "17:\\", "UTC", BlackoutErrc::InvalidBlackoutWindow,
       R"(blackout window end "17:\\" is not a valid HH:MM literal)"},
      {{}, "09:00", "x", "UTC", BlackoutErrc::InvalidBlackoutWindow,
       R"(blackout window end "x" is not a valid HH:MM literal)"},
  };
  for (const auto& c : cases) {
    auto r = window_active(now, {c.weekdays, c.start, c.end, c.zone});
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_TRUE(r.error().is(c.code)) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace vesk::consent
