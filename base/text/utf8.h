#pragma once
// UTF-8 text as it arrives from files and peers.

#include <string_view>

namespace vesk::text {

// `text` without its leading UTF-8 byte order mark (EF BB BF); unchanged when
// it has none. Only one mark is removed.
std::string_view strip_utf8_bom(std::string_view text);

}  // namespace vesk::text
