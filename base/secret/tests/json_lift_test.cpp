/*
 * Tests the walk over a JSON text's strings and numbers, the decoding of the tokens it finds, and
 * the masking of chosen ones. The helpers turn each visited value into a "path=token" line, so a
 * whole walk compares as a list of strings. Decoding and masking are checked against the JSON
 * reader as well.
 */
#include "base/secret/json_lift.h"

#include <gtest/gtest.h>

#include <vector>

#include "json/core/reader.h"

namespace vesk {
namespace {

std::string path_text(std::span<const JsonStep> path) {
  std::string out;
  for (const auto& s : path) out += s.is_index ? "[" + std::to_string(s.index) + "]" : "." + s.key;
  return out;
}

// The token is cut from `text` by the offsets the visitor reports, so strings keep their quotes
// and escapes. `whole` receives the walk's own result, which is false when a fault stopped it.
std::vector<std::string> scalars(std::string_view text, bool* whole = nullptr) {
  std::vector<std::string> out;
  const bool ok = visit_json_scalars(text, [&](std::span<const JsonStep> path, const JsonScalar& v) {
    out.push_back(path_text(path) + "=" + std::string(text.substr(v.begin, v.end - v.begin)));
  });
  if (whole != nullptr) *whole = ok;
  return out;
}

std::optional<std::string> decoded(std::string_view token) {
  // The decoder gets as much room as the token is long, quotes included, and the text is then cut
  // to the count it returns.
  std::string out(token.size(), '\0');
  auto n = decode_json_string(token, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

TEST(JsonLift, VisitsStringsAndNumbersWithTheirPaths) {
  bool whole = false;
  const auto found =
      scalars(R"( {"a":[1,"x",{"b":"y"},[],{}],"c\u0064":-2.5e3,"e":[[true,null,"z"]],"f":false} )", &whole);
  EXPECT_TRUE(whole);
  const std::vector<std::string> expected = {
      ".a[0]=1", ".a[1]=\"x\"", ".a[2].b=\"y\"", ".cd=-2.5e3", ".e[0][2]=\"z\"",
  };
  EXPECT_EQ(found, expected);
  EXPECT_EQ(scalars("\"top\""), std::vector<std::string>{"=\"top\""});

  // A fault ends the walk; what came before was seen.
  for (const char* broken : {R"({"a":1,"b":})", R"({"a":1 "b":2})", R"([1,2)", R"({"a":01})", R"([1] x)", ""}) {
    // The comma operator runs the walk first, which sets `whole`, and then yields `whole` as the
    // value to test.
    EXPECT_FALSE((scalars(broken, &whole), whole)) << broken;
  }
  EXPECT_EQ(scalars(R"({"a":1,"b":})"), std::vector<std::string>{".a=1"});
}

TEST(JsonLift, StringTokensDecodeExactlyAsTheJsonReaderReadsThem) {
  const char* tokens[] = {
      R"("")",           R"("plain text")",  R"("q\"b\\s\/")",   R"("\b\f\n\r\t")",   R"("\u00e9\u20AC")",
      R"("\ud83d\ude00")", R"("caf\u00E9 é")", R"("\u0000nul")",
      // Refused by both.
      R"("\ud83d")",     R"("\ude00")",      R"("\ud83d\u0041")", R"("\x")",         R"("\u12G4")",
      "\"tab\there\"",   "\"\xC3\"",         "\"\xED\xA0\x80\"",  R"("\")",          R"("a"b")",
  };
  for (const char* token : tokens) {
    auto ours = decoded(token);
    auto reader = json::parse(token);
    // Both must agree on refusal before the values are compared, since the reader's value exists
    // only when it is ok.
    ASSERT_EQ(ours.has_value(), reader.ok()) << token;
    if (ours) {
      EXPECT_EQ(*ours, reader->as_string()) << token;
    }
  }
}

TEST(JsonLift, BytesAreOnlyPlainDecimalsUpTo255) {
  EXPECT_EQ(decode_json_byte("0"), 0);
  EXPECT_EQ(decode_json_byte("7"), 7);
  EXPECT_EQ(decode_json_byte("255"), 255);
  // "1.0" and "1e2" are refused for their form, though 1 and 100 would fit in a byte.
  for (const char* other : {"256", "-1", "007", "1.0", "1e2", "", "1000", "-0"}) {
    EXPECT_FALSE(decode_json_byte(other).has_value()) << other;
  }
}

TEST(JsonLift, StandInsKeepEveryOtherValueAndEveryPosition) {
  const std::string text = R"({"pw":"s3cr\u00e9t","seed":[12,255,0],"n":"keep"})";
  std::vector<JsonScalar> lifted;
  visit_json_scalars(text, [&](std::span<const JsonStep> path, const JsonScalar& v) {
    // A scalar at the top level has an empty path, so that is tested before path[0] is read.
    if (!path.empty() && !path[0].is("n")) lifted.push_back(v);
  });
  const std::string masked = json_with_stand_ins(text, lifted);
  EXPECT_EQ(masked, R"({"pw":"xxxxxxxxxxx","seed":[0 ,0  ,0],"n":"keep"})");
  EXPECT_EQ(masked.size(), text.size());
  EXPECT_EQ(masked.find("s3cr"), std::string::npos);
  auto reread = json::parse(masked);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->find("n")->as_string(), "keep");
  EXPECT_EQ(reread->find("seed")->as_array().size(), 3u);
}

}  // namespace
}  // namespace vesk
