#pragma once
// What the benchmark programs share to read their command lines.

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::bench {

// A count or size given on the command line: 1 to 12 decimal digits, nothing
// else (no sign, no spaces), so that a typo is refused rather than read as 0.
inline std::optional<std::uint64_t> number(const std::string& text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace vesk::bench
