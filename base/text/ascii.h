#pragma once
// ASCII-only letter case, for protocol texts (header names, schemes, tokens)
// whose case rules do not depend on the locale.

#include <string_view>

namespace vesk::text {

// Whether `a` and `b` are equal with A-Z and a-z taken as the same letters;
// every other byte must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// Whether `text` starts with `prefix` under the same rule.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

}  // namespace vesk::text
