#include "base/text/utf8.h"

#include <gtest/gtest.h>

namespace vesk::text {
namespace {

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

}  // namespace
}  // namespace vesk::text
