#include "base/rfc3339/rfc3339.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using std::chrono::system_clock;

TEST(NowRfc3339, FractionsFromAnInjectedClock) {
  const auto base = system_clock::time_point(std::chrono::seconds(1735689600));  // 2025-01-01T00:00:00Z
  struct Case {
    system_clock::duration offset;
    const char* text;
  };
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
  FakeClock before_epoch(system_clock::time_point(std::chrono::milliseconds(-1)));
  EXPECT_EQ(now_rfc3339(before_epoch), "1969-12-31T23:59:59.999Z");
}

TEST(NowRfc3339, YearsOutsideFourDigitsFallBack) {
  // 1601-01-01 and years past 9999 lie outside the nanosecond clock's range.
  EXPECT_EQ(format_rfc3339_ns(-11644473600, 0), "1601-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_ns(253402300799, 999999900), "9999-12-31T23:59:59.9999999Z");
  EXPECT_EQ(format_rfc3339_ns(253402300800, 0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_ns(-62167219200, 0), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_ns(-62167219201, 0), "1970-01-01T00:00:00Z");
}

TEST(Rfc3339ToUnixMs, Accepted) {
  struct Case {
    const char* text;
    std::int64_t ms;
  };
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
    ASSERT_TRUE(ms.has_value()) << c.text;
    EXPECT_EQ(*ms, c.ms) << c.text;
  }
}

TEST(Rfc3339ToUnixMs, Refused) {
  for (const char* text : {"", "2025-01-01T00:00:00", "2025-01-01", "2025-01-01T00:00Z", "2025-01-01T00:00:00.Z",
                           "2025-01-01T00:00:00Z ", " 2025-01-01T00:00:00Z", "2025-01-01X00:00:00Z",
                           "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2025-01-01T24:00:00Z",
                           "2025-01-01T00:60:00Z", "2025-01-01T00:00:61Z", "2025-01-01T00:00:00+0100",
                           "2025-01-01T00:00:00+24:00", "2025-1-01T00:00:00Z", "+025-01-01T00:00:00Z"}) {
    EXPECT_FALSE(rfc3339_to_unix_ms(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vesk
