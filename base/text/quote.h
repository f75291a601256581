#pragma once
// Outside text shown inside our own messages.

#include <string>
#include <string_view>

namespace vesk::text {

// `text` as a quoted literal: in double quotes, with the quote and the
// backslash escaped, line feed, carriage return, tab and NUL as \n, \r, \t and
// \0, and the other control characters (DEL included) as \u{hex}. Other bytes,
// UTF-8 sequences included, pass unchanged. A hostile name can then neither
// end the literal early nor break one message or log line into two.
std::string debug_quote(std::string_view text);

}  // namespace vesk::text
