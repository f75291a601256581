#pragma once
// Our own number rules for command-line and environment values: plain
// decimal digits only (an optional leading "+"), no spaces, no hex or octal
// prefixes, no wrap-around of negative values.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::cli {

// "2500" and "+2500" give 2500; "", "+", "-1", " 5", "0x10", "1e3" and values
// above 2^64-1 give nothing.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// A decimal integer with an optional sign ("+" or "-") that lies in 0..65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace vesk::cli
