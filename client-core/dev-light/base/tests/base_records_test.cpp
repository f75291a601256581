/*
 * Pins how server-sent text becomes paths, limits and base records. The path tests pair the
 * yes-or-no check with the text that explains a refusal, first under the default limits and then
 * under small ones that put the boundary within reach. The settings test feeds text through the
 * limit parser and compares with the defaults. The last test reads JSON records as objects and as
 * arrays, and checks which malformed ones are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "client-core/dev-light/base/base_records.h"

namespace vesk::dev_light::base {
namespace {

TEST(CheckServerPath, AcceptsRelativePathsAndRefusesEscapesAndOddBytes) {
  const struct {
    // A std::string rather than a C string, so that a case can carry a NUL byte: built with its
    // length of 3, "a\0b" keeps all its bytes instead of ending after "a".
    std::string path;
    bool safe;
  } cases[] = {
      {"src/a.txt", true},
      {"a//b", true},
      {"./a", true},
      {"a/", true},
      {"dir with space/\xC3\xA9.txt", true},
      {"...x", true},
      {"..a", true},
      {"a/..b/c", true},
      {"", false},
      {"/etc/x", false},
      {"C:foo", false},
      {"c:/x", false},
      {"a\\b", false},
      {"a:b", false},
      {"a/../b", false},
      {"..", false},
      {"a/..", false},
      {"a\tb", false},
      {"a\x7F", false},
      {std::string("a\0b", 3), false},
      {"1:x", false}, // ":" is refused anywhere, not only after a drive letter
  };
  for (const auto& c : cases) EXPECT_EQ(check_server_path(c.path), c.safe) << c.path;
}

// A path deeper or longer than the limits is unsafe like an escape: a
// server naming one would have the agent build it.
TEST(CheckServerPath, RefusesPathsBeyondTheDepthAndLengthLimits) {
  std::string deep;
  // 19,500 pieces plus the final "x" make 19,501 components, the number the message must quote.
  for (int i = 0; i < 19'500; ++i) deep += "a/";
  deep += "x";
  EXPECT_FALSE(check_server_path(deep));
  EXPECT_EQ(beyond_path_limits(deep), "19501 components deep, beyond the limit of 128");

  const PathLimits small{3, 10};
  EXPECT_TRUE(check_server_path("a/b/c", small));
  EXPECT_FALSE(check_server_path("a/b/c/d", small));
  EXPECT_EQ(beyond_path_limits("a/b/c/d", small), "4 components deep, beyond the limit of 3");
  // Exactly 10 bytes against a limit of 10 passes and 11 fails: the limits are inclusive, as with
  // three components above.
  EXPECT_TRUE(check_server_path("abcdefghij", small));
  EXPECT_FALSE(check_server_path("abcdefghijk", small));
  EXPECT_EQ(beyond_path_limits("abcdefghijk", small), "11 bytes long, beyond the limit of 10");
  EXPECT_EQ(beyond_path_limits(std::string(4096, 'x')), std::nullopt);
}

TEST(PathLimits, SettingsAreDecimalCountsWithinTheLargestElseTheDefault) {
  const PathLimits defaults;
  EXPECT_EQ(path_limits_from(std::nullopt, std::nullopt), defaults);
  EXPECT_EQ(path_limits_from(" 64 ", "+8192"), (PathLimits{64, 8192}));
  // Each value sits exactly on its ceiling and is accepted; one more (4097, 65537, 1099511627777)
  // falls back to the default instead of being clamped.
  EXPECT_EQ(path_limits_from("4096", "65536", "1099511627776"), kLargestPathLimits);
  EXPECT_EQ(path_limits_from(std::nullopt, std::nullopt, "4096").max_file_bytes, 4096u);
  for (const char* bad : {"0", "1099511627777", "1 GiB", "-5"}) {
    EXPECT_EQ(path_limits_from(std::nullopt, std::nullopt, bad).max_file_bytes, defaults.max_file_bytes) << bad;
  }
  for (const char* bad : {"", "0", "-1", "0x10", "4097", "1e3", "12 a", "99999999999999999999999"}) {
    EXPECT_EQ(path_limits_from(bad, std::nullopt).max_depth, defaults.max_depth) << bad;
  }
  EXPECT_EQ(path_limits_from(std::nullopt, "65537").max_bytes, defaults.max_bytes);
}

TEST(BaseRecords, ReadStrictlyAndInEitherForm) {
  auto full = read_base_ref(R"({"publishedAt":"t","canonicalManifestHash":"h","canonicalCommitSha":"c","x":[1]})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, (BaseRef{"h", "c", "t"}));

  // Array items fill the fields in order: hash, commit, time. A null commit and a time left off
  // the end both read as absent.
  auto positional = read_base_ref(R"(["h", null])");
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(*positional, (BaseRef{"h", std::nullopt, std::nullopt}));

  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {R"({"canonicalCommitSha":"c"})", "missing field `canonicalManifestHash`"},
      {R"({"canonicalManifestHash":"h","canonicalManifestHash":"h"})", "duplicate field `canonicalManifestHash`"},
      {R"("h")", "struct BaseRef"},
      {R"({"canonicalManifestHash":"h"} x)", "trailing characters"},
      {"[]", "invalid length 0"},
  };
  for (const auto& c : refused) {
    auto r = read_base_ref(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << ": " << r.error().message();
  }

  auto manifest = json::read_text<BaseManifestResponse>(
      R"({"manifest":{"manifestHash":"m","files":[{"path":"a","sha256":"s","size":3},["b","t",0]]}})");
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  EXPECT_EQ(manifest->ref, std::nullopt);
  EXPECT_EQ(manifest->manifest.files, (std::vector<SnapshotFile>{{"a", "s", 3}, {"b", "t", 0}}));
  // The third size is 2^64, one more than an unsigned 64-bit integer can hold, so it must fail and
  // not wrap to 0.
  for (const char* size : {"-1", "1.5", "18446744073709551616", "\"3\""}) {
    const std::string text =
        std::string(R"({"manifest":{"manifestHash":"m","files":[{"path":"a","sha256":"s","size":)") + size + "}]}}";
    EXPECT_FALSE(json::read_text<BaseManifestResponse>(text).ok()) << size;
  }
}

}  // namespace
}  // namespace vesk::dev_light::base
