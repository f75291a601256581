#include "base/text/unicode_case.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::text {
namespace {

TEST(UnicodeCase, LowersEveryScriptAndKeepsIllFormedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Not Logged In", "not logged in"},
      {"\xC3\x80\xC3\x88 \xCE\xA3\xCE\x9F \xD0\x96", "\xC3\xA0\xC3\xA8 \xCF\x83\xCE\xBF \xD0\xB6"},  // ÀÈ ΣΟ Ж
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                                    // Deseret, 4 bytes
      {"\xE2\x82\xAC 123 \xE2\x80\x94", "\xE2\x82\xAC 123 \xE2\x80\x94"},                          // € — unchanged
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},                                                          // stray bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.in;
}

TEST(UnicodeCase, FullMappingMayLengthenACharacterAndReplacesIllFormedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Stra\xC3\x9F" "e/\xC3\x89.MD", "stra\xC3\x9F" "e/\xC3\xA9.md"},  // Straße/É.MD
      {"\xC4\xB0", "i\xCC\x87"},                                          // İ → i + combining dot above
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                          // ΣΟ
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},                                 // stray byte → U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vesk::text
