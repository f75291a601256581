#pragma once
// ASCII white space, for protocol and configuration texts whose rules do not
// depend on the locale. Inline: some callers test every byte of a file.

#include <string_view>

namespace vesk::text {

// What C's isspace takes in the "C" locale: space, \t, \n, \v, \f and \r.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The blanks between the words of one line: space and \t.
constexpr bool is_ascii_blank(char c) { return c == ' ' || c == '\t'; }

// The white space JSON allows between its tokens: space, \t, \n and \r.
constexpr bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `text` without the white space (is_ascii_space) at either end.
constexpr std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// `text` without the blanks (is_ascii_blank) at either end.
constexpr std::string_view trim_ascii_blank(std::string_view text) {
  while (!text.empty() && is_ascii_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace vesk::text
