/*
 * Covers the overlay limits and the lane that pushes overlays. JSON text passes through `parse`
 * into a ValidationProfile, which `check_overlay_limits` holds against a ComposedOverlay;
 * `refusal` turns the answer into text for the tables. A profile that fails to parse keeps its
 * reason, and that reason becomes the refusal of an overlay checked against it. Rows with several
 * faults pin down which check reports first. The remaining tests cover the doorbell counter, a new
 * lane's state, hash prefixes and outcome texts.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "client-core/dev-light/lane/overlay_pusher.h"
#include "client-core/dev-light/lane/validation_profile.h"
#include "json/core/reader.h"

namespace vesk::dev_light::lane {
namespace {

// The text must be valid JSON even when the profile in it is not: a failed EXPECT does not stop
// the test, and the dereference below needs a value.
ValidationProfile parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return parse_validation_profile(*value);
}

constexpr std::string_view kV1 = R"("apiVersion":"vesk.dev-light-validation-profile/v1")";

// `rest` is empty or starts with a comma, because it is pasted straight after the version member.
std::string with_v1(std::string_view rest) { return "{" + std::string(kV1) + std::string(rest) + "}"; }

TEST(ValidationProfile, AValidProfileKeepsItsLimitsAndPatterns) {
  const auto p = parse(with_v1(
      R"(,"maxOverlayBytes":1000,"maxFileCount":5,"maxFileBytes":1000,"disallowedGlobs":["*.env","secrets/**"])"));
  EXPECT_EQ(p.invalid_reason, std::nullopt);
  EXPECT_EQ(p.max_overlay_bytes, 1000u);
  EXPECT_EQ(p.max_file_count, 5u);
  EXPECT_EQ(p.max_file_bytes, 1000u);
  EXPECT_EQ(p.disallowed_globs, (std::vector<std::string>{"*.env", "secrets/**"}));

  const auto bare = parse(with_v1(""));
  EXPECT_EQ(bare, ValidationProfile{});
}

TEST(ValidationProfile, TheFirstFailedCheckDecidesAndLeavesNoLimits) {
  // One pattern over the cap of 64; the first element gets no comma in front, so the text reads
  // `["g","g",...]`.
  const std::string globs65 = [] {
    std::string s = R"(,"disallowedGlobs":[)";
    for (int i = 0; i < 65; ++i) s += std::string(i ? "," : "") + "\"g\"";
    return s + "]";
  }();
  // An empty `error` marks a profile that must be accepted; otherwise it is the start of the
  // expected reason. A null field is reported before the version is judged, and a zero
  // maxOverlayBytes before a zero maxFileCount. The largest accepted integer is 2^53 - 1:
  // 9007199254740991 passes, 9007199254740992 is refused.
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
      {with_v1(R"(,"maxOverlayBytes":10,"maxFileBytes":10)"), ""},
      {with_v1(R"(,"maxFileCount":1.0)"), "malformed governed validation profile: invalid type: floating point"},
      {with_v1(R"(,"maxFileCount":1e3)"), "malformed governed validation profile: invalid type: floating point"},
      {with_v1(R"(,"maxFileCount":18446744073709551616)"), "malformed governed validation profile: "},
      {with_v1(R"(,"maxFileCount":18446744073709551615)"),
       "invalid governed validation profile: maxFileCount exceeds the max safe integer"},
      {with_v1(R"(,"maxFileCount":"5")"), "malformed governed validation profile: invalid type"},
      {with_v1(R"(,"disallowedGlobs":["a",1])"), "malformed governed validation profile: invalid type"},
      // Checked in the order the limits are listed, counts before globs,
      // globs before the comparison of the byte caps.
      {with_v1(R"(,"maxFileBytes":0,"maxFileCount":0)"),
       "invalid governed validation profile: maxFileCount must be positive"},
      {with_v1(R"(,"maxOverlayBytes":1,"maxFileBytes":2,"disallowedGlobs":[""])"),
       "invalid governed validation profile: a disallowedGlobs pattern must be 1..=256 UTF-8 bytes"},
      {with_v1(R"(,"disallowedGlobs":[")" + std::string(256, 'a') + "\"]"), ""},
      {with_v1(R"(,"disallowedGlobs":[")" + [] {
         // 100 characters but 300 bytes: a cap of 256 counted in characters would let this pattern
         // pass.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\u20ac";  // 3 bytes each in UTF-8
         return s;
       }() + "\"]"),
       "invalid governed validation profile: a disallowedGlobs pattern must be 1..=256 UTF-8 bytes"},
      {R"({"apiVersion":"v1\n\"x"})",
       "validationProfile apiVersion Some(\"v1\\n\\\"x\") unsupported (expected vesk.dev-light-validation-profile/v1)"},
      // The positional form: members in the order apiVersion,
      // maxOverlayBytes, maxFileCount, maxFileBytes, disallowedGlobs.
      {R"(["vesk.dev-light-validation-profile/v1", 10, 0])",
       "invalid governed validation profile: maxFileCount must be positive"},
      {R"(["vesk.dev-light-validation-profile/v1", 10, 2, 5, ["*.x"], 1])", "malformed governed validation profile: "},
      {"[]", "validationProfile apiVersion None unsupported"},
      {"7", "malformed governed validation profile: invalid type"},
  };
  for (const auto& c : cases) {
    const auto p = parse(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(p.invalid_reason, std::nullopt) << c.text;
      continue;
    }
    // ASSERT rather than EXPECT, since the next line dereferences the reason and must not meet an
    // empty optional.
    ASSERT_TRUE(p.invalid_reason.has_value()) << c.text;
    EXPECT_TRUE(p.invalid_reason->starts_with(c.error)) << c.text << "\n  got: " << *p.invalid_reason;
    // Limits read before the failure must not linger: in the row with caps 10 and 11 both numbers
    // are well formed, yet neither may remain in the refused profile.
    EXPECT_EQ(p.max_overlay_bytes, std::nullopt);
    EXPECT_EQ(p.max_file_count, std::nullopt);
    EXPECT_EQ(p.max_file_bytes, std::nullopt);
    EXPECT_TRUE(p.disallowed_globs.empty());
  }
}

// Position alone assigns the values here, and the distinct numbers 100, 3 and 50 make a swap of
// two limits visible.
TEST(ValidationProfile, ThePositionalFormReadsLikeTheObject) {
  const auto p = parse(R"(["vesk.dev-light-validation-profile/v1", 100, 3, 50, ["*.env"]])");
  EXPECT_EQ(p.invalid_reason, std::nullopt);
  EXPECT_EQ(p.max_overlay_bytes, 100u);
  EXPECT_EQ(p.max_file_count, 3u);
  EXPECT_EQ(p.max_file_bytes, 50u);
  EXPECT_EQ(p.disallowed_globs, std::vector<std::string>{"*.env"});
}

base::SnapshotFile file(std::string path, std::uint64_t size) { return {std::move(path), std::string(64, 'a'), size}; }

snapshot::ComposedOverlay overlay(std::vector<base::SnapshotFile> files, std::vector<std::string> tombstones = {}) {
  snapshot::ComposedOverlay o;
  o.overlay_files = std::move(files);
  o.tombstones = std::move(tombstones);
  return o;
}

std::string refusal(const ValidationProfile& profile, const snapshot::ComposedOverlay& o) {
  auto checked = check_overlay_limits(profile, o);
  return checked.ok() ? std::string() : checked.error().message();
}

// A file's size is judged before the globs, and both before the sum: two 60-byte files make 120
// bytes, over the cap of 100, yet the disallowed b.bak is what gets reported. Caps are inclusive,
// so 60 + 40 = 100 passes and 60 + 41 = 101 does not. Tombstones escape the file count but not the
// globs.
TEST(OverlayLimits, TheFirstViolationInCheckOrderIsTheRefusal) {
  ValidationProfile limits;
  limits.max_overlay_bytes = 100;
  limits.max_file_count = 2;
  limits.max_file_bytes = 60;
  limits.disallowed_globs = {"secrets/**", "**/*.bak"};

  const struct {
    const char* name;
    snapshot::ComposedOverlay overlay;
    std::string refusal;
  } cases[] = {
      {"every cap reached exactly", overlay({file("a", 60), file("b", 40)}), ""},
      {"one file too many", overlay({file("a", 1), file("b", 1), file("c", 1)}),
       "file-count: 3 overlay files exceed the limit of 2"},
      {"tombstones are not counted", overlay({file("a", 1)}, {"x", "y", "z"}), ""},
      {"too large and disallowed: size first", overlay({file("secrets/k", 61)}),
       "file-bytes: secrets/k is 61 bytes, over the 60-byte per-file limit"},
      {"disallowed second file after a passing first", overlay({file("a", 1), file("d/x.bak", 1)}),
       "disallowed-path: d/x.bak matches a disallowed glob"},
      {"a deletion only", overlay({}, {"keep", "secrets/old"}),
       "disallowed-path: deletion of secrets/old matches a disallowed glob"},
      {"total over the cap", overlay({file("a", 60), file("b", 41)}),
       "overlay-bytes: 101 total overlay bytes exceed the limit of 100"},
      {"per-file rule before the total", overlay({file("a", 60), file("b.bak", 60)}),
       "disallowed-path: b.bak matches a disallowed glob"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(limits, c.overlay), c.refusal) << c.name;
}

TEST(OverlayLimits, ARefusedProfileRefusesEveryOverlayAndNoProfileLimitsNothing) {
  // `{}` lacks a version, so the profile holds a reason and no limits. The overlay is empty and
  // breaks no limit, so its refusal can come from that reason alone.
  const auto refused = parse("{}");
  EXPECT_EQ(refusal(refused, overlay({})),
            "validationProfile apiVersion None unsupported (expected vesk.dev-light-validation-profile/v1)");

  // With no caps set, a file of 2^64 - 1 bytes passes, as does a sum that no longer fits in 64
  // bits.
  const auto bare = parse(with_v1(""));
  EXPECT_EQ(refusal(bare, overlay({file("a", ~std::uint64_t{0}), file("b", 5)}, {"c"})), "");
}

TEST(OverlayLimits, TheTotalSaturatesInsteadOfWrapping) {
  ValidationProfile limits;
  limits.max_overlay_bytes = 10;
  // Plain addition would wrap: 2^64 - 1 plus 2 gives 1, which is under the cap of 10 and would
  // pass. The total stays at 2^64 - 1 instead, and the text shows that number.
  const std::uint64_t huge = ~std::uint64_t{0};
  EXPECT_EQ(refusal(limits, overlay({file("a", huge), file("b", 2)})),
            "overlay-bytes: " + std::to_string(huge) + " total overlay bytes exceed the limit of 10");
}

// Two rings on this thread and 4 x 1000 from the others must give 4002; an increment that is not
// atomic could lose some and end lower.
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
  // Joined before the final read so that no ring is still outstanding; a std::thread destroyed
  // while joinable would also terminate the process.
  for (auto& t : ringers) t.join();
  EXPECT_EQ(lane.doorbell_generation(), 4002u);
}

// The cut steps back rather than splitting a UTF-8 sequence, so the prefix of a longer text can
// have fewer than twelve bytes, eleven in the row with the split character.
TEST(ShortPrefix, CutsAtTwelveBytesBackToACharacterBoundary) {
  const std::string hash(64, 'a');
  const struct {
    std::string text;
    std::string prefix;
  } cases[] = {
      {hash, std::string(12, 'a')},
      {"abc", "abc"},
      {"", ""},
      // "é" occupies bytes 12 and 13 (indices 11 and 12): the cut falls inside it.
      {"abcdefghijk\xC3\xA9xyz", "abcdefghijk"},
      // Exactly twelve bytes ending in a two-byte character: kept whole.
      {"abcdefghij\xC3\xA9", "abcdefghij\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_prefix(c.text), c.prefix) << c.text;
}

// A successful push shows none of its three values, and a drifted base shows the 7 as the sandbox
// version but leaves out the `b`.
TEST(PushOutcome, EachVariantHasItsStatusText) {
  const struct {
    PushOutcome outcome;
    std::string text;
  } cases[] = {
      {{PushOutcome::Pushed{"h", std::nullopt, 1}}, "pushed (non-promotable draft)"},
      {{PushOutcome::NoChange{}}, "no change"},
      {{PushOutcome::Deferred{"moving"}}, "deferred (unstable tree): moving"},
      {{PushOutcome::Rejected{"too big"}}, "REJECTED: too big"},
      {{PushOutcome::BaseDrifted{"7", "b"}},
       "base drifted \u2014 checkpoint secured (sandbox v7); manual rebase required"},
      {{PushOutcome::Blocked{"x"}}, "checkpoint blocked (recover): x"},
      {{PushOutcome::Failed{"y"}}, "push failed: y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome.display(), c.text);
}

// The empty session slot matters to later calls: with nothing cached, the first request for a
// preview session has to mint one.
TEST(OverlayPusher, ALaneStartsWithEmptySlotsAndNoSandbox) {
  OverlayPusher lane("p1", "/ws", std::nullopt);
  EXPECT_FALSE(lane.sandbox_enabled());
  EXPECT_EQ(lane.debounce(), std::chrono::milliseconds(2000));
  EXPECT_FALSE(lane.preview_session_slot.value.has_value());
  EXPECT_FALSE(lane.last_checkpoint_hash.value.has_value());
  EXPECT_FALSE(lane.observed_tree_hash.value.has_value());
  // try_lock does not wait, so owning the result shows that construction leaves the lock free.
  EXPECT_TRUE(lane.push_lock.try_lock().owns_lock());
}

}  // namespace
}  // namespace vesk::dev_light::lane
