#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) in its strict form only:
// no white space, no URL-safe letters, padding required and canonical.

#include <string>
#include <string_view>

#include "base/error/result.h"

namespace vesk::inspect_fs {

enum class Base64Errc { Invalid };
constexpr std::string_view error_domain(Base64Errc) { return "inspect_fs::base64"; }

std::string encode_base64(std::string_view bytes);

// The decoded bytes, or the fault in words:
//   "invalid length <n>: not a multiple of 4"
//   "invalid character 0x<hh> at offset <i>"
//   "invalid padding at offset <i>"
//   "non-canonical final character at offset <i>" (unused bits not zero)
Result<std::string> decode_base64_strict(std::string_view text);

}  // namespace vesk::inspect_fs
