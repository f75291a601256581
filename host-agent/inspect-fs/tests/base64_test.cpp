/*
 * Checks the base64 pair from both sides: encoded bytes must decode back unchanged, and malformed
 * texts must be refused with the exact message, offset included. The messages are compared whole,
 * so rewording one in the decoder breaks these cases.
 */
#include <gtest/gtest.h>

#include "host-agent/inspect-fs/base64.h"

namespace vesk::inspect_fs {
namespace {

TEST(InspectBase64, RoundTripsEveryPaddingLength) {
  // Lengths 0 to 4 reach no, two and one padding characters; the explicit 4 keeps the string from
  // ending at its leading NUL.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\x00\xff\x10\x80", 4)}) {
    const std::string text = encode_base64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    Result<std::string> back = decode_base64_strict(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(encode_base64("foob"), "Zm9vYg==");
}

TEST(InspectBase64, RefusesEveryLaxForm) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Length is judged first, so the text with a line break fails as 9 characters long, not for the
  // break itself.
  const Case cases[] = {
      {"Zm9vYg=", "invalid length 7: not a multiple of 4"},  // the final "=" missing
      {"Zm9vYg", "invalid length 6: not a multiple of 4"},
      {"Zm9v\nYg==", "invalid length 9: not a multiple of 4"},
      {"Zm 9Yg==", "invalid character 0x20 at offset 2"},
      {"Zm9-Yg==", "invalid character 0x2d at offset 3"},  // URL-safe alphabet
      {"Zm=vYg==", "invalid padding at offset 2"},
      {"Zm9vYh==", "non-canonical final character at offset 5"},
      {"Zm9vYm9=", "non-canonical final character at offset 6"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = decode_base64_strict(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vesk::inspect_fs
