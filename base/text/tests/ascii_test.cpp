/*
 * Tests the ASCII case and hexadecimal helpers at the edges of their rules: bytes next to the
 * letter ranges, bytes of UTF-8 sequences, and texts of the wrong length.
 */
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
  // One character shorter than the prefix, so it fails on size alone.
  EXPECT_FALSE(ascii_istarts_with("http:/", "http://"));
  EXPECT_FALSE(ascii_istarts_with("file:///x", "http://"));
}

TEST(AsciiCase, LowersOnlyAsciiLetters) {
  // The bracket follows Z directly in ASCII, so it would change if the range ran one too far.
  EXPECT_EQ(ascii_lower("HTTPS://Gw.EXAMPLE/\xC3\x88[Z]"), "https://gw.example/\xC3\x88[z]");
}

TEST(AsciiHex, CountsDigitsAndKeepsTheCaseRule) {
  EXPECT_TRUE(is_lower_hex("0123456789abcdef", 16));
  EXPECT_FALSE(is_lower_hex("0123456789abcdeF", 16));
  EXPECT_FALSE(is_lower_hex("abc", 4));
  EXPECT_FALSE(is_lower_hex("abcg", 4));
  // An empty text has no digit to fail, so it passes when length 0 is asked for.
  EXPECT_TRUE(is_lower_hex("", 0));
  EXPECT_TRUE(is_hex("09afAF", 6));
  EXPECT_FALSE(is_hex("09afAG", 6));
  EXPECT_FALSE(is_hex("09afA", 6));
}

TEST(AsciiHex, UuidsInEitherCaseWithTheirFourDashes) {
  EXPECT_TRUE(is_uuid("123e4567-e89b-12d3-a456-426614174abc"));
  EXPECT_TRUE(is_uuid("123E4567-E89B-12D3-A456-426614174ABC"));
  // Fails on length, with 32 characters instead of 36; the next case is one digit short, and the
  // one after has an underscore at index 23.
  EXPECT_FALSE(is_uuid("123e4567e89b12d3a456426614174abc"));
  EXPECT_FALSE(is_uuid("123e4567-e89b-12d3-a456-426614174ab"));
  EXPECT_FALSE(is_uuid("123e4567-e89b-12d3-a456_426614174abc"));
  EXPECT_FALSE(is_uuid("g23e4567-e89b-12d3-a456-426614174abc"));
}

}  // namespace
}  // namespace vesk::text
