#include "base/text/ascii.h"

#include <gtest/gtest.h>

namespace vesk::text {
namespace {

TEST(AsciiCase, OnlyAsciiLettersFoldTogether) {
  EXPECT_TRUE(ascii_iequals("Content-Encoding", "content-ENCODING"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("identity", "identit"));
  EXPECT_FALSE(ascii_iequals("[", "{"));           // 0x5B and 0x7B differ by the case bit, not letters
  EXPECT_FALSE(ascii_iequals("\xC3\xA8", "\xC3\x88"));  // è and È stay distinct bytes
  EXPECT_TRUE(ascii_istarts_with("HTTPS://gw", "https://"));
  EXPECT_FALSE(ascii_istarts_with("http:/", "http://"));
  EXPECT_FALSE(ascii_istarts_with("file:///x", "http://"));
}

}  // namespace
}  // namespace vesk::text
