#pragma once
// Keeping secret values of a JSON text out of the generic JSON tree.
//
// The tree's buffers (its strings, the arrays it grows while parsing) are
// released without being wiped, so a secret read through it lingers in freed
// memory. Instead, the caller finds the secret values by where they sit
// (visit_json_scalars), decodes each straight into wiping storage
// (decode_json_string, decode_json_byte), and parses a copy of the text in
// which each of them is replaced by a stand-in of the same length
// (json_with_stand_ins): a string by "xx...x", a number by 0 and blanks. The
// copy stays valid JSON exactly where the text was, with every value and
// error at the same offset; the caller then puts the decoded secrets in
// place of the stand-ins.
//
// Only values that are valid by themselves may be replaced (the decoders
// say so); leave any other as it is, for the JSON reader to refuse.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

// One step from the root of a JSON document: a member name (decoded) or an
// array index.
struct JsonStep {
  bool is_index = false;
  std::size_t index = 0;
  std::string key;

  bool is(std::string_view name) const { return !is_index && key == name; }
  bool is(std::size_t i) const { return is_index && index == i; }
};

// A string or number value and where its text lies: [begin, end) of the
// document, the quotes of a string included.
struct JsonScalar {
  enum class Kind { String, Number };
  Kind kind = Kind::String;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Calls `visit` with the path and place of every string and number value of
// `text`, in text order (member names are steps, not values). Stops at the
// first fault of the text and returns false; the values before it were
// visited. Copies no value.
bool visit_json_scalars(std::string_view text,
                        const std::function<void(std::span<const JsonStep> path, const JsonScalar& value)>& visit);

// Writes what the JSON string token (quotes included) stands for to `out`,
// which must have room for token.size() bytes, and returns its length; empty
// when the token is not a valid JSON string (a bad escape, a lone surrogate,
// a raw control character, bytes that are not UTF-8). Nothing else holds a
// copy of the text at any time.
std::optional<std::size_t> decode_json_string(std::string_view token, char* out);

// The byte a number token writes as a plain decimal integer from 0 to 255;
// empty for any other number (a sign, a fraction, an exponent, 256, ...).
std::optional<std::uint8_t> decode_json_byte(std::string_view token);

// `text` with each of `values` replaced by its stand-in. The result has the
// length of `text` and never holds the bytes of a replaced value.
std::string json_with_stand_ins(std::string_view text, std::span<const JsonScalar> values);

}  // namespace vesk
