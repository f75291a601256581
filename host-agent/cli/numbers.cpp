/*
 * Strict number readers that share one whole-text decimal parser; the port reader takes one sign
 * off first and checks the range afterwards.
 */
#include "host-agent/cli/numbers.h"

#include "base/text/decimal.h"

namespace vesk::cli {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) { return text::plus_whole_decimal(text); }

std::optional<std::uint16_t> parse_port(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // parse_decimal_u64 accepts a plus itself, so "++80" and "-+0" are stopped here.
  if (text.empty() || text.front() == '+') return std::nullopt;
  auto value = parse_decimal_u64(text);
  if (!value || *value > 65535 || (negative && *value != 0)) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace vesk::cli
