#include "base/text/quote.h"

#include <gtest/gtest.h>

namespace vesk::text {
namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {R"(\\.\pipe\x)", R"("\\\\.\\pipe\\x")"},
      {"a\"b\n\x01", R"("a\"b\n\u{1}")"},
      {"\r\t"s + '\0' + "z", R"("\r\t\0z")"},
      {"\x1b[31m\x1f\x7f", R"("\u{1b}[31m\u{1f}\u{7f}")"},
      {"caf\xc3\xa9 ~", "\"caf\xc3\xa9 ~\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace vesk::text
