/*
 * Words the JSON layer's errors. Small helpers phrase what was found and which names were
 * expected, and the message builders join those phrases into whole sentences. The builders keep no
 * state and add no position. A caller that still has the text appends position_suffix itself, as
 * the parser in reader.cpp does. PieceText::position_suffix there writes the same " at line L
 * column C" form, so the two must change together.
 */
#include "json/core/error.h"

#include <algorithm>

#include "base/text/quote.h"
#include "json/core/float_text.h"
#include "json/core/value.h"

namespace vesk::json {
namespace {

std::string ticked(std::string_view s) {
  std::string out = "`";
  out += s;
  out += '`';
  return out;
}

}  // namespace

std::string found_text(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt:
      return "integer " + ticked(std::to_string(v.as_uint()));
    case Kind::NegInt:
      return "integer " + ticked(std::to_string(v.as_neg_int()));
    case Kind::Double:
      return "floating point " + ticked(detail::display_double(v.as_double()));
    case Kind::String:
      return "string " + text::debug_quote(v.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  // Reached only by a kind with no case above, so that every path returns some text.
  return "value";
}

// The names keep the caller's order. An empty list gives an empty string, which would leave a
// sentence ending in "expected ", so the unknown field and unknown variant builders word that case
// themselves before calling this.
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return {};
  if (names.size() == 1) return ticked(names[0]);
  if (names.size() == 2) return ticked(names[0]) + " or " + ticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += ticked(names[i]);
  }
  return out;
}

std::string missing_field_text(std::string_view key) { return "missing field " + ticked(key); }

std::string duplicate_field_text(std::string_view key) { return "duplicate field " + ticked(key); }

std::string unknown_field_text(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown field " + ticked(key) + ", there are no fields";
  return "unknown field " + ticked(key) + ", expected " + one_of(expected);
}

std::string unknown_variant_text(std::string_view tag, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown variant " + ticked(tag) + ", there are no variants";
  return "unknown variant " + ticked(tag) + ", expected " + one_of(expected);
}

std::string invalid_type_text(const Value& found, std::string_view expected) {
  return "invalid type: " + found_text(found) + ", expected " + std::string(expected);
}

std::string invalid_value_text(const Value& found, std::string_view expected) {
  return "invalid value: " + found_text(found) + ", expected " + std::string(expected);
}

std::string invalid_length_text(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string text_too_long_text(std::string_view key, std::size_t max_bytes) {
  return "field " + ticked(key) + " is longer than " + std::to_string(max_bytes) + " bytes";
}

std::string name_too_long_text(std::size_t max_bytes) {
  return "member name is longer than " + std::to_string(max_bytes) + " bytes";
}

std::string non_finite_text(double d) {
  return "invalid value: floating point " + ticked(detail::display_double(d)) + ", expected a finite number";
}

std::string position_suffix(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      // The newline belongs to the line it ends, so a position just after it is column 0 of the
      // next line.
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

}  // namespace vesk::json
