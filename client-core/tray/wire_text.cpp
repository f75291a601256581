#include "client-core/tray/wire_text.h"

#include <cstdint>

#include "base/rfc3339/rfc3339.h"

namespace vesk::tray {

std::string time_text(std::chrono::sys_time<std::chrono::nanoseconds> t) { return format_rfc3339_offset(t); }

namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string_view trim_trailing_white_space(std::string_view text) {
  while (!text.empty()) {
    // Step back to the first byte of the last character.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto lead = static_cast<unsigned char>(text[start]);
    uint32_t cp = lead < 0x80 ? lead : lead >= 0xF0 ? lead & 0x07 : lead >= 0xE0 ? lead & 0x0F : lead & 0x1F;
    for (size_t i = start + 1; i < text.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    if (!is_white_space(cp)) break;
    text = text.substr(0, start);
  }
  return text;
}

}  // namespace vesk::tray
