#pragma once
// A peer's text (an answer, a refusal, a reason another program wrote) as
// the agent's own texts show it: the health file, the audit log, a receipt,
// an error. One rule for all of them.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text/utf8.h"

namespace vesk::text {

// `text` cut to `max_chars` characters as cut_shown cuts it, then made valid
// UTF-8 (ill-formed bytes replaced by U+FFFD). Cut first: the replacement
// characters of a long run of bad bytes would triple it before it is cut.
inline std::string shown_text(std::string_view text, std::size_t max_chars) {
  return to_utf8_lossy(cut_shown(text, max_chars));
}

// The same for a text whose end matters as much as its start: cut in its
// middle (cut_shown_middle).
inline std::string shown_text_middle(std::string_view text, std::size_t max_chars) {
  return to_utf8_lossy(cut_shown_middle(text, max_chars));
}

}  // namespace vesk::text
