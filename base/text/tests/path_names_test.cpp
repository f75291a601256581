/*
 * Tests the splitting of paths into segments and names, with the default separator and with a set
 * of two. The expected lists hold views of literals, which outlive the comparisons.
 */
#include "base/text/path_names.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace vesk::text {
namespace {

// Only a segment that is exactly "." is dropped, so "..", ".hidden" and "..x" stay. A backslash is
// an ordinary character under the default separator.
TEST(PathNames, NamesBetweenSeparatorsWithoutEmptyOnesAndDots) {
  using Names = std::vector<std::string_view>;
  struct Case {
    std::string_view path;
    Names names;
  };
  for (const Case& c : {Case{"a/b/c", {"a", "b", "c"}}, Case{"/a//b/", {"a", "b"}}, Case{"./a/./b/.", {"a", "b"}},
                        Case{"a/../b", {"a", "..", "b"}}, Case{".hidden/..x", {".hidden", "..x"}},
                        Case{"", {}}, Case{"/", {}}, Case{"//./", {}}, Case{"a\\b", {"a\\b"}}}) {
    EXPECT_EQ(path_names(c.path), c.names) << c.path;
  }
}

TEST(PathSegments, EveryTextBetweenSeparatorsTheEmptyOnesIncluded) {
  using Segments = std::vector<std::string_view>;
  struct Case {
    std::string_view path;
    Segments segments;
  };
  // There is one segment more than there are separators: "/a//b/" has four and gives five.
  for (const Case& c : {Case{"a/b", {"a", "b"}}, Case{"/a//b/", {"", "a", "", "b", ""}}, Case{"./.", {".", "."}},
                        Case{"", {""}}, Case{"/", {"", ""}}}) {
    EXPECT_EQ(path_segments(c.path), c.segments) << c.path;
  }
}

// A path another system may write with either separator: both cut, and
// nothing but the listed bytes does.
TEST(PathSegments, EachListedSeparatorCuts) {
  using Segments = std::vector<std::string_view>;
  EXPECT_EQ(path_segments("C:\\a/b\\", "/\\"), (Segments{"C:", "a", "b", ""}));
  EXPECT_EQ(path_segments("..\\x/..", "/\\"), (Segments{"..", "x", ".."}));
  // The segments are "", "a", ".", "b", "" and "", of which two are names.
  EXPECT_EQ(path_names("\\a\\.\\b//", "/\\"), (Segments{"a", "b"}));
}

}  // namespace
}  // namespace vesk::text
