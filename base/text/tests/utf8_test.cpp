#include "base/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::text {
namespace {

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"perch\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // è € 😀
      {"\xF4\x8F\xBF\xBF", true},                             // U+10FFFF
      {"\xC3", false},                                        // truncated
      {"\xC0\xAF", false},                                    // overlong '/'
      {"\xE0\x80\xAF", false},                                // overlong
      {"\xF0\x8F\xBF\xBF", false},                            // overlong
      {"\xED\xA0\x80", false},                                // surrogate
      {"\xF4\x90\x80\x80", false},                            // above U+10FFFF
      {"\xF5\x80\x80\x80", false},                            // lead byte never used
      {"\x80", false},                                        // lone continuation
      {"\xE2\x82", false},                                    // truncated at end
      {"\xE2\x82x", false},                                   // cut by an ASCII byte
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, SequenceLengthLooksOnlyAtTheFirstCharacter) {
  EXPECT_EQ(utf8_sequence_length(""), 0u);
  EXPECT_EQ(utf8_sequence_length("a\xff"), 1u);
  EXPECT_EQ(utf8_sequence_length("\xC3\xA8\xff"), 2u);
  EXPECT_EQ(utf8_sequence_length("\xE2\x82\xAC"), 3u);
  EXPECT_EQ(utf8_sequence_length("\xF0\x9F\x98\x80z"), 4u);
  EXPECT_EQ(utf8_sequence_length("\xE2\x82"), 0u);
  EXPECT_EQ(utf8_sequence_length("\xA8"), 0u);
}

TEST(Utf16Length, AstralCharactersCountTwo) {
  struct Case {
    std::string text;
    std::size_t units;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"perch\xC3\xA8 \xE2\x82\xAC", 8},  // è and € are one unit each
      {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", 4},  // U+1F600 and U+10FFFF are pairs
      {"a\xFF\xE2\x82", 4},                 // each malformed byte counts once
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
}

TEST(TrimUnicodeWhiteSpace, BothEndsEveryWhiteSpaceCharacterOnlyWellFormed) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {" \t\n\v\f\ra b\r\n", "a b"},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A", "x"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
      {"  ", ""},
      {"", ""},
      // Malformed bytes are never taken for white space, nor is what follows them.
      {"\xE2\x80x", "\xE2\x80x"},
      {"x\xE2\x80\x0B", "x\xE2\x80"},
      {"\xC2 x", "\xC2 x"},
      {"\x85x\xA0", "\x85x\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

TEST(StripUtf8Bom, RemovesOneLeadingMarkOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"\xEF\xBB\xBF{}", "{}"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},
      {"{}\xEF\xBB\xBF", "{}\xEF\xBB\xBF"},
      {"\xEF\xBB{}", "\xEF\xBB{}"},
      {"\xEF\xBB\xBF", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_utf8_bom(c.in), c.out);
}

TEST(FirstChars, CountsCharactersNotBytes) {
  struct Case {
    std::string_view in;
    std::size_t count;
    std::string_view out;
  } cases[] = {
      {"abc", 2, "ab"},
      {"abc", 5, "abc"},
      {"abc", 0, ""},
      {"\xC3\xA8\xE2\x82\xAC\xF0\x9F\x98\x80x", 3, "\xC3\xA8\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xC3\xA8\xE2\x82\xAC", 1, "\xC3\xA8"},
      {"\xFF\xFE" "ab", 3, "\xFF\xFE" "a"},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_chars(c.in, c.count), c.out) << c.in << " " << c.count;
}

TEST(Utf8Lossy, EachIllFormedPartBecomesOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain \xC3\xA8 text", "plain \xC3\xA8 text"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                    // a three-byte character cut short: one part
      {"\xE2\x82x", r + "x"},
      {"\xF0\x9F\x98", r},                // four-byte, cut short after three
      {"\xE0\x80\x80", r + r + r},        // overlong: E0 may not be followed by 80
      {"\xED\xA0\x80", r + r + r},        // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},                 // stray continuation bytes, one each
      {"\xC0\xAF", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8Prefix, CountsCharactersNotBytes) {
  EXPECT_EQ(utf8_prefix("h\xC3\xA8llo", 2), "h\xC3\xA8");
  EXPECT_EQ(utf8_prefix("\xF0\x9F\x98\x80" "ab", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
}

TEST(TrimEndUnicodeWhiteSpace, KeepsTheStart) {
  EXPECT_EQ(trim_end_unicode_white_space("  text \t\r\n"), "  text");
  EXPECT_EQ(trim_end_unicode_white_space("x\xE3\x80\x80"), "x");  // U+3000
  EXPECT_EQ(trim_end_unicode_white_space(" \r\n"), "");
}

}  // namespace
}  // namespace vesk::text
