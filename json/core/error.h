#pragma once
// Errors of the JSON layer. Every message follows one grammar, because these
// texts reach the gateway inside failure reports and its log:
//
//   missing field `id`
//   duplicate field `kind`
//   unknown field `x`, expected one of `a`, `b`, `c`     (`a` or `b` for two)
//   unknown variant `x`, expected one of `a`, `b`, `c`
//   invalid type: string "x", expected u32
//   invalid value: integer `4294967296`, expected u32
//   invalid length 2, expected struct OperatorRef with 2 elements
//   field `path` is longer than 4096 bytes
//   member name is longer than 255 bytes
//
// What was found is written: null; boolean `true`; integer `5`; floating
// point `1.5`; string "text"; sequence; map.
//
// Errors met while parsing text or reading a record from text end with
// " at line L column C"; errors met reading an already parsed value carry
// no position.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vesk::json {

class Value;

enum class JsonErrc {
  Syntax,          // malformed text, "trailing characters", "recursion limit exceeded", ...
  InvalidType,
  InvalidValue,
  InvalidLength,
  MissingField,
  DuplicateField,
  UnknownField,
  UnknownVariant,
  Custom,          // a record's own text, e.g. "unknown DeviceCommandKind: X"
};
constexpr std::string_view error_domain(JsonErrc) { return "json"; }

// Message builders (no position). Exposed so hand-written readers produce
// the same grammar.
std::string found_text(const Value& v);                  // "integer `5`", "map", ...
std::string one_of(std::span<const std::string_view> names);  // "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant_text(std::string_view tag, std::span<const std::string_view> expected);
std::string invalid_type_text(const Value& found, std::string_view expected);
std::string invalid_value_text(const Value& found, std::string_view expected);
std::string invalid_length_text(std::size_t n, std::string_view expected);
// "field `k` is longer than N bytes": a text past its field's bound, told
// without its length (a reader stops at the bound, never counting further).
std::string text_too_long_text(std::string_view key, std::size_t max_bytes);
// "member name is longer than N bytes": a name past the bound of the object
// it is read into, told without the name (only its first bytes were read).
std::string name_too_long_text(std::size_t max_bytes);
// "invalid value: floating point `inf`, expected a finite number": an
// infinite or NaN double that something tried to put into JSON.
std::string non_finite_text(double d);

// " at line L column C" for a position `consumed` bytes into `text`: L counts
// from 1, C is the number of bytes consumed on that line.
std::string position_suffix(std::string_view text, std::size_t consumed);

}  // namespace vesk::json
