#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

#include "base/text/unicode_case.h"

namespace vesk::text {

std::string to_lower_full(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace vesk::text
