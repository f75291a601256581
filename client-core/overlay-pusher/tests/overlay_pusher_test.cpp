/*
 * Checks how a governed validation profile is read from JSON and how a lane counts its doorbell
 * rings. The profile tests parse a text, hand the value to parse_validation_profile and look at
 * either the limits or invalid_reason. The doorbell test needs no gateway, so it builds its lane
 * without links.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "client-core/overlay-pusher/overlay_pusher.h"
#include "client-core/overlay-pusher/validation_profile.h"
#include "json/core/reader.h"

namespace vesk::overlay_pusher {
namespace {

// The text must be valid JSON even when the profile in it is meant to be refused: the value is
// dereferenced whatever the expectation finds.
ValidationProfile parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return parse_validation_profile(*value);
}

constexpr std::string_view kV1 = R"("apiVersion":"vesk.dev-light-validation-profile/v1")";

// The rest is spliced in right after the apiVersion member, so it is either empty or starts with a
// comma.
std::string with_v1(std::string_view rest) { return "{" + std::string(kV1) + std::string(rest) + "}"; }

TEST(ValidationProfile, AValidProfileKeepsItsLimitsAndPatterns) {
  // maxFileBytes equal to maxOverlayBytes is the boundary that still passes; the table below has
  // 11 against 10 refused.
  const auto p = parse(with_v1(R"(,"maxOverlayBytes":1000,"maxFileCount":5,"maxFileBytes":1000,"disallowedGlobs":["*.env","secrets/**"])"));
  EXPECT_EQ(p.invalid_reason, std::nullopt);
  EXPECT_EQ(p.max_overlay_bytes, 1000u);
  EXPECT_EQ(p.max_file_count, 5u);
  EXPECT_EQ(p.max_file_bytes, 1000u);
  EXPECT_EQ(p.disallowed_globs, (std::vector<std::string>{"*.env", "secrets/**"}));

  const auto bare = parse(with_v1(""));
  EXPECT_EQ(bare, ValidationProfile{});
}

TEST(ValidationProfile, TheFirstFailedCheckDecidesAndLeavesNoLimits) {
  const std::string globs65 = [] {
    std::string s = R"(,"disallowedGlobs":[)";
    // One pattern more than the 64 allowed, each valid in itself, so only the count can be the
    // reason.
    for (int i = 0; i < 65; ++i) s += std::string(i ? "," : "") + "\"g\"";
    return s + "]";
  }();
  // The error is the start of the expected reason, and an empty one means the profile is accepted.
  // Some rows break two rules to pin the order of the checks: a null apiVersion beside a zero
  // maxFileCount reports the null field.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {with_v1(R"(,"maxFileCount":null)"), "governed validation profile contains a null field"},
      {R"({"apiVersion":null,"maxFileCount":0})", "governed validation profile contains a null field"},
      {with_v1(R"(,"maxFileCount":-1)"), "malformed governed validation profile: "},
      {with_v1(R"(,"extra":1)"), "malformed governed validation profile: unknown field `extra`"},
      {R"("text")", "malformed governed validation profile: invalid type"},
      {"null", "malformed governed validation profile: "},
      {R"({"maxFileCount":3})",
       "validationProfile apiVersion None unsupported (expected vesk.dev-light-validation-profile/v1)"},
      {R"({"apiVersion":"v0"})",
       "validationProfile apiVersion Some(\"v0\") unsupported (expected vesk.dev-light-validation-profile/v1)"},
      {with_v1(R"(,"maxOverlayBytes":0,"maxFileCount":0)"),
       "invalid governed validation profile: maxOverlayBytes must be positive"},
      {with_v1(R"(,"maxFileBytes":9007199254740992)"),
       "invalid governed validation profile: maxFileBytes exceeds the max safe integer"},
      {with_v1(R"(,"maxFileCount":9007199254740991)"), ""},
      {with_v1(globs65), "invalid governed validation profile: disallowedGlobs exceeds 64 patterns"},
      {with_v1(R"(,"disallowedGlobs":[""])"),
       "invalid governed validation profile: a disallowedGlobs pattern must be 1..=256 UTF-8 bytes"},
      {with_v1(R"(,"disallowedGlobs":[")" + std::string(257, 'a') + "\"]"),
       "invalid governed validation profile: a disallowedGlobs pattern must be 1..=256 UTF-8 bytes"},
      {with_v1(R"(,"maxOverlayBytes":10,"maxFileBytes":11)"),
       "invalid governed validation profile: maxFileBytes (11) cannot exceed maxOverlayBytes (10)"},
  };
  for (const auto& c : cases) {
    const auto p = parse(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(p.invalid_reason, std::nullopt) << c.text;
      continue;
    }
    // Must stop the test here, since the reason is dereferenced next.
    ASSERT_TRUE(p.invalid_reason.has_value()) << c.text;
    EXPECT_TRUE(p.invalid_reason->starts_with(c.error)) << c.text << "\n  got: " << *p.invalid_reason;
    // A refused profile hands out no limit, not even one that was valid by itself, such as the
    // maxOverlayBytes of 10 in the last row.
    EXPECT_EQ(p.max_overlay_bytes, std::nullopt);
    EXPECT_EQ(p.max_file_count, std::nullopt);
    EXPECT_EQ(p.max_file_bytes, std::nullopt);
    EXPECT_TRUE(p.disallowed_globs.empty());
  }
}

TEST(OverlayPusher, EveryRingAddsExactlyOneAndReturnsTheNewGeneration) {
  OverlayPusher lane("p1", "/w/a", std::nullopt);
  EXPECT_EQ(lane.doorbell_generation(), 0u);
  EXPECT_EQ(lane.ring_doorbell(), 1u);
  EXPECT_EQ(lane.ring_doorbell(), 2u);

  std::vector<std::thread> ringers;
  for (int t = 0; t < 4; ++t) {
    ringers.emplace_back([&lane] {
      for (int i = 0; i < 1000; ++i) lane.ring_doorbell();
    });
  }
  for (auto& t : ringers) t.join();
  // 2 rings from above plus 4 threads of 1000 each; an increment that was not atomic could lose
  // some and end lower.
  EXPECT_EQ(lane.doorbell_generation(), 4002u);
}

}  // namespace
}  // namespace vesk::overlay_pusher
