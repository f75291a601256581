#pragma once
// Standard Base64 (RFC 4648 section 4: A-Z, a-z, 0-9, "+", "/") in its strict
// form only: no white space, no URL-safe letters, and the unused bits of the
// last symbol zero, so every byte string has exactly one text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"

namespace vesk::text {

enum class Base64Errc { Invalid = 0 };
constexpr std::string_view error_domain(Base64Errc) { return "text::base64"; }

enum class Base64Padding {
  Required,  // "=" to a multiple of four characters
  Absent,    // no "=" at all; a length that leaves one character over fails
};

// The text of `bytes`, "=" padded.
std::string encode_base64(std::string_view bytes);

// The decoded bytes, or the fault in words (the error's message):
//   "Invalid symbol <byte>, offset <i>."       a character outside the alphabet
//                                                (with Absent, also "=" before
//                                                another character)
//   "Invalid input length: <n>"                 not a multiple of four (Required),
//                                                one character over (Absent)
//   "Invalid padding"                           "=" where it may not stand
//   "Invalid last symbol <byte>, offset <i>."  unused bits not zero
Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text, Base64Padding padding);

}  // namespace vesk::text
