/*
 * Checks the reader, the writers and the instant arithmetic against fixed texts and epoch values.
 * Most tests walk a table of cases and print the failing text, so a new case is usually one more
 * row. Expected values are written out as numbers or as offsets from a known second, not computed
 * by the code under test, except where two readings or a round trip are compared. Clock input
 * comes from a FakeClock, so results do not depend on when the tests run.
 */
#include "base/rfc3339/rfc3339.h"

#include <gtest/gtest.h>

#include <limits>

namespace vesk {
namespace {

using std::chrono::system_clock;

TEST(NowRfc3339, FractionsFromAnInjectedClock) {
  const auto base = system_clock::time_point(std::chrono::seconds(1735689600));  // 2025-01-01T00:00:00Z
  struct Case {
    // Nanosecond values convert to this type implicitly, which compiles only where system_clock
    // counts in nanoseconds or finer.
    system_clock::duration offset;
    const char* text;
  };
  // The last row crosses two month ends: 59 days is 31 + 28, so a common year must land on 1
  // March, and 3599 seconds is 00:59:59.
  const Case cases[] = {
      {std::chrono::seconds(0), "2025-01-01T00:00:00Z"},
      {std::chrono::milliseconds(1), "2025-01-01T00:00:00.001Z"},
      {std::chrono::nanoseconds(100), "2025-01-01T00:00:00.0000001Z"},
      {std::chrono::milliseconds(500), "2025-01-01T00:00:00.5Z"},
      {std::chrono::nanoseconds(123456789), "2025-01-01T00:00:00.123456789Z"},
      {std::chrono::hours(24 * 59) + std::chrono::seconds(3599), "2025-03-01T00:59:59Z"},
  };
  for (const Case& c : cases) {
    FakeClock clock(base + c.offset);
    EXPECT_EQ(now_rfc3339(clock), c.text);
  }
  // One millisecond before the epoch must borrow from the previous day and keep a positive
  // fraction, not print a negative one.
  FakeClock before_epoch(system_clock::time_point(std::chrono::milliseconds(-1)));
  EXPECT_EQ(now_rfc3339(before_epoch), "1969-12-31T23:59:59.999Z");
}

TEST(NowRfc3339, YearsOutsideFourDigitsFallBack) {
  // 1601-01-01 and years past 9999 lie outside the nanosecond clock's range.
  EXPECT_EQ(format_rfc3339_ns(-11644473600, 0), "1601-01-01T00:00:00Z");
  // The last second of year 9999 is still written. The next one, in year 10000, takes the
  // fallback.
  EXPECT_EQ(format_rfc3339_ns(253402300799, 999999900), "9999-12-31T23:59:59.9999999Z");
  EXPECT_EQ(format_rfc3339_ns(253402300800, 0), "1970-01-01T00:00:00Z");
  // Year 0 is inside the range; one second earlier is year -1 and falls back.
  EXPECT_EQ(format_rfc3339_ns(-62167219200, 0), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_ns(-62167219201, 0), "1970-01-01T00:00:00Z");
}

TEST(Rfc3339ToUnixMs, Accepted) {
  struct Case {
    const char* text;
    std::int64_t ms;
  };
  // The offset rows name the same instant from both sides of UTC: 19:30 with -04:30 is 24:00,
  // midnight of the next day. The row just before the epoch gives -1 and not 0, because dropped
  // digits round toward the earlier time.
  const Case cases[] = {
      {"2025-01-01T00:00:00Z", 1735689600000},
      {"2025-01-01T01:00:00+01:00", 1735689600000},
      {"2024-12-31T19:30:00-04:30", 1735689600000},
      {"2025-01-01t00:00:00z", 1735689600000},
      {"2025-01-01 00:00:00Z", 1735689600000},
      {"2025-01-01T00:00:00.9999Z", 1735689600999},
      {"2025-01-01T00:00:00.5Z", 1735689600500},
      {"2024-12-31T23:59:60Z", 1735689600000},
      {"1969-12-31T23:59:59.9999Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800000},
  };
  for (const Case& c : cases) {
    const auto ms = rfc3339_to_unix_ms(c.text);
    // Stops the test on an empty result, since the next line dereferences it.
    ASSERT_TRUE(ms.has_value()) << c.text;
    EXPECT_EQ(*ms, c.ms) << c.text;
  }
}

TEST(Rfc3339ToUnixMs, Refused) {
  // Nearly every text is a valid one with a single defect, so a row that starts to pass points at
  // the check that was lost. The one-digit month and the leading plus sign show that a field must
  // consist of digits over its full width.
  for (const char* text : {"", "2025-01-01T00:00:00", "2025-01-01", "2025-01-01T00:00Z", "2025-01-01T00:00:00.Z",
                           "2025-01-01T00:00:00Z ", " 2025-01-01T00:00:00Z", "2025-01-01X00:00:00Z",
                           "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2025-01-01T24:00:00Z",
                           "2025-01-01T00:60:00Z", "2025-01-01T00:00:61Z", "2025-01-01T00:00:00+0100",
                           "2025-01-01T00:00:00+24:00", "2025-1-01T00:00:00Z", "+025-01-01T00:00:00Z"}) {
    EXPECT_FALSE(rfc3339_to_unix_ms(text).has_value()) << text;
  }
}

// 2025-01-02T03:04:05Z
constexpr std::int64_t kBase = 1735787045;

TEST(ParseRfc3339, ReadsToTheNanosecond) {
  struct Case {
    const char* text;
    std::optional<UtcInstant> expected;
  };
  // kBase has second 05, so the row with second 60 expects kBase - 5 + 60, which is 03:05:00.
  const Case cases[] = {
      {"2025-01-02T03:04:05Z", UtcInstant{kBase, 0}},
      {"2025-01-02t03:04:05z", UtcInstant{kBase, 0}},
      {"2025-01-02 03:04:05+00:00", UtcInstant{kBase, 0}},
      {"2025-01-02T05:04:05+02:00", UtcInstant{kBase, 0}},
      {"2025-01-02T01:34:05-01:30", UtcInstant{kBase, 0}},
      {"2025-01-02T03:04:05.5Z", UtcInstant{kBase, 500000000}},
      {"2025-01-02T03:04:05.000000001Z", UtcInstant{kBase, 1}},
      {"2025-01-02T03:04:05.0000000019Z", UtcInstant{kBase, 1}},  // past nine digits dropped
      {"2025-01-02T03:04:60Z", UtcInstant{kBase - 5 + 60, 0}},    // leap second: next second
      {"9999-12-31T23:59:59Z", UtcInstant{253402300799, 0}},
      {"2024-02-29T00:00:00Z", UtcInstant{1709164800, 0}},
      {"", std::nullopt},
      {"2025-01-02T03:04:05", std::nullopt},      // no zone
      {"2025-01-02T03:04Z", std::nullopt},        // no seconds
      {"2025-01-02T03:04:05.Z", std::nullopt},    // empty fraction
      {"2025-01-02T03:04:05Z ", std::nullopt},    // something after
      {"2025-01-02T03:04:05+0200", std::nullopt},
      {"2025-01-02T03:04:05+24:00", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},     // not a leap year
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-02T24:00:00Z", std::nullopt},
      {"2025-01-02T03:04:61Z", std::nullopt},
      {"2025-01-02X03:04:05Z", std::nullopt},
      {"+2025-01-02T03:04:05Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
}

TEST(ParseRfc3339, EdgesOfTheRange) {
  struct Case {
    const char* text;
    std::optional<UtcInstant> expected;
  };
  // An offset can carry the UTC instant past the years that a text can name. Half past midnight at
  // +01:00 is 1800 - 3600 seconds from the start of year 0, and -23:59 adds 86340 seconds after
  // the end of 9999. The reader keeps both instants as they are. 29 February of year 0 is 31 + 28
  // = 59 days in, while 1900 divides by 100 but not by 400 and has no such day.
  const Case cases[] = {
      {"0000-01-01T00:00:00Z", UtcInstant{-62167219200, 0}},
      {"0000-01-01T00:30:00+01:00", UtcInstant{-62167221000, 0}},  // before year 0 in UTC
      {"9999-12-31T23:59:60.75-23:59", UtcInstant{253402300800 + 86340, 0}},
      {"0000-02-29T00:00:00Z", UtcInstant{-62167219200 + 59 * 86400, 0}},  // year 0 is a leap year
      {"1900-02-29T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
  // A leap second with a fraction is still the first instant of the next
  // second, so it never reads as later than that second's own texts.
  EXPECT_EQ(parse_rfc3339("2025-01-02T03:04:60.9Z"), parse_rfc3339("2025-01-02T03:05:00Z"));
  // From 03:04:05 to 03:05:00 is 55 seconds; the .9 must add no milliseconds.
  EXPECT_EQ(rfc3339_to_unix_ms("2025-01-02T03:04:60.9Z"), (kBase + 55) * 1000);
}

TEST(ParseRfc3339, SecondsOptionalOnlyForTheShortFormWithCapitalT) {
  struct Case {
    const char* text;
    std::optional<UtcInstant> with_option;
  };
  // kBase - 5 is 03:04:00, the value of a text without seconds. Rows with a small "t" or a space
  // are refused although the full form accepts both separators.
  const Case cases[] = {
      {"2025-01-02T03:04Z", UtcInstant{kBase - 5, 0}},
      {"2025-01-02T03:04z", UtcInstant{kBase - 5, 0}},
      {"2025-01-02T04:04+01:00", UtcInstant{kBase - 5, 0}},
      {"2025-01-02T03:04:05.5Z", UtcInstant{kBase, 500000000}},  // full form unchanged
      {"2025-01-02t03:04Z", std::nullopt},
      {"2025-01-02 03:04Z", std::nullopt},
      {"2025-01-02T03:04.5Z", std::nullopt},   // no fraction without seconds
      {"2025-01-02T03:04", std::nullopt},
      {"2025-01-02T03:04+0100", std::nullopt},
      {"2025-01-02T03:60Z", std::nullopt},
      {"2025-01-02T03:04Z ", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_rfc3339(c.text, {.seconds_optional = true}), c.with_option) << c.text;
    // A date, a separator and HH:MM:SS already take 10 + 1 + 8 = 19 characters, so a shorter text
    // has no full time and must be refused without the option.
    if (std::string_view(c.text).size() < 19) {
      EXPECT_EQ(parse_rfc3339(c.text), std::nullopt) << c.text;
    }
  }
}

TEST(UtcInstantArithmetic, ExactAcrossSignsAndTheNanosecondClocksEnds) {
  EXPECT_EQ(plus(UtcInstant{10, 900000000}, 0, 200000000), (UtcInstant{11, 100000000}));
  EXPECT_EQ(plus(UtcInstant{10, 100000000}, 0, -200000000), (UtcInstant{9, 900000000}));
  // One nanosecond back borrows a whole second: 10 - 3600 - 1 = -3591, with 999999999 left over.
  EXPECT_EQ(plus(UtcInstant{10, 0}, -3600, -1), (UtcInstant{-3591, 999999999}));
  // The largest 64-bit nanosecond count must split without overflow.
  EXPECT_EQ(plus(UtcInstant{0, 0}, 0, std::numeric_limits<std::int64_t>::max()),
            (UtcInstant{9223372036, 854775807}));
  EXPECT_EQ(to_utc_instant(WallTime(std::chrono::nanoseconds(-1))), (UtcInstant{-1, 999999999}));

  // The values beside each end pass the clamp and go through the arithmetic, where an overflow
  // would show. -1500000000 ns is held as {-2, 500000000} and must come back through the branch
  // for negative seconds.
  for (const WallTime t : {WallTime::min(), WallTime::min() + std::chrono::nanoseconds(1),
                           WallTime(std::chrono::nanoseconds(-1500000000)), WallTime{},
                           WallTime::max() - std::chrono::nanoseconds(1), WallTime::max()}) {
    EXPECT_EQ(to_nano_time_clamped(to_utc_instant(t)), t) << t.time_since_epoch().count();
  }
  // Years 9999 and 0 lie beyond what 64-bit nanoseconds can hold, so they clamp to the last and
  // first value.
  EXPECT_EQ(to_nano_time_clamped(*parse_rfc3339("9999-12-31T23:59:59Z")), WallTime::max());
  EXPECT_EQ(to_nano_time_clamped(*parse_rfc3339("0000-01-01T00:00:00Z")), WallTime::min());
}

TEST(TimeTextWriters, OffsetAndMillisecondForms) {
  const WallTime base{std::chrono::seconds(kBase)};
  EXPECT_EQ(format_rfc3339_offset(base), "2025-01-02T03:04:05+00:00");
  // 1 microsecond is 1000 ns: not a whole millisecond, so six digits are written and not nine.
  EXPECT_EQ(format_rfc3339_offset(base + std::chrono::microseconds(1)), "2025-01-02T03:04:05.000001+00:00");
  // Half a second keeps three digits here, ".500", where format_rfc3339 would write ".5".
  EXPECT_EQ(format_rfc3339_offset(WallTime(std::chrono::milliseconds(-500))), "1969-12-31T23:59:59.500+00:00");
  EXPECT_EQ(format_rfc3339_ms(kBase * 1000), "2025-01-02T03:04:05.000Z");
  EXPECT_EQ(format_rfc3339_ms(-1), "1969-12-31T23:59:59.999Z");
  // The fallback keeps the writer's own form, so the three fraction digits stay.
  EXPECT_EQ(format_rfc3339_ms(253402300800000), "1970-01-01T00:00:00.000Z");  // year 10000
}

}  // namespace
}  // namespace vesk
