#include "base/text/utf8.h"

#include <cstdint>

namespace vesk::text {

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  std::size_t length;
  std::uint32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;  // a continuation byte, C0/C1 (always overlong) or F5 and above
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t taken = 0;
  for (std::size_t i = 0; i < count && taken < text.size(); ++i) {
    const std::size_t n = utf8_sequence_length(text.substr(taken));
    taken += n == 0 ? 1 : n;
  }
  return text.substr(0, taken);
}

std::string cut_shown(std::string_view text, std::size_t max_chars) {
  const std::string_view kept = first_chars(text, max_chars);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "\u2026";
}

std::size_t char_count(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++chars) {
    const std::size_t n = utf8_sequence_length(text.substr(at));
    at += n == 0 ? 1 : n;
  }
  return chars;
}

std::string cut_shown_middle(std::string_view text, std::size_t max_chars) {
  const std::size_t chars = char_count(text);
  if (chars <= max_chars) return std::string(text);
  if (max_chars == 0) return std::string();
  const std::size_t head = (max_chars - 1) / 3;
  const std::size_t tail = max_chars - 1 - head;
  const std::string_view first = first_chars(text, head);
  const std::string_view skipped = first_chars(text, chars - tail);
  return std::string(first) + "\u2026" + std::string(text.substr(skipped.size()));
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(text);
    units += n == 4 ? 2 : 1;
    text.remove_prefix(n == 0 ? 1 : n);
  }
  return units;
}

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of the white-space character that starts `text`, or 0.
std::size_t white_space_at_front(std::string_view text) {
  const std::size_t n = utf8_sequence_length(text);
  if (n == 0) return 0;
  std::uint32_t cp = static_cast<unsigned char>(text[0]) & (n == 1 ? 0x7F : n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return is_white_space(cp) ? n : 0;
}

// Length of the white-space character that ends `text`, or 0. Every white
// space character takes at most three bytes.
std::size_t white_space_at_back(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    if (white_space_at_front(text.substr(text.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  while (const std::size_t n = white_space_at_front(text)) text.remove_prefix(n);
  while (const std::size_t n = white_space_at_back(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_end_unicode_white_space(std::string_view text) {
  while (const std::size_t n = white_space_at_back(text)) text.remove_suffix(n);
  return text;
}

namespace {

// How many bytes at the start of `text` (which holds no well-formed
// character there) form the longest start of a character: at least 1.
std::size_t ill_formed_part(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  while (n < length && n < text.size()) {
    const auto c = static_cast<unsigned char>(text[n]);
    if (c < low || c > high) break;
    low = 0x80;
    high = 0xBF;
    ++n;
  }
  return n;
}

}  // namespace

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n == 0) {
      n = ill_formed_part(text);
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) { return first_chars(text, count); }

std::string_view strip_utf8_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace vesk::text
