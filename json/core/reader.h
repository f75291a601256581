#pragma once
// Parsing JSON text into a Value.
//
// - The text must be UTF-8; strings are checked, escapes resolved.
// - At most 127 nested arrays/objects; the 128th fails with
//   "recursion limit exceeded at line L column C".
// - Only space, tab, LF and CR may surround the value; anything after it
//   fails with "trailing characters at line L column C"; an empty text with
//   "EOF while parsing a value at line 1 column 0".
// - Numbers as described in value.h (literal text decides the sub-kind;
//   doubles are correctly rounded from the text).
// - Repeated member names are kept in source order (see value.h).
//
// Errors are JsonErrc::Syntax with a position suffix.

#include <cstddef>
#include <string_view>

#include "base/error/result.h"
#include "json/core/error.h"
#include "json/core/value.h"

namespace vesk::json {

inline constexpr std::size_t kMaxDepth = 127;

Result<Value> parse(std::string_view text);

}  // namespace vesk::json
