/*
 * Pins down two things about cached times: the text that a wall-clock instant is rendered to, and
 * the exact nanosecond at which a record's grace period ends. Both tests are tables of cases built
 * from one base instant, with offsets in seconds and nanoseconds. The staleness table also covers
 * offsets, clocks set back, unreadable text and very long grace periods.
 */
#include <gtest/gtest.h>

#include "client-core/policy-cache/cache_time.h"

namespace vesk::policy_cache {
namespace {

using namespace std::chrono;

// 2025-01-02T03:04:05Z
constexpr std::int64_t kBase = 1735787045;

// `nanos` may be negative: at(kBase, -1) is the last nanosecond before kBase.
WallTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return WallTime(seconds(secs) + nanoseconds(nanos));
}

TEST(CachedAtText, FractionIsTheFewestOfThreeSixOrNineDigits) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "2025-01-02T03:04:05+00:00"},
      {120000000, "2025-01-02T03:04:05.120+00:00"},
      {100000, "2025-01-02T03:04:05.000100+00:00"},
      {1000, "2025-01-02T03:04:05.000001+00:00"},
      {1, "2025-01-02T03:04:05.000000001+00:00"},
      {123456789, "2025-01-02T03:04:05.123456789+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_cached_at(at(kBase, c.nanos)), c.text);
  EXPECT_EQ(format_cached_at(at(0)), "1970-01-01T00:00:00+00:00");
  // Half a second before 1970 is -1 s plus 500 ms, so the seconds must be floored; truncating
  // toward zero would show 00:00:00 with a wrong fraction.
  EXPECT_EQ(format_cached_at(at(-1, 500000000)), "1969-12-31T23:59:59.500+00:00");
}

TEST(CacheStaleness, GraceEndsExactlyAtCachedAtPlusGraceHours) {
  const std::int64_t day = 24 * 3600;
  struct Case {
    const char* cached_at;
    std::uint32_t grace_hours;
    WallTime now;
    bool stale;
  };
  // Expiry itself already counts as stale, so each boundary has a case on either side. 4294967295
  // hours are about 1.5e22 ns, while a signed 64-bit count ends near 9.2e18, so a plain nanosecond
  // sum would wrap and call these records stale.
  const Case cases[] = {
      {"2025-01-02T03:04:05Z", 24, at(kBase + day), true},
      {"2025-01-02T03:04:05Z", 24, at(kBase + day, -1), false},
      {"2025-01-02T03:04:05Z", 24, at(kBase + day - 1), false},
      {"2025-01-02T03:04:05.250+00:00", 24, at(kBase + day, 249999999), false},
      {"2025-01-02T03:04:05.250+00:00", 24, at(kBase + day, 250000000), true},
      {"2025-01-02T03:04:05Z", 0, at(kBase), true},
      {"2025-01-02T03:04:05Z", 0, at(kBase, -1), false},
      // Compared by the UTC instant, whatever the offset.
      {"2025-01-02T05:04:05+02:00", 24, at(kBase + day), true},
      {"2025-01-02T05:04:05+02:00", 24, at(kBase + day - 1), false},
      // A cachedAt later than now (clock set back) stays fresh until its own expiry.
      {"2025-01-02T03:04:05Z", 24, at(kBase - 3600), false},
      // Unreadable times are stale, not errors.
      {"", 24, at(kBase), true},
      {"yesterday", 24, at(kBase), true},
      // Expiry far beyond any clock: never reached, never an overflow.
      {"9999-12-31T23:59:59Z", 4294967295u, at(kBase), false},
      {"2025-01-02T03:04:05Z", 4294967295u, at(kBase + day), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_stale(c.cached_at, c.grace_hours, c.now), c.stale)
        << c.cached_at << " +" << c.grace_hours << "h";
  }
}

}  // namespace
}  // namespace vesk::policy_cache
