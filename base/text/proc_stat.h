#pragma once
// Reading a line of the kernel's /proc/<pid>/stat.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/text/decimal.h"

namespace vesk::text {

// The number in field `number` (counted from 1, as proc(5) counts them) of a
// stat line, for the fields after the program's name (3 and up); absent when
// the line has no such field or it is no unsigned decimal number. The name
// (field 2) sits in parentheses and may hold anything, ")" and blanks
// included: the fields after it are counted from the last ")".
inline std::optional<std::uint64_t> proc_stat_number(std::string_view stat, int number) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || number < 3) return std::nullopt;
  stat.remove_prefix(close + 1);
  for (int field = 3;; ++field) {
    while (!stat.empty() && stat.front() == ' ') stat.remove_prefix(1);
    if (stat.empty()) return std::nullopt;
    const std::size_t end = std::min(stat.find_first_of(" \n"), stat.size());
    if (field == number) return whole_decimal(stat.substr(0, end));
    stat.remove_prefix(end);
  }
}

}  // namespace vesk::text
