#pragma once
// An unsigned decimal number that is the whole of a text: what the kernel's
// files and our own records hold (no sign, no blanks, no base prefix).

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::text {

// Absent for an empty text, anything but digits, or a number past 2^64 - 1.
inline std::optional<std::uint64_t> whole_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || fault != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The same after an optional leading "+", as a setting's or a peer's number
// is read: "+5" is 5; "-0", "++5" and " 5" are nothing.
inline std::optional<std::uint64_t> plus_whole_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return whole_decimal(text);
}

}  // namespace vesk::text
