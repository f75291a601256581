/*
 * Pins the exact text the writer gives for numbers, strings, member order and layout, and checks
 * that finite doubles read back unchanged. Tables of fixed cases cover the edges, while two tests
 * draw from generators with constant seeds, so a failure repeats from run to run. The last test
 * builds each random value twice, passes one copy through Boost.JSON and a Python script that
 * sorts the keys, and compares the result line by line with write_compact. Several tests parse
 * their input, so a change in the reader can fail them too.
 */
#include "json/core/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <boost/json/value.hpp>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "json/core/reader.h"
#include "tests/support/temp_dir.h"

namespace vesk::json {
namespace {

// Expects a finite double. A refusal is recorded as a non-fatal failure, so the caller still gets
// the text and goes on with its next case.
std::string number_text(double d) {
  std::string out;
  EXPECT_TRUE(write_double(d, out).ok()) << d;
  return out;
}

TEST(Writer, WorkedExample) {
  Object o;
  o.push_back("b", Array{Value(1), Value(-2), Value("x\ny"), Value(2.50)});
  o.push_back("a", true);
  o.push_back("A", nullptr);
  o.push_back("c", Object{});
  EXPECT_EQ(write_compact(Value(o)), R"({"A":null,"a":true,"b":[1,-2,"x\ny",2.5],"c":{}})");
  EXPECT_EQ(write_compact(*parse(R"({"b":[1,-2,"x\ny",2.50],"a":true,"A":null,"c":{}})")),
            R"({"A":null,"a":true,"b":[1,-2,"x\ny",2.5],"c":{}})");
}

TEST(Writer, DoubleLayout) {
  struct Case {
    double d;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.5, "2.5"},
      {0.5, "0.5"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {-1.25e17, "-1.25e+17"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const Case& c : cases) EXPECT_EQ(number_text(c.d), c.text) << c.text;
  // 18446744073709551616 is one more than the largest u64, so it is held as a double and loses its
  // last digits. The next check shows that the largest u64 and the smallest i64 still keep every
  // digit.
  EXPECT_EQ(write_compact(*parse("[1.0,1e3,-0,18446744073709551616]")), "[1.0,1000.0,-0.0,1.8446744073709552e+19]");
  EXPECT_EQ(write_compact(*parse("[18446744073709551615,-9223372036854775808]")),
            "[18446744073709551615,-9223372036854775808]");
}

TEST(Writer, InfinityAndNaNAreRefusedWhereverADoubleEntersJson) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double d;
    const char* message;
  };
  for (const Case& c : {Case{inf, "invalid value: floating point `inf`, expected a finite number"},
                        Case{-inf, "invalid value: floating point `-inf`, expected a finite number"},
                        Case{nan, "invalid value: floating point `NaN`, expected a finite number"}}) {
    auto value = Value::from_double(c.d);
    ASSERT_FALSE(value.ok());
    EXPECT_TRUE(value.error().is(JsonErrc::InvalidValue));
    EXPECT_EQ(value.error().message(), c.message);

    // The text starts with a bracket so that the last check can tell a refusal that leaves earlier
    // output alone from one that clears it or adds to it.
    std::string out = "[";
    auto written = write_double(c.d, out);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), c.message);
    EXPECT_EQ(out, "[");

    // The stream stays well formed: the refused number leaves no comma or
    // consumed key behind.
    Writer w;
    w.begin_object();
    w.key("a");
    ASSERT_TRUE(w.number(1.5).ok());
    w.key("b");
    EXPECT_FALSE(w.number(c.d).ok());
    // The key "b" is still waiting for its value after the refusal, so this number completes it
    // without a second call to key.
    w.number(std::uint64_t{2});
    w.end_object();
    EXPECT_EQ(w.text(), R"({"a":1.5,"b":2})");
  }
  // Finite computed doubles are kept as doubles, whole numbers included.
  const double three = std::sqrt(9.0);
  // The root is computed at run time, so it has to go through from_double; the constructor taking
  // a double accepts constants only.
  auto value = Value::from_double(three);
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(value->is_double());
  EXPECT_EQ(write_compact(*value), "3.0");
}

TEST(Writer, DoubleTextReadsBackToTheSameBits) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach every exponent, subnormals included, where random decimal values
    // would cluster. About 1 in 2048 has all exponent bits set, meaning infinity or NaN, and is
    // skipped.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = number_text(d);
    auto v = parse(text);
    ASSERT_TRUE(v.ok() && v->is_double()) << text;
    // Bits are compared because == holds 0.0 and -0.0 equal and would hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(v->as_double()), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

TEST(Writer, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  // The first case gives its length because a string built from "\0" alone would end at the null
  // byte and be empty. Quote, backslash and control bytes below 0x20 are escaped; 0x7f, the slash
  // and multi-byte characters go out as they are.
  const Case cases[] = {
      {std::string("\0", 1), R"("\u0000")"},
      {"\x1f", R"("\u001f")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\"\\", R"("\"\\")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},               // é as raw UTF-8
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},       // U+2028 as is
      {"plain text", "\"plain text\""},
  };
  for (const Case& c : cases) {
    // Both checks count the enclosing quotes: the single byte 0x1f becomes six escape characters
    // plus two quotes, so string_text_bytes must say 8.
    std::string out;
    write_string(c.in, out);
    EXPECT_EQ(out, c.out);
    // What a text will take is known before it is written.
    EXPECT_EQ(string_text_bytes(c.in), out.size()) << c.out;
  }
}

TEST(Writer, NamesOrderByUnsignedBytesAndRepeatsShowOnce) {
  // Compared as signed bytes, the 0xC3 that starts the last name would be negative and sort before
  // "B". The second pair would swap if compared by UTF-16 units, since 0xD800 is less than 0xE000.
  EXPECT_EQ(write_compact(*parse(R"({"b":1,"\u00e9":2,"aa":3,"a":4,"B":5})")),
            "{\"B\":5,\"a\":4,\"aa\":3,\"b\":1,\"\xC3\xA9\":2}");
  // U+10000 (F0 ...) sorts after U+E000 (EE ...) by bytes.
  EXPECT_EQ(write_compact(*parse(R"({"\ud800\udc00":1,"\ue000":2})")),
            "{\"\xEE\x80\x80\":2,\"\xF0\x90\x80\x80\":1}");
  EXPECT_EQ(write_compact(*parse(R"({"k":1,"j":0,"k":2})")), R"({"j":0,"k":2})");
}

// Empty containers stay on one line at any depth, a scalar gets no layout at all, and the text
// ends without a newline.
TEST(Writer, PrettyUsesTwoSpaces) {
  auto v = parse(R"({"b":[1,{"x":null}],"a":{},"c":[]})");
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": []\n"
            "}");
  EXPECT_EQ(write_pretty(Value(3)), "3");
}

// Generates the same random value twice: as our Value and as a value of an
// independent library, whose text (members in generation order) Python
// re-encodes with sorted keys for comparison.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Draws one kind and fills both outputs from the same random numbers, so they stay equal. Beyond
  // depth 3 only the five scalar cases can be picked, which bounds the recursion: depth 4 is the
  // deepest level. No case makes a double.
  void make(int depth, Value& ours, boost::json::value& theirs) {
    const int pick = static_cast<int>(rng_() % (depth > 3 ? 5 : 8));
    switch (pick) {
      case 0:
        ours = nullptr;
        theirs = nullptr;
        return;
      case 1: {
        const bool b = rng_() % 2 == 0;
        ours = b;
        theirs = b;
        return;
      }
      case 2: {
        // Shifting by 0 to 63 bits spreads the values over all lengths; unshifted, nearly all
        // would have 19 or 20 digits.
        const std::uint64_t u = rng_() >> (rng_() % 64);
        ours = u;
        theirs = u;
        return;
      }
      case 3: {
        // Setting the top bit makes the number negative whatever the shift left: 5 becomes
        // INT64_MIN + 5. This reaches the negative integer kind, which the case above cannot.
        const auto i = static_cast<std::int64_t>(rng_() >> (rng_() % 64)) | INT64_MIN;
        ours = i;
        theirs = i;
        return;
      }
      case 4: {
        std::string s = text();
        ours = s;
        theirs = boost::json::string(s);
        return;
      }
      case 5:
      case 6: {
        Object o;
        boost::json::object bo;
        const int n = static_cast<int>(rng_() % 5);
        for (int k = 0; k < n; ++k) {
          std::string name = text();
          // Repeats must be skipped on both sides. Object would keep both members and show the
          // last, while emplace keeps the first, so the two texts would differ.
          if (bo.contains(name)) continue;
          Value v;
          boost::json::value bv;
          make(depth + 1, v, bv);
          o.push_back(name, std::move(v));
          bo.emplace(name, std::move(bv));
        }
        ours = std::move(o);
        theirs = std::move(bo);
        return;
      }
      default: {
        Array a;
        boost::json::array ba;
        const int n = static_cast<int>(rng_() % 5);
        for (int k = 0; k < n; ++k) {
          Value v;
          boost::json::value bv;
          make(depth + 1, v, bv);
          a.push_back(std::move(v));
          ba.push_back(std::move(bv));
        }
        ours = std::move(a);
        theirs = std::move(ba);
        return;
      }
    }
  }

 private:
  std::string text() {
    // Each fragment holds whole UTF-8 characters, so any joining of them is valid UTF-8. Up to
    // three are joined, and none gives an empty string, which may also serve as a name.
    static const char* const fragments[] = {"a", "B", "z", "aa", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f",
                                         "\x7f", "\xC3\xA9", "\xE2\x80\xA8", "\xEE\x80\x80", "\xF0\x9F\x98\x80",
                                         " ", "0", "key", "\xE4\xB8\xAD"};
    std::string s;
    const int n = static_cast<int>(rng_() % 4);
    for (int i = 0; i < n; ++i) s += fragments[rng_() % std::size(fragments)];
    return s;
  }
  std::mt19937_64 rng_;
};

TEST(Writer, AgreesWithAnIndependentEncoderOnGeneratedValues) {
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
  testing::TempDir dir;
  std::string input;
  std::string expected;
  Generator gen(7);
  for (int i = 0; i < 400; ++i) {
    Value ours;
    boost::json::value theirs;
    gen.make(0, ours, theirs);
    // Newlines inside strings are escaped by the serializer, so each value takes exactly one line
    // and the script can read line by line.
    input += boost::json::serialize(theirs) + "\n";
    expected += write_compact(ours) + "\n";
  }
  const auto in_path = dir.write("in.jsonl", input);
  const auto out_path = dir / "out.jsonl";
  // The options match the compact form: no spaces after separators, and non-ASCII characters left
  // raw. Python sorts keys by code point, which is the same order as unsigned UTF-8 bytes.
  const std::string script =
      "import json,sys\n"
      "with open(sys.argv[1], encoding='utf-8') as f, open(sys.argv[2], 'w', encoding='utf-8', newline='\\n') as g:\n"
      "    for line in f:\n"
      "        g.write(json.dumps(json.loads(line), sort_keys=True, separators=(',', ':'), ensure_ascii=False) + '\\n')\n";
  const auto script_path = dir.write("enc.py", script);
  const std::string cmd = "python3 " + script_path.string() + " " + in_path.string() + " " + out_path.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto got = testing::TempDir::read(out_path);
  ASSERT_TRUE(got.has_value());
  std::istringstream want_lines(expected);
  std::istringstream got_lines(*got);
  std::string want_line;
  std::string got_line;
  int n = 0;
  while (std::getline(want_lines, want_line)) {
    ASSERT_TRUE(std::getline(got_lines, got_line));
    EXPECT_EQ(want_line, got_line) << "value " << n;
    ++n;
  }
  // A raw newline in any text from write_compact would split its line and push this count past
  // 400.
  EXPECT_EQ(n, 400);
}

}  // namespace
}  // namespace vesk::json
