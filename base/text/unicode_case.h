#pragma once
// Letter case of Unicode text, for matching outside programs' messages and
// file names without regard to case. Not for protocol texts: those use
// ascii.h.

#include <string>
#include <string_view>

namespace vesk::text {

// `text` with every character mapped to its lower-case form by the Unicode
// simple case mapping (one character to one character: "À" → "à", "Σ" → "σ",
// "İ" → "i"). Ill-formed parts pass unchanged, byte for byte.
std::string to_lower_unicode(std::string_view text);

// `text` under the full default lower-case mapping of the root locale, where
// one character may become several ("İ" → "i̇", "ẞ" → "ß"), so paths and names
// that differ only in letter case land on one form. Ill-formed parts become
// U+FFFD.
std::string to_lower_full(std::string_view text);

}  // namespace vesk::text
