/*
 * Tests the text form of module references and the strict reader of operation claims. References
 * are first parsed and formatted directly, then carried as JSON strings inside a small record,
 * which shows that a refusal keeps its wording on both routes. Claims are read from a parsed JSON
 * value together with its source text, and the position is cut from each message so that the table
 * holds only the wording. The tests share no state and may run in any order.
 */
#include "client-core/module-manifest/module_ref.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/core/record.h"
#include "tests/support/without_position.h"

namespace vesk::module_manifest {
namespace {

using vesk::testing::without_position;

// Formatting a parsed ref must give back the exact input, so no case may rely on trimming or case
// folding. "project:a.b_c-9:x" puts a letter, a dot, an underscore, a hyphen and a digit into one
// slug.
TEST(ModuleRef, ParsesBothKindsAndFormatsBack) {
  struct Case {
    const char* text;
    ModuleRef ref;
  };
  const Case cases[] = {
      {"vesk:receipt-printer", ModuleRef::platform("receipt-printer")},
      {"project:acme-shop:cash_drawer.main", ModuleRef::project("acme-shop", "cash_drawer.main")},
      {"vesk:0", ModuleRef::platform("0")},
      {"project:a.b_c-9:x", ModuleRef::project("a.b_c-9", "x")},
  };
  // A failed parse leaves the test through ASSERT, because the two comparisons after it
  // dereference the result.
  for (const auto& c : cases) {
    auto parsed = parse_module_ref(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.ref) << c.text;
    EXPECT_EQ(format_module_ref(*parsed), c.text);
  }
  // No upper limit on a segment's length.
  const std::string long_name = "vesk:" + std::string(5000, 'a');
  EXPECT_TRUE(parse_module_ref(long_name).ok());
}

TEST(ModuleRef, RefusalsNameTheFormOrTheFirstBadSegment) {
  // Left open on purpose: each case appends the refused text and the closing quote, so "vesk"
  // expects a message ending in "got 'vesk'".
  const std::string form = "ref must be 'vesk:<name>' or 'project:<slug>:<name>', got '";
  auto segment = [](const char* which, const std::string& text) {
    return std::string("invalid ") + which + " segment '" + text + "' (allowed charset: [a-z0-9-_.], non-empty)";
  };
  struct Case {
    std::string text;
    std::string message;
    ModuleRefErrc code;
  };
  // The prefix decides which error is possible. After "vesk:" the whole rest is the name, so
  // "vesk:a:b" fails on the name "a:b". After "project:" the next colon ends the slug and the rest
  // is the name, so "project:acme:pos:x" fails on "pos:x", while "project:acme" has no second
  // colon and is a form error.
  const Case cases[] = {
      {"vesk:", segment("name", ""), ModuleRefErrc::InvalidSegment},
      {"vesk", form + "vesk'", ModuleRefErrc::InvalidForm},
      {"", form + "'", ModuleRefErrc::InvalidForm},
      {"vesk:a:b", segment("name", "a:b"), ModuleRefErrc::InvalidSegment},
      {"project:acme:pos:x", segment("name", "pos:x"), ModuleRefErrc::InvalidSegment},
      {"project:", form + "project:'", ModuleRefErrc::InvalidForm},
      {"project:acme", form + "project:acme'", ModuleRefErrc::InvalidForm},
      {"projects:acme:x", form + "projects:acme:x'", ModuleRefErrc::InvalidForm},
      {"project::x", segment("slug", ""), ModuleRefErrc::InvalidSegment},
      {"project:acme:", segment("name", ""), ModuleRefErrc::InvalidSegment},
      // The slug is judged before the name.
      {"project:Acme:X", segment("slug", "Acme"), ModuleRefErrc::InvalidSegment},
      {"Vesk:pos", form + "Vesk:pos'", ModuleRefErrc::InvalidForm},
      {"PROJECT:a:b", form + "PROJECT:a:b'", ModuleRefErrc::InvalidForm},
      {"vesk:Pos", segment("name", "Pos"), ModuleRefErrc::InvalidSegment},
      {"vesk:caf\xC3\xA9", segment("name", "caf\xC3\xA9"), ModuleRefErrc::InvalidSegment},
      {"vesk:a b", segment("name", "a b"), ModuleRefErrc::InvalidSegment},
      {"vesk:a/b", segment("name", "a/b"), ModuleRefErrc::InvalidSegment},
      {"project:a\\b:c", segment("slug", "a\\b"), ModuleRefErrc::InvalidSegment},
      // Not trimmed.
      {" vesk:a", form + " vesk:a'", ModuleRefErrc::InvalidForm},
      {"vesk:a ", segment("name", "a "), ModuleRefErrc::InvalidSegment},
  };
  for (const auto& c : cases) {
    auto parsed = parse_module_ref(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
    EXPECT_TRUE(parsed.error().is(c.code)) << c.text;
    // The error carries a typed detail beside its text. Formatting that detail again must give the
    // same message, which keeps the two from drifting apart.
    const auto* detail = parsed.error().detail<ModuleRefError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(format_module_ref_error(*detail), c.message);
  }
  const auto slug_first = parse_module_ref("project:Acme:X");
  ASSERT_FALSE(slug_first.ok());
  // Both segments are bad here, and the detail must hold the slug's text and the word "slug", with
  // no trace of the name "X".
  EXPECT_EQ(*slug_first.error().detail<ModuleRefError>(),
            (ModuleRefError{ModuleRefError::Kind::InvalidSegment, "Acme", "slug"}));
}

struct RefHolder {
  std::vector<ModuleRef> refs;
};
// Stands in RefHolder's own namespace, where argument-dependent lookup through json::Of<RefHolder>
// can find it.
inline auto json_describe(json::Of<RefHolder>) {
  return json::record<RefHolder>("RefHolder", json::required("refs", &RefHolder::refs));
}

TEST(ModuleRef, ReadAndWrittenAsJsonStrings) {
  auto holder = json::read_text<RefHolder>(R"({"refs":["vesk:a","project:s:n"]})");
  ASSERT_TRUE(holder.ok()) << holder.error().message();
  EXPECT_EQ(holder->refs[1], ModuleRef::project("s", "n"));
  EXPECT_EQ(json::to_text(*holder), R"({"refs":["vesk:a","project:s:n"]})");

  // This route reads from a parsed value without its source text, so the message has no position
  // and is compared whole.
  auto bad = json::read_value<RefHolder>(*json::parse(R"({"refs":["vesk:a","vesk:B"]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid name segment 'B' (allowed charset: [a-z0-9-_.], non-empty)");
  auto number = json::read_value<RefHolder>(*json::parse(R"({"refs":[7]})"));
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().message(), "invalid type: integer `7`, expected a string");
}

// Returns "<ok>" when the reader accepts the text, so a case that is wrongly accepted shows up as
// a plain mismatch in the table.
std::string claims_error(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  std::vector<OperationClaim> out;
  auto r = read_operation_claims(json::Input(*v, text), out);
  return r.ok() ? "<ok>" : without_position(r.error().message());
}

// The first text puts "kind" before "ref" and uses the values "x" and "anything": key order does
// not matter, and the reader checks that both values are strings without judging what they say.
TEST(OperationClaims, StrictReaderRefusesAnythingButRefAndKind) {
  const std::string text = R"([{"kind":"query","ref":"project:s:lookup"},{"ref":"x","kind":"anything"}])";
  auto v = json::parse(text);
  std::vector<OperationClaim> claims;
  ASSERT_TRUE(read_operation_claims(json::Input(*v, text), claims).ok());
  EXPECT_EQ(claims, (std::vector<OperationClaim>{{"project:s:lookup", "query"}, {"x", "anything"}}));

  struct Case {
    const char* text;
    const char* message;
  };
  // An empty object reports `ref`, the first of the two members. A repeated key is refused even
  // when both values are equal, and a claim written as an array is refused although its two
  // strings are in member order.
  const Case cases[] = {
      {R"([{"ref":"r","kind":"query","note":1}])", "unknown field `note`, expected `ref` or `kind`"},
      {R"([{"kind":"query"}])", "missing field `ref`"},
      {"[{}]", "missing field `ref`"},
      {R"([{"ref":"r"}])", "missing field `kind`"},
      {R"([{"ref":"r","ref":"r","kind":"k"}])", "duplicate field `ref`"},
      {R"([{"ref":1,"kind":"k"}])", "invalid type: integer `1`, expected a string"},
      {R"([["r","query"]])", "invalid type: sequence, expected struct OperationClaim"},
      {R"(["r"])", "invalid type: string \"r\", expected struct OperationClaim"},
      {"null", "invalid type: null, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(claims_error(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace vesk::module_manifest
