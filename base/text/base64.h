#pragma once
// Standard Base64 (RFC 4648 section 4: A-Z, a-z, 0-9, "+", "/") in its strict
// form only: no white space, no URL-safe letters, and the unused bits of the
// last symbol zero, so every byte string has exactly one text.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::text {

// Why a text is no strict Base64; callers carry it in their own error.
struct Base64Fault {
  std::string text;
};

enum class Base64Padding {
  Required,  // "=" to a multiple of four characters
  Absent,    // no "=" at all; a length that leaves one character over fails
};

// The text of `bytes`, "=" padded.
std::string encode_base64(std::string_view bytes);

// The decoded bytes, or the fault in words:
//   "Invalid symbol <byte>, offset <i>."       a character outside the alphabet
//                                                (with Absent, also "=" before
//                                                another character)
//   "Invalid input length: <n>"                 not a multiple of four (Required),
//                                                one character over (Absent)
//   "Invalid padding"                           "=" where it may not stand
//   "Invalid last symbol <byte>, offset <i>."  unused bits not zero
std::variant<std::vector<std::uint8_t>, Base64Fault> decode_base64_strict(std::string_view text,
                                                                            Base64Padding padding);

}  // namespace vesk::text
