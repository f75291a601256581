#pragma once
// Writing JSON text.
//
// One string escape table everywhere: \" \\ \b \t \n \f \r, other control
// characters as \u00xx (lower-case hex); everything else, the solidus, U+007F
// and all non-ASCII text included, is copied as raw UTF-8. So a written
// message never holds a raw line feed.
//
// One number form everywhere: integers in plain decimal; doubles in their
// shortest round-trip digits, plain notation for decimal exponents -5..15
// (0.00001, 2.5, 100.0, 1000000000000000.0) and exponent notation otherwise
// (1e+16, 1.5e-7, 1e-6); the sign of -0.0 is kept. Infinity and NaN have no
// JSON text: writing one fails and writes nothing (never "null" or a stand-in).
//
// A generic Value's objects are always written as maps: one member per name
// (the last of repeats), in ascending unsigned byte order of the names. So
// write_compact(v) is the canonical text of v. Typed records (record.h) are
// written with their members in declaration order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "json/core/value.h"

namespace vesk::json {

enum class Style {
  Compact,  // no whitespace at all
  Pretty,   // two-space indentation, "key": value, for files people read
};

// Streaming builder. The caller is responsible for well-formed nesting
// (a key before each object member value); misuse is a bug (asserted).
class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  void null();
  void boolean(bool b);
  void number(std::uint64_t u);
  void number(std::int64_t i);
  // Refuses an infinite or NaN `d` (JsonErrc::InvalidValue) and writes nothing.
  [[nodiscard]] Result<void> number(double d);
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  // A whole generic value (objects as maps, see above).
  void value(const Value& v);

  // Room for a text of `bytes`, so one of a known length is built in one
  // block rather than grown by doubling.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  struct Level {
    bool object;
    bool empty;
  };
  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Compact text of a generic value; equal to its canonical text.
std::string write_compact(const Value& v);
// Pretty text of a generic value (two-space indentation, no final line end).
std::string write_pretty(const Value& v);

// Appends the JSON string literal of `s` (quotes included) to `out`.
void write_string(std::string_view s, std::string& out);
// The bytes write_string appends for `s`.
std::size_t string_text_bytes(std::string_view s);
// Appends the number form of a double to `out` (see above); refuses an
// infinite or NaN `d` and leaves `out` as it was.
[[nodiscard]] Result<void> write_double(double d, std::string& out);

}  // namespace vesk::json
