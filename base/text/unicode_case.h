#pragma once
// Letter case of Unicode text, for matching outside programs' messages
// without regard to case. Not for protocol texts: those use ascii.h.

#include <string>
#include <string_view>

namespace vesk::text {

// `text` with every character mapped to its lower-case form by the Unicode
// simple case mapping (one character to one character: "À" → "à", "Σ" → "σ",
// "İ" → "i"). Ill-formed parts pass unchanged, byte for byte.
std::string to_lower_unicode(std::string_view text);

}  // namespace vesk::text
