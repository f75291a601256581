/*
 * Tests the blackout window code from the bottom up: hour texts, zone names, then whole windows,
 * and once through evaluate to see a window error become a refusal. The window cases give now in
 * UTC and the window in local time, so the zone conversion is part of what is tested. The results
 * depend on the zone database of the machine. One test redirects the zone folder and counts on
 * zones staying usable once read, which makes its choice of zone names matter.
 */
#include "client-core/consent/blackout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "client-core/consent/consent.h"
#include "tests/support/temp_dir.h"

namespace vesk::consent {
namespace {

using namespace std::chrono;

// Takes UTC fields, so a window time must be shifted by hand: Monday 09:00 in Rome in winter is
// utc(2025, 3, 3, 8, 0).
WallTime utc(int y, unsigned m, unsigned d, int hh, int mm) {
  return WallTime(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm));
}

TEST(ParseHhmm, ReadsHoursAndMinutesStrictly) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> minute;
  };
  // Results are minutes of the day: 07:05 is 7 * 60 + 5 = 425. A single plus sign, missing or
  // extra zeros and text after a second colon, as in 10:30:99, are accepted, while a trailing
  // space is not. 4294967296 is 2^32, which would wrap to hour 0 if it were read into 32 bits
  // unchecked.
  const Case cases[] = {
      {"07:05", 425}, {"7:5", 425},     {"+7:05", 425},   {"00:00", 0},        {"23:59", 1439},
      {"10:30:99", 630}, {"10:30:", 630}, {"007:05", 425}, {"24:00", {}},       {"23:60", {}},
      {"0705", {}},   {":30", {}},      {"10:", {}},      {"", {}},            {"-1:00", {}},
      {" 7:05", {}},  {"7 :05", {}},    {"++7:05", {}},   {"+:05", {}},        {"7:+05", 425},
      {"4294967296:00", {}},            {"07:05 ", {}},   {"\xd9\xa7:05", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hhmm(c.text), c.minute) << c.text;
}

TEST(ZoneExists, AcceptsOnlyDatabaseZoneAndLinkNames) {
  for (const char* name : {"Europe/Rome", "UTC", "US/Eastern", "Etc/GMT+5", "Etc/GMT-14",
                           "America/Argentina/Buenos_Aires", "America/Port-au-Prince"}) {
    EXPECT_TRUE(zone_exists(name)) << name;
  }
  // Everything here would be loaded by the zone reader as a file or an offset.
  for (const char* name : {"europe/rome", "Europe/Rome ", "posix/Europe/Rome", "right/Europe/Rome", "localtime",
                           "posixrules", "", "Europe/../Europe/Rome", "/usr/share/zoneinfo/Europe/Rome",
                           "../zoneinfo/UTC", "./UTC", "Europe//Rome", "Europe/Rome/", "zone.tab", "tzdata.zi", "CEST",
                           "Europe", "file:/usr/share/zoneinfo/UTC", "Fixed/UTC+01:00:00", "Nowhere/City"}) {
    // Wrong letter case, stray spaces, path steps and doubled slashes are all refused. "Europe" is
    // a folder of zones and "CEST" an abbreviation, neither of them a zone name.
    EXPECT_FALSE(zone_exists(name)) << name;
  }
}

struct WindowCase {
  const char* name;
  std::vector<std::string> weekdays;
  const char* start;
  const char* end;
  const char* zone;
  WallTime now;
  bool active;
};

// A window includes its start and excludes its end: 09:00 is inside, 17:00 is not. One that
// crosses midnight belongs to the weekday it starts on, so Friday 22:00 to 06:00 covers Saturday
// 05:59 but not Friday 05:00.
TEST(WindowActive, LocalTimeWeekdaysAndMidnight) {
  // 2025-03-03 is a Monday; Rome is UTC+1 until 2025-03-30 01:00 UTC, UTC+2 after.
  const std::vector<std::string> weekdays = {"MO", "TU", "WE", "TH", "FR"};
  const std::vector<std::string> friday = {"FR"};
  // Some conversions: Sunday 23:30 UTC is Monday 00:30 in Rome; on 30 March 00:59 UTC is 01:59
  // local and a minute later it is 03:00; 14:30 UTC is 09:30 in US/Eastern. Since "8:0" reads the
  // same as "08:00", that window has equal ends and is empty rather than a full day.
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
    // Stops the test here because *r below may be read on success alone.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.active) << c.name;
  }
}

TEST(WindowActive, DaylightSavingGoesOnAfterTheZoneFilesLastListedChange) {
  // Zone files list their changes up to 2037 and give a rule for the years
  // after; without it Rome would stay on winter time from 2038 on.
  const std::vector<std::string> monday = {"MO"};
  const std::vector<std::string> sunday = {"SU"};
  // The times are picked so that a wrong offset flips the answer. 07:30 UTC is 09:30 in Rome's
  // summer but would be 08:30 on winter time, outside the window; 08:30 UTC is 10:30, outside, but
  // would be 09:30 on winter time.
  const WindowCase cases[] = {
      {"Rome 09:30 CEST in July 2038", monday, "09:00", "10:00", "Europe/Rome", utc(2038, 7, 5, 7, 30), true},
      {"Rome 10:30 CEST in July 2038", monday, "09:00", "10:00", "Europe/Rome", utc(2038, 7, 5, 8, 30), false},
      {"Rome 09:30 CET in January 2038", monday, "09:00", "10:00", "Europe/Rome", utc(2038, 1, 4, 8, 30), true},
      {"Rome 09:30 CEST in July 2100", monday, "09:00", "10:00", "Europe/Rome", utc(2100, 7, 5, 7, 30), true},
      // The jump from 02:00 to 03:00 on the last Sunday of March 2038.
      {"just after the 2038 jump", sunday, "03:00", "04:00", "Europe/Rome", utc(2038, 3, 28, 1, 0), true},
      {"just before the 2038 jump", sunday, "03:00", "04:00", "Europe/Rome", utc(2038, 3, 28, 0, 59), false},
      {"New York 09:30 EDT in July 2045", monday, "09:00", "10:00", "US/Eastern", utc(2045, 7, 3, 13, 30), true},
  };
  for (const auto& c : cases) {
    auto r = window_active(c.now, {c.weekdays, c.start, c.end, c.zone});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.active) << c.name;
  }
}

TEST(WindowActive, AZoneWhoseDataIsGoneFailsThatWindowWithoutThrowing) {
  const std::vector<std::string> all = {"ALL"};
  const WallTime now = utc(2025, 3, 3, 12, 0);
  // Reads Rome's data while the folder is still intact; the check on kept below relies on it.
  ASSERT_TRUE(window_active(now, {all, "00:00", "23:59", "Europe/Rome"}).ok());

  // The zone folder emptied under the running agent: a zone read before
  // stays usable, one read for the first time now is no zone. No other test
  // of this program reads America/Nuuk.
  testing::TempDir empty;
  // Must come after the first Rome lookup, since from here new zones are looked for in an empty
  // folder.
  testing::ScopedEnv tzdir("TZDIR", empty.path().string());
  auto kept = window_active(now, {all, "00:00", "23:59", "Europe/Rome"});
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(*kept);
  auto gone = window_active(now, {all, "00:00", "23:59", "America/Nuuk"});
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().is(BlackoutErrc::InvalidTimezone));
  EXPECT_EQ(gone.error().message(), "America/Nuuk");

  records::CapabilityPolicy entry;
  // With auto_accept and no trusted operators the blackout gate is what decides: were the window
  // error ignored, this would be an Allow.
  entry.consent_mode = "auto_accept";
  entry.blackout_hours.push_back({{"ALL"}, "00:00", "23:59", "America/Nuuk"});
  records::DevicePolicy policy;
  policy.device_type = "iot_device";
  // The key must be the capability's text name, or evaluate would stop at NoCapabilityPolicy.
  policy.capabilities.emplace("print_agent", entry);
  const command::OperatorRef op{"op-1", {}};
  ConsentEvaluation ev;
  ASSERT_NO_THROW(ev = evaluate({policy, op, now, std::nullopt, CapabilityKind::PrintAgent}));
  EXPECT_EQ(ev.verdict, Verdict::Deny);
  EXPECT_EQ(ev.outcome, ConsentOutcome::InvalidTimezone);
}

TEST(WindowActive, RefusesBadWindowsWithTheirTexts) {
  const WallTime now = utc(2025, 3, 3, 12, 0);
  struct Case {
    std::vector<std::string> weekdays;
    const char* start;
    const char* end;
    const char* zone;
    BlackoutErrc code;
    const char* message;
  };
  // now is Monday 12:00 UTC, so with {"MO", "mo"} the valid day already matches and the bad one
  // must still be reported. An empty weekday list does not spare the hours from being checked
  // either. Quotes, backslashes and line breaks in the offending text come back escaped in the
  // message.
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
