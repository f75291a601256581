/*
 * Feeds JSON texts through the parser and compares the canonical text, or the guard's message,
 * with the exact expected string. The guard helper reduces a result to one string, so accepted and
 * refused inputs can share a table.
 */
#include "pdp-verify/canonical/canonical.h"

#include <gtest/gtest.h>

#include "json/core/reader.h"

namespace vesk::pdp_verify {
namespace {

// A failed parse is recorded with its text and yields a default Value, so the test goes on without
// dereferencing an error.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

std::string guard(std::string_view text, std::string_view path = "p") {
  auto r = check_canonical_safe(parse(text), path);
  return r.ok() ? "<ok>" : r.error().message();
}

TEST(CanonicalJson, Texts) {
  // "A" (0x41) sorts before "a" (0x61), and 2.50 shrinks to its shortest digits, 2.5.
  EXPECT_EQ(canonical_json(parse(R"({"b":[1,-2,"x\ny",2.50],"a":true,"A":null,"c":{}})")),
            R"({"A":null,"a":true,"b":[1,-2,"x\ny",2.5],"c":{}})");
  EXPECT_EQ(canonical_json(parse(R"({"a":1,"a":2})")), R"({"a":2})");
  // Covers both 64-bit integer limits. -0 is read as a double, which is how its sign survives.
  EXPECT_EQ(canonical_json(parse("[18446744073709551615,-9223372036854775808,-0,1e16]")),
            "[18446744073709551615,-9223372036854775808,-0.0,1e+16]");
  // The initial "x" shows that the literal is appended and the existing text kept.
  std::string out = "x";
  write_json_string("\"\xC3\xA9\x7f/\x01", out);
  EXPECT_EQ(out, "x\"\\\"\xC3\xA9\x7f/\\u0001\"");
}

TEST(CanonicalSafe, Guard) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The limits pass with either sign and the next integer fails. Names enter the path unescaped,
  // so the member "a.b[0]" looks like nesting in the message.
  const Case cases[] = {
      {R"({"s":"\u00e9","n":null,"b":true,"a":[9007199254740991,-9007199254740991]})", "<ok>"},
      {"9007199254740992", "integer out of JS-safe range at p (canonical-unsafe)"},
      {"-9007199254740992", "integer out of JS-safe range at p (canonical-unsafe)"},
      {"18446744073709551615", "integer out of JS-safe range at p (canonical-unsafe)"},
      {"-9223372036854775808", "integer out of JS-safe range at p (canonical-unsafe)"},
      {"1.0", "non-integer number at p (canonical-unsafe)"},
      {"1e3", "non-integer number at p (canonical-unsafe)"},
      {"-0", "non-integer number at p (canonical-unsafe)"},
      {R"({"limits":[1,2,9007199254740992]})", "integer out of JS-safe range at p.limits[2] (canonical-unsafe)"},
      {R"({"a.b[0]":{"c":0.5}})", "non-integer number at p.a.b[0].c (canonical-unsafe)"},
      {R"({"x":{"\u00e9":1}})", "non-ASCII key '\xC3\xA9' at p.x (canonical-unsafe)"},
      // Names in byte order: "b" is checked before "z", whatever the text order.
      {R"({"z":1.5,"b":99999999999999999})", "integer out of JS-safe range at p.b (canonical-unsafe)"},
      {"[[],{}]", "<ok>"},
  };
  for (const Case& c : cases) EXPECT_EQ(guard(c.text), c.message) << c.text;
  // The caller's starting path is used as a plain prefix, followed here by the index and then the
  // member name.
  EXPECT_EQ(guard(R"([{"params":2.5}])", "obligations[0].params"),
            "non-integer number at obligations[0].params[0].params (canonical-unsafe)");
}

}  // namespace
}  // namespace vesk::pdp_verify
