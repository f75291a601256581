#include "client-core/dev-light/base/shown_path.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::dev_light::base {
namespace {

std::string times(int count, const std::string& piece) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// A place is shown as every peer's text is: cut to 200 characters with a
// mark, then made valid UTF-8. The cut comes first, so a sequence cut short
// counts by its bytes, as it does wherever else a peer's text is shown.
TEST(ShownPath, CutToTwoHundredCharactersThenMadeValid) {
  struct Case {
    std::string path;
    std::string shown;
  };
  const Case cases[] = {
      {"/w/src/a.c", "/w/src/a.c"},
      {"/w/" + times(197, "b"), "/w/" + times(197, "b")},
      {"/w/" + times(198, "b"), "/w/" + times(197, "b") + "\u2026"},
      // Characters, not bytes: 200 two-byte letters are whole.
      {times(200, "\u00e9"), times(200, "\u00e9")},
      {times(201, "\u00e9"), times(200, "\u00e9") + "\u2026"},
      {"/w/\xFF.c", "/w/\uFFFD.c"},
      // A sequence cut short at the bound: its two bytes are two of the 200.
      {times(199, "a") + "\xE2\x82", times(199, "a") + "\uFFFD\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_path_text(c.path), c.shown) << c.path;
  EXPECT_EQ(shown_path("/w", "src/a.c"), "/w/src/a.c");
  EXPECT_EQ(shown_path("/w"), "/w");
}

}  // namespace
}  // namespace vesk::dev_light::base
