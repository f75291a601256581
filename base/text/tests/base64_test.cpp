/*
 * Tests Base64 both ways: byte strings must survive encoding and decoding, and each departure from
 * the strict form must give its exact error text. The variant's index tells the outcome, 0 for
 * bytes and 1 for a fault.
 */
#include "base/text/base64.h"

#include <gtest/gtest.h>

namespace vesk::text {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64, RoundTripsEveryPaddingLength) {
  // Lengths 0 to 4 give 0, 2, 1, 0 and 2 padding characters. The last string states its length
  // because it begins with a NUL, where a plain literal would end.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\x00\xff\x10\x80", 4)}) {
    const std::string encoded = encode_base64(bytes);
    EXPECT_EQ(encoded.size() % 4, 0u);
    auto back = decode_base64_strict(encoded, Base64Padding::Required);
    ASSERT_EQ(back.index(), 0u) << encoded;
    EXPECT_EQ(as_text(std::get<0>(back)), bytes);
  }
  EXPECT_EQ(encode_base64("foob"), "Zm9vYg==");
  auto unpadded = decode_base64_strict("Zm9vYg", Base64Padding::Absent);
  ASSERT_EQ(unpadded.index(), 0u);
  EXPECT_EQ(as_text(std::get<0>(unpadded)), "foob");
}

TEST(Base64, RefusesEveryLaxFormNamingTheFault) {
  struct Case {
    std::string_view text;
    Base64Padding padding;
    std::string_view error;
  };
  // The last-symbol cases differ from valid text only in spare bits: h is 33, whose low four bits
  // are 0001, and 9 is 61, whose low two bits are 01. "Zm9vY===" has a valid length but three "=",
  // one more than allowed.
  const Case cases[] = {
      {"Zm9vYg=", Base64Padding::Required, "Invalid input length: 7"},  // the final "=" missing
      {"Zm9vYg", Base64Padding::Required, "Invalid input length: 6"},
      {"Zm9v\nYg==", Base64Padding::Required, "Invalid symbol 10, offset 4."},
      {"Zm9-Yg==", Base64Padding::Required, "Invalid symbol 45, offset 3."},  // URL-safe alphabet
      {"Zm=vYg==", Base64Padding::Required, "Invalid padding"},
      {"Zm9vY===", Base64Padding::Required, "Invalid padding"},
      {"Zm9vYh==", Base64Padding::Required, "Invalid last symbol 104, offset 5."},
      {"Zm9vYm9=", Base64Padding::Required, "Invalid last symbol 57, offset 6."},
      {"Zm9vYg==", Base64Padding::Absent, "Invalid padding"},
      {"Zm=v", Base64Padding::Absent, "Invalid symbol 61, offset 2."},
      {"Zm9vY", Base64Padding::Absent, "Invalid input length: 5"},
      {"Zm9vYh", Base64Padding::Absent, "Invalid last symbol 104, offset 5."},
  };
  for (const Case& c : cases) {
    auto r = decode_base64_strict(c.text, c.padding);
    // Stops the test on a wrong outcome, since std::get would throw when the variant holds bytes.
    ASSERT_EQ(r.index(), 1u) << c.text;
    EXPECT_EQ(std::get<Base64Fault>(r).text, c.error) << c.text;
  }
}

}  // namespace
}  // namespace vesk::text
