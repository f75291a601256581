#pragma once
// Internal to the JSON layer: the decimal forms of a finite double.

#include <string>

namespace vesk::json::detail {

// The wire form (see writer.h): plain for decimal exponents -5..15, exponent
// notation otherwise. `d` must be finite (callers check).
void append_double(double d, std::string& out);
// Plain positional notation at every exponent with at least one fractional
// digit ("1.0", "0.0000001", "1e300" as 1 and 300 zeros and ".0"); the form
// reader messages show a floating-point value in.
std::string display_double(double d);

}  // namespace vesk::json::detail
