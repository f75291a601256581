/*
 * Forwards the tray's time format and trailing white space trimming to shared base helpers,
 * keeping no state.
 */
#include "client-core/tray/wire_text.h"

#include "base/rfc3339/rfc3339.h"
#include "base/text/utf8.h"

namespace vesk::tray {

std::string time_text(std::chrono::sys_time<std::chrono::nanoseconds> t) { return format_rfc3339_offset(t); }

std::string_view trim_trailing_white_space(std::string_view text) { return text::trim_end_unicode_white_space(text); }

}  // namespace vesk::tray
