#pragma once
// ASCII-only letter case and hexadecimal digits, for protocol texts (header
// names, schemes, tokens, digests) whose rules do not depend on the locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::text {

// A-Z lowered to a-z; every other byte unchanged.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// Whether `a` and `b` are equal with A-Z and a-z taken as the same letters;
// every other byte must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// Whether `text` starts with `prefix` under the same rule.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

// Whether `text` is exactly `length` digits of 0-9 and a-f.
bool is_lower_hex(std::string_view text, std::size_t length);
// The same with A-F allowed too.
bool is_hex(std::string_view text, std::size_t length);

// 36 characters, "-" at positions 9, 14, 19 and 24 (from 1), hexadecimal
// digits (either case) elsewhere.
bool is_uuid(std::string_view text);

}  // namespace vesk::text
