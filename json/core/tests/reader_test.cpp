#include "json/core/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "json/core/writer.h"

namespace vesk::json {
namespace {

std::string error_of(std::string_view text) {
  auto r = parse(text);
  if (r.ok()) return "<ok>";
  EXPECT_TRUE(r.error().is(JsonErrc::Syntax)) << r.error().message();
  return r.error().message();
}

TEST(Reader, NumberSubKindsFollowTheLiteralText) {
  struct Case {
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"0", Kind::UInt},
      {"18446744073709551615", Kind::UInt},
      {"18446744073709551616", Kind::Double},  // beyond u64
      {"-1", Kind::NegInt},
      {"-9223372036854775808", Kind::NegInt},
      {"-9223372036854775809", Kind::Double},  // beyond i64
      {"-0", Kind::Double},
      {"1.0", Kind::Double},
      {"1e3", Kind::Double},
      {"1E-2", Kind::Double},
      {"-0.0", Kind::Double},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_uint(), UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->as_neg_int(), INT64_MIN);
  const Value neg_zero = *parse("-0");
  EXPECT_TRUE(std::signbit(neg_zero.as_double()));
  EXPECT_EQ(parse("1e3")->as_double(), 1000.0);
}

TEST(Reader, DoublesAreCorrectlyRounded) {
  // A value some tokenizers get one unit off.
  EXPECT_EQ(parse("-222.00080166512058")->as_double(), -222.00080166512058);
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    auto v = parse(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    ASSERT_TRUE(v.ok()) << buf;
    double back = v->is_double() ? v->as_double() : v->is_uint() ? double(v->as_uint()) : double(v->as_neg_int());
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << std::string(buf, end);
  }
}

TEST(Reader, HugeAndTinyNumbers) {
  EXPECT_EQ(error_of("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(error_of("[-1e400]"), "number out of range at line 1 column 7");
  auto tiny = parse("1e-400");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->as_double(), 0.0);
  EXPECT_EQ(parse("4.9e-324")->as_double(), 4.9e-324);
}

TEST(Reader, ExponentsBeyondTheTokenizersRangeKeepTheirValue) {
  // Zero mantissas and negative exponents are zero however long the
  // exponent; the sign is kept.
  struct Case {
    const char* text;
    double value;
  };
  for (const Case& c : {Case{"1e-2147483648", 0.0}, Case{"0e99999999999999999999", 0.0},
                        Case{"-0e99999999999999999999", -0.0}, Case{"-1E-99999999999999999999", -0.0},
                        Case{"0.000e+2147483648", 0.0}, Case{"123.456e-0000000000000000009999999999", 0.0},
                        Case{"1e0000000000000000000000001", 10.0}, Case{"1e-0000000000000000000000001", 0.1}}) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message();
    ASSERT_TRUE(v->is_double()) << c.text;
    EXPECT_EQ(v->as_double(), c.value) << c.text;
    EXPECT_EQ(std::signbit(v->as_double()), std::signbit(c.value)) << c.text;
  }
  EXPECT_EQ(error_of("1e2147483648"), "number out of range at line 1 column 12");
  EXPECT_EQ(error_of("[0,-5e+99999999999999999999]"), "number out of range at line 1 column 27");

  // Only numbers are rewritten: a string that looks like one stays as it
  // was, and errors after a long exponent point where they are.
  auto mixed = parse(R"({"s":"1e99999999999","n":[1e-99999999999,true]})");
  ASSERT_TRUE(mixed.ok()) << mixed.error().message();
  EXPECT_EQ(mixed->find("s")->as_string(), "1e99999999999");
  EXPECT_EQ(mixed->find("n")->as_array()[0].as_double(), 0.0);
  EXPECT_EQ(error_of("[1e-99999999999 2]"), "expected `,` or `]` at line 1 column 17");
}

TEST(Reader, DepthLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(127)).ok());
  EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");

  // Nesting a peer sends far past the limit fails at the same place, before
  // anything (the tokenizer included) goes deeper: every reader of gateway,
  // module and tray text rests on this.
  EXPECT_EQ(error_of(nested(100'000)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(std::string(100'000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(Reader, SyntaxErrorsAreWordedAndPositioned) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << "input: " << c.text;
}

TEST(Reader, StringsAreCheckedAndDecoded) {
  EXPECT_EQ(parse(R"("a\u00e9\n\"")")->as_string(), "a\xC3\xA9\n\"");
  EXPECT_EQ(parse(R"("\ud83d\ude00")")->as_string(), "\xF0\x9F\x98\x80");
  // Raw control character, invalid UTF-8, bad escapes, lone surrogate.
  EXPECT_NE(error_of("\"a\x01\""), "<ok>");
  EXPECT_NE(error_of("\"\xC3\x28\""), "<ok>");
  EXPECT_NE(error_of("\"\xFF\""), "<ok>");
  EXPECT_NE(error_of(R"("\q")"), "<ok>");
  EXPECT_NE(error_of(R"("\ud800")"), "<ok>");
  // Only JSON white space surrounds the value.
  EXPECT_TRUE(parse(" \t\r\n{} \t\r\n").ok());
  EXPECT_NE(error_of("{}\v"), "<ok>");
  EXPECT_NE(error_of("\xC2\xA0{}"), "<ok>");
}

TEST(Reader, RepeatedNamesAreKeptAndLookUpTakesTheLast) {
  auto v = parse(R"({"a":1,"b":true,"a":2})");
  ASSERT_TRUE(v.ok());
  const Object& o = v->as_object();
  EXPECT_EQ(o.size(), 3u);
  EXPECT_EQ(o.members()[0].name, "a");
  EXPECT_EQ(v->find("a")->as_uint(), 2u);
  ASSERT_EQ(o.sorted().size(), 2u);
  EXPECT_EQ(*v, *parse(R"({"b":true,"a":2})"));
}

TEST(Reader, RecordsWhereValuesAndNamesEnd) {
  //                        0123456789012345678901234
  auto v = parse(std::string_view("{\"ab\": [1, \"x\\\"y\"], \"c\":null}"));
  ASSERT_TRUE(v.ok());
  const Object& o = v->as_object();
  EXPECT_EQ(o.members()[0].name_end, 5u);
  const Array& a = o.members()[0].value.as_array();
  EXPECT_EQ(a[0].source_end(), 9u);
  EXPECT_EQ(a[1].source_end(), 17u);
  EXPECT_EQ(o.members()[0].value.source_end(), 18u);
  EXPECT_EQ(o.members()[1].name_end, 23u);
  EXPECT_EQ(o.members()[1].value.source_end(), 28u);
  EXPECT_EQ(v->source_end(), 29u);
}


// A shape builds only the members it names (with their own shapes, an
// array's elements taking the array's), and still reads the rest: a skipped
// member is checked as JSON like any other, and where it ends the next
// member's positions are as in the whole parse.
TEST(Reader, AShapeBuildsOnlyTheMembersItNames) {
  const Shape shape = Shape::names({"keep", "list"})
                          .with("inner", Shape::names({"b"}))
                          .with("rows", Shape::names({"id"}));
  struct Case {
    const char* text;
    const char* built;  // the parse with the shape, as the whole parse of this text
  };
  const Case cases[] = {
      {R"({"keep":1,"drop":[0,0,{"x":"y"}],"list":[1,{"z":2}]})", R"({"keep":1,"list":[1,{"z":2}]})"},
      {R"({"inner":{"a":[1,2],"b":{"c":3}},"drop":"long text"})", R"({"inner":{"b":{"c":3}}})"},
      {R"({"rows":[{"id":1,"x":0},{"id":2,"y":[0,0]}]})", R"({"rows":[{"id":1},{"id":2}]})"},
      {R"({"drop":{"deep":[[[]]]},"drop":null})", R"({})"},
      {R"([{"keep":1,"drop":2}])", R"([{"keep":1}])"},
      {R"("not an object")", R"("not an object")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParseOptions options;
    options.shape = shape;
    auto built = parse(c.text, options);
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_EQ(*built, *parse(c.built));
  }
  ParseOptions options;
  options.shape = shape;
  //                                   0         1         2
  //                                   0123456789012345678901234567
  auto positioned = parse(std::string_view(R"({"drop":[1,"x"],"keep":true})"), options);
  ASSERT_TRUE(positioned.ok());
  EXPECT_EQ(positioned->as_object().members()[0].name_end, 22u);
  EXPECT_EQ(positioned->as_object().members()[0].value.source_end(), 27u);

  // What the whole parse refuses, the shaped one refuses too, in the same words.
  for (const std::string& text : {std::string(R"({"drop":[1e400]})"), std::string(R"({"drop":[1,]})"),
                                 "{\"drop\":" + std::string(130, '[') + std::string(130, ']') + "}",
                                 std::string(R"({"drop":"\ud800"})")}) {
    SCOPED_TRACE(text);
    auto whole = parse(text);
    auto shaped = parse(text, options);
    ASSERT_FALSE(whole.ok());
    ASSERT_FALSE(shaped.ok());
    EXPECT_EQ(shaped.error().message(), whole.error().message());
  }
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Every scalar, container and member name counts, built or skipped; a text
// past the bound fails where the bound is crossed, and the count says what
// the parse went through either way.
TEST(Reader, ValuesAreCountedAndBounded) {
  struct Case {
    std::string text;
    std::size_t values;
  };
  const Case cases[] = {
      {"0", 1},
      {"[]", 1},
      {R"({"a":[0,0,0],"b":{"c":null}})", 10},
      {"[" + repeated("0,", 9999) + "0]", 10001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    ParseOptions options;
    std::size_t values = 0;
    ASSERT_TRUE(parse(c.text, options, &values).ok());
    EXPECT_EQ(values, c.values);
    options.shape = Shape::none();
    ASSERT_TRUE(parse(c.text, options, &values).ok());
    EXPECT_EQ(values, c.values);
    options.max_values = c.values;
    EXPECT_TRUE(parse(c.text, options).ok());
    options.max_values = c.values - 1;
    auto refused = parse(c.text, options, &values);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(JsonErrc::Syntax));
    EXPECT_EQ(refused.error().message().rfind("more than " + std::to_string(c.values - 1) + " values at line 1 column ",
                                              0),
              0u)
        << refused.error().message();
    EXPECT_EQ(values, c.values);
  }
  // A dense text stops at the bound, not at its end.
  ParseOptions options;
  options.max_values = 1000;
  std::size_t values = 0;
  EXPECT_FALSE(parse("[" + repeated("0,", 500000) + "0]", options, &values).ok());
  EXPECT_EQ(values, 1001u);
}

std::string compact(const Value& v) {
  Writer w(Style::Compact);
  w.value(v);
  return w.take();
}

// Options that hand the entries at `path` over, each kept as "name=text"
// (the name left out for an array's element) in `seen`.
ParseOptions handing(std::vector<std::string> path, std::vector<std::string>& seen) {
  ParseOptions options;
  options.entries_at = std::move(path);
  options.each = [&seen](Member entry) -> Result<void> {
    seen.push_back((entry.name_end == 0 ? "" : entry.name + "=") + compact(entry.value));
    return ok();
  };
  return options;
}

TEST(Reader, EntriesAreHandedOverInOrderAndNotKept) {
  struct Case {
    const char* text;
    std::vector<std::string> path;
    Shape shape;
    std::vector<std::string> handed;
    const char* kept;
  };
  const Case cases[] = {
      {R"({"v":1,"rows":{"a":{"x":1},"b":[2],"a":null},"w":2})", {"rows"}, Shape(),
       {R"(a={"x":1})", "b=[2]", "a=null"}, R"({"v":1,"rows":{},"w":2})"},
      {R"([1,{"a":2},[3]])", {}, Shape(), {"1", R"({"a":2})", "[3]"}, "[]"},
      {R"({"a":{"b":[1,2],"c":[3]},"b":[9]})", {"a", "b"}, Shape(), {"1", "2"}, R"({"a":{"b":[],"c":[3]},"b":[9]})"},
      // Only member names lead there: not an array's element, not a member elsewhere.
      {R"([{"rows":[1]}])", {"rows"}, Shape(), {}, R"([{"rows":[1]}])"},
      {R"({"x":{"rows":[1]}})", {"rows"}, Shape(), {}, R"({"x":{"rows":[1]}})"},
      {R"({"rows":7})", {"rows"}, Shape(), {}, R"({"rows":7})"},
      // Entries are built to their shape; a skipped container is never reached.
      {R"({"rows":[{"id":1,"x":2},{"id":3}],"drop":[4]})", {"rows"},
       Shape::names({"rows"}).with("rows", Shape::names({"id"})), {R"({"id":1})", R"({"id":3})"}, R"({"rows":[]})"},
      {R"({"rows":[1]})", {"rows"}, Shape::none(), {}, "{}"},
      // A number past the tokenizer's exponents is read in a second pass,
      // which hands none of the entries over twice.
      {R"({"rows":[1,2,0e99999999999,3]})", {"rows"}, Shape(), {"1", "2", "0.0", "3"}, R"({"rows":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> seen;
    ParseOptions options = handing(c.path, seen);
    options.shape = c.shape;
    auto kept = parse(c.text, options);
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    EXPECT_EQ(seen, c.handed);
    EXPECT_EQ(compact(*kept), compact(*parse(c.kept)));
  }

  // Entries and the emptied container say where they end in the text, as
  // in the whole parse.
  //                         0         1         2
  //                         01234567890123456789012345678
  const std::string_view text = R"({"rows":{"a":[1],"b":2},"x":3})";
  std::vector<std::size_t> ends;
  ParseOptions options;
  options.entries_at = {"rows"};
  options.each = [&ends](Member entry) -> Result<void> {
    ends.push_back(entry.name_end);
    ends.push_back(entry.value.source_end());
    return ok();
  };
  auto kept = parse(text, options);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(ends, (std::vector<std::size_t>{12, 16, 20, 22}));
  EXPECT_EQ(kept->as_object().members()[0].value.source_end(), 23u);
}

TEST(Reader, HandedEntriesFailTheParseWithTheirErrorAfterTheTextsOwn) {
  std::vector<std::string> seen;
  ParseOptions options = handing({"rows"}, seen);
  options.each = [&seen](Member entry) -> Result<void> {
    seen.push_back(compact(entry.value));
    if (entry.value.is_string()) return Error::plain("row " + std::to_string(seen.size()) + " is no number");
    return ok();
  };
  // The first refusal ends the handing over and is the parse's error.
  auto refused = parse(R"({"rows":[1,"two",3,"four"],"x":{}})", options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "row 2 is no number");
  EXPECT_EQ(seen, (std::vector<std::string>{"1", R"("two")"}));

  // A text that is no JSON, or past the bounds, fails as it does when
  // parsed whole, wherever the fault lies: in an entry, after a refused one,
  // past the depth or the count of values.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  struct Case {
    std::string text;
    std::size_t max_values;
  };
  const Case cases[] = {
      {R"({"rows":[1,[2,}]})", 1000},
      {R"({"rows":[1,"two",3],"x":})", 1000},
      {R"({"rows":[1,"two",3]} 4)", 1000},
      {R"({"rows":[1,)" + deep + "]}", 1000},
      {R"({"rows":[1,"two",3,4,5,6]})", 6},
      {R"({"rows":[1,2,3,4,5,6]})", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    ParseOptions whole;
    whole.max_values = c.max_values;
    auto expected = parse(c.text, whole);
    ASSERT_FALSE(expected.ok());
    seen.clear();
    options.max_values = c.max_values;
    auto failed = parse(c.text, options);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is(JsonErrc::Syntax));
    EXPECT_EQ(failed.error().message(), expected.error().message());
  }
}

// A text read in pieces, `step` bytes at most at a time (as a file gives
// short reads), held no more than `max_held` bytes at once.
PieceText in_pieces(const std::string& text, std::size_t step, std::size_t max_held = 1 << 20) {
  return PieceText(
      [&text, step](std::uint64_t offset, std::span<char> into) -> Result<std::size_t> {
        if (offset >= text.size()) return std::size_t{0};
        const std::size_t n = std::min({into.size(), step, text.size() - static_cast<std::size_t>(offset)});
        std::copy_n(text.data() + offset, n, into.data());
        return n;
      },
      max_held);
}

// Read in pieces, a text gives what it gives read whole, wherever the
// pieces break it: the same tree, the same entries ending at the same
// places, the same errors at the same places.
TEST(Reader, ATextReadInPiecesParsesAsItDoesWhole) {
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::string texts[] = {
      "", "\n", "1 2", "{}\n{}", "[", "[1", "[1,", "[1,]", "[1 2]", "{", "{\"a\" 1}", "{\"a\":1,}",
      "{\"a\":1 \"b\":2}", "{1:2}", "\"abc", "x", "12", " 12 \n", "-0", "1.5e3", "[1e400]", "tru", "true ", "1\xC3", "\"\xE2\x82\"", "\"\xE2\x82\xAC\"",
      R"("a\u00e9\n\"")", R"("\ud83d\ude00")", "\"a\x01\"", "\"\xC3\x28\"", R"("\q")", R"("\ud800")", "{}\v",
      R"({"v":1,"rows":{"a":{"x":1},"b":[2],"a":null},"w":2})", R"({"rows":[1,"two",3],"x":})",
      R"({"rows":{"a":[1],"b":2},"x":3}   )", "{\"rows\":{\"a\":1,\n\"b\":[1,\n2}}", R"({"rows":[1,)" + deep + "]}",
      R"({"rows":{"a":1}} 4)", "{\"rows\":{\"a\":\"" + std::string(300, 'z') + "\"}}",
  };
  for (const std::string& text : texts) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, PieceText::kPieceBytes}) {
      SCOPED_TRACE(text.substr(0, 40) + " in pieces of " + std::to_string(step));
      std::vector<std::string> seen_whole;
      std::vector<std::string> seen;
      ParseOptions whole_options = handing({"rows"}, seen_whole);
      ParseOptions options = handing({"rows"}, seen);
      std::vector<std::size_t> ends_whole;
      std::vector<std::size_t> ends;
      const auto ending = [](ParseOptions& o, std::vector<std::size_t>& out) {
        o.each = [each = o.each, &out](Member entry) {
          out.push_back(entry.name_end);
          out.push_back(entry.value.source_end());
          return each(std::move(entry));
        };
      };
      ending(whole_options, ends_whole);
      ending(options, ends);
      std::size_t values_whole = 0;
      std::size_t values = 0;
      auto expected = parse(text, whole_options, &values_whole);
      PieceText pieces = in_pieces(text, step);
      auto read = parse(pieces, options, &values);
      ASSERT_EQ(read.ok(), expected.ok()) << (read.ok() ? expected : read).error().message();
      EXPECT_EQ(values, values_whole);
      if (!expected.ok()) {
        EXPECT_EQ(read.error().message(), expected.error().message());
        continue;
      }
      EXPECT_EQ(compact(*read), compact(*expected));
      EXPECT_EQ(read->source_end(), expected->source_end());
      EXPECT_EQ(seen, seen_whole);
      EXPECT_EQ(ends, ends_whole);
    }
  }
}

// What a text read in pieces holds is one piece and the entry being read:
// many entries pass through a small hold, one entry longer than it fails
// where it stands; a read of the source that fails is the parse's error.
TEST(Reader, ATextReadInPiecesHoldsOnlyTheEntryBeingRead) {
  std::string many = "{\"rows\":{";
  for (int i = 0; i < 20000; ++i) many += (i == 0 ? "\"" : ",\n\"") + std::to_string(i) + "\":[\"some text\",12345]";
  many += "}}";
  std::size_t handed = 0;
  ParseOptions options;
  options.entries_at = {"rows"};
  options.each = [&handed](Member) -> Result<void> {
    ++handed;
    return ok();
  };
  PieceText small = in_pieces(many, 100, 200);
  auto read = parse(small, options);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(handed, 20000u);

  const std::string long_entry = "{\"rows\":{\"a\":1,\n\"b\":\"" + std::string(1000, 'z') + "\"}}";
  PieceText held = in_pieces(long_entry, 100, 200);
  auto refused = parse(held, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(JsonErrc::Syntax));
  EXPECT_EQ(refused.error().message(), "more than 200 bytes in one value at line 2 column 0");

  PieceText broken([](std::uint64_t offset, std::span<char> into) -> Result<std::size_t> {
    if (offset > 0) return Error::plain("disk gone");
    const std::string_view start = "{\"rows\":{";
    std::copy(start.begin(), start.end(), into.data());
    return start.size();
  }, 200);
  auto failed = parse(broken, options);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "disk gone");
}

// A shape's bound on its strings is judged on the bytes a string holds once
// unescaped, at every part the tokenizer hands over: a string at the bound
// is built, one byte past it is refused where the string begins, naming the
// field, whether it came in one part, in parts cut by escapes, or with its
// last character (of two, three or four bytes) crossing the bound. Strings
// the shape skips, or that another member's shape takes, are not its.
TEST(Reader, AStringPastItsShapesBoundIsRefusedNamingItsField) {
  const Shape shape = Shape::names({"free"})
                          .with("path", Shape().texts_at_most(8, "path"))
                          .with("paths", Shape().elements(Shape()).texts_at_most(8, "paths"));
  const std::string escaped_run = std::string(R"(\u00e9)");  // two bytes once unescaped
  std::string escaped_past;  // parts of some 4 KB from the escapes: the bound crossed in the second
  for (int i = 0; i < 3000; ++i) escaped_past += escaped_run;
  struct Case {
    std::string text;
    const char* error;  // empty: built
  };
  const Case cases[] = {
      {R"({"path":"12345678"})", ""},
      {R"({"path":"123456789"})", "field `path` is longer than 8 bytes at line 1 column 9"},
      {"{\"path\":\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"}", ""},                      // 4 two-byte characters: 8 bytes
      {"{\"path\":\"1234567\xC3\xA9\"}", "field `path` is longer than 8 bytes at line 1 column 9"},   // 7 + 2
      {"{\"path\":\"123456\xE2\x82\xAC\"}", "field `path` is longer than 8 bytes at line 1 column 9"},  // 6 + 3
      {"{\"path\":\"1234\xF0\x9F\x98\x80\"}", ""},                                  // 4 + 4
      {"{\"path\":\"12345\xF0\x9F\x98\x80\"}", "field `path` is longer than 8 bytes at line 1 column 9"},  // 5 + 4
      {"{\"path\":\"" + escaped_run + escaped_run + escaped_run + escaped_run + "\"}", ""},
      {"{\"path\":\"" + escaped_run + escaped_run + escaped_run + escaped_run + "x\"}",
       "field `path` is longer than 8 bytes at line 1 column 9"},
      {"{\"path\":\"ab\\n" + escaped_past + "\"}", "field `path` is longer than 8 bytes at line 1 column 9"},
      {"{\"free\":\"" + std::string(100, 'f') + "\",\"other\":\"" + std::string(100, 'o') + "\"}", ""},
      {R"({"paths":["12345678","",")" + std::string(9, 'p') + R"("]})",
       "field `paths` is longer than 8 bytes at line 1 column 25"},
      {"{\n  \"path\": 123456789}", ""},  // no string: the reader of the record judges its type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    ParseOptions options;
    options.shape = shape;
    auto parsed = parse(c.text, options);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(parsed.ok()) << parsed.error().message();
      continue;
    }
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(parsed.error().is(JsonErrc::InvalidLength)) << parsed.error().message();
    EXPECT_EQ(parsed.error().message(), c.error);
    // Read in pieces of any size: refused the same, where it stands.
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, PieceText::kPieceBytes}) {
      PieceText pieces = in_pieces(c.text, step);
      auto read = parse(pieces, options);
      ASSERT_FALSE(read.ok()) << step;
      EXPECT_EQ(read.error().message(), c.error) << step;
    }
  }
}

// A string far past its bound, read from where it lies: the parse stops at
// the piece whose part crosses the bound, in the middle of that part,
// having read a piece or two of it and held no more.
TEST(Reader, AStringPastItsBoundIsRefusedBeforeItIsWhole) {
  const std::string text = "{\"files\":[{\"path\":\"a\"},{\"path\":\"" + std::string(16u << 20, 'p') + "\"}]}";
  std::size_t read_bytes = 0;
  PieceText pieces(
      [&](std::uint64_t offset, std::span<char> into) -> Result<std::size_t> {
        if (offset >= text.size()) return std::size_t{0};
        const std::size_t n = std::min(into.size(), text.size() - static_cast<std::size_t>(offset));
        std::copy_n(text.data() + offset, n, into.data());
        read_bytes += n;
        return n;
      },
      64u << 20);
  ParseOptions options;
  options.shape = Shape::names({"files"}).with(
      "files", Shape().elements(Shape::none().with("path", Shape().texts_at_most(100'000, "path"))));
  auto read = parse(pieces, options);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "field `path` is longer than 100000 bytes at line 1 column 32");
  EXPECT_LT(read_bytes, 3 * PieceText::kPieceBytes);
}

// A member name is bounded as it is read, at every part the tokenizer hands
// over. Past every name a shape names it can be none of them: its member is
// skipped and the rest read as before. Where a shape keeps the names it
// does not name (an object kept whole, a record's other members, a list's
// records), a name past the bound its shape was given fails the parse
// where the name begins, at any depth; a name at the bound is kept.
TEST(Reader, AMemberNamePastItsShapesBoundIsSkippedOrRefusedAsItIsRead) {
  const Shape named = Shape::names({"id", "kind"});
  const Shape kept = Shape::names({"id"})
                         .with("tree", Shape())
                         .with("list", Shape().elements(Shape::names({"a"})))
                         .with("rest", Shape().with("a", Shape::none()))
                         .names_within(8);
  const std::string long_name(5000, 'n');
  struct Case {
    const Shape* shape;
    std::string text;
    const char* error;  // empty: read, with the members below
    std::size_t members = 0;
  };
  const Case cases[] = {
      {&named, R"({"id":"x","kinds":{"kind":1},"kind":"k"})", "", 2},
      {&named, R"({")" + long_name + R"(":[1,{"id":2}],"id":"x"})", "", 1},
      {&kept, R"({"id":"x","tree":{"12345678":{"a":1}}})", "", 2},
      {&kept, R"({"id":"x","123456789":1})", "", 1},  // skipped: the root names its members
      {&kept, R"({"tree":{"123456789":1}})", "member name is longer than 8 bytes at line 1 column 10"},
      {&kept, R"({"tree":[{"b":{"123456789":1}}]})", "member name is longer than 8 bytes at line 1 column 16"},
      {&kept, R"({"tree":{")" + long_name + R"(":1}})", "member name is longer than 8 bytes at line 1 column 10"},
      {&kept, R"({"list":[{"a":1,"123456789":1}]})", "", 1},
      {&kept, R"({"rest":{"a":{"123456789":1},"b":{"123456789":1}}})",
       "member name is longer than 8 bytes at line 1 column 35"},
      {&kept, R"({"rest":{"123456789":1}})", "member name is longer than 8 bytes at line 1 column 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    ParseOptions options;
    options.shape = *c.shape;
    auto parsed = parse(c.text, options);
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{3}, PieceText::kPieceBytes}) {
      SCOPED_TRACE(step);
      PieceText pieces = in_pieces(c.text, step == 0 ? c.text.size() : step);
      auto read = step == 0 ? std::move(parsed) : parse(pieces, options);
      if (std::string_view(c.error).empty()) {
        ASSERT_TRUE(read.ok()) << read.error().message();
        EXPECT_EQ(read->as_object().size(), c.members);
        continue;
      }
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(read.error().is(JsonErrc::InvalidLength)) << read.error().message();
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
  // Without a bound a shape that keeps names keeps any (a store's own file
  // keyed by paths).
  ParseOptions unbounded;
  auto whole = parse(R"({")" + long_name + R"(":1})", unbounded);
  ASSERT_TRUE(whole.ok());
  EXPECT_NE(whole->find(long_name), nullptr);
}

}  // namespace
}  // namespace vesk::json
