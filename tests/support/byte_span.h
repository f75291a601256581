#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vesk::testing {

// The bytes of `text`, as a printer or spooler takes a job; valid while
// `text` is.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vesk::testing
