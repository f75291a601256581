#include "base/text/white_space.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vesk::text {
namespace {

TEST(AsciiWhiteSpace, TheSixOfTheCLocaleTheTwoBlanksAndJsonsFour) {
  for (int c = 0; c < 256; ++c) {
    const char byte = static_cast<char>(c);
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    EXPECT_EQ(is_ascii_space(byte), space) << c;
    EXPECT_EQ(is_ascii_blank(byte), c == ' ' || c == '\t') << c;
    EXPECT_EQ(is_json_space(byte), space && c != '\v' && c != '\f') << c;
  }
}

TEST(AsciiWhiteSpace, TrimsOnlyTheEnds) {
  struct Case {
    std::string_view text, space, blank;
  };
  for (const Case& c : {Case{" \t a b \r\n", "a b", "a b \r\n"}, Case{"\v\f", "", "\v\f"}, Case{"", "", ""},
                        Case{"\t \t", "", ""}, Case{"x\xA0", "x\xA0", "x\xA0"}}) {
    EXPECT_EQ(trim_ascii_space(c.text), c.space) << c.text;
    EXPECT_EQ(trim_ascii_blank(c.text), c.blank) << c.text;
  }
}

}  // namespace
}  // namespace vesk::text
