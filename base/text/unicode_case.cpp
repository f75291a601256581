#include "base/text/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "base/text/utf8.h"

namespace vesk::text {
namespace {

// The C library's case tables of its built-in UTF-8 locale, looked up once;
// with a thread-independent locale object, so no setlocale is involved.
locale_t utf8_ctype() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

std::uint32_t decode(std::string_view seq) {
  const std::size_t n = seq.size();
  std::uint32_t cp = static_cast<unsigned char>(seq[0]) & (n == 1 ? 0x7F : n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(seq[i]) & 0x3F);
  return cp;
}

void encode(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::uint32_t lower(std::uint32_t cp, locale_t locale) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  if (locale == static_cast<locale_t>(nullptr)) return cp;  // no tables: only ASCII is lowered
  const auto mapped = static_cast<std::uint32_t>(::towlower_l(static_cast<wint_t>(cp), locale));
  // A mapping outside the scalar values would not encode; keep the original.
  if (mapped > 0x10FFFF || (mapped >= 0xD800 && mapped <= 0xDFFF)) return cp;
  return mapped;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  const locale_t locale = utf8_ctype();
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(text);
    if (n == 0) {
      out += text[0];
      text.remove_prefix(1);
      continue;
    }
    encode(out, lower(decode(text.substr(0, n)), locale));
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace vesk::text
