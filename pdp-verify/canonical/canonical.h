#pragma once
// Canonical JSON: the one text form from which every signature check and
// payload digest is computed. Members ordered by the unsigned bytes of their
// names (the last of repeated names), no whitespace, only the quotation mark,
// the backslash and control characters escaped (\u00xx in lower case), raw
// UTF-8 otherwise, integers in plain decimal, doubles in shortest form.

#include <string>
#include <string_view>

#include "base/error/result.h"
#include "json/core/value.h"

namespace vesk::pdp_verify {

// The canonical text of `v`. Total: never fails.
std::string canonical_json(const json::Value& v);

// Appends the JSON string literal of `s` to `out`.
void write_json_string(std::string_view s, std::string& out);

enum class CanonicalErrc { Unsafe };
constexpr std::string_view error_domain(CanonicalErrc) { return "canonical"; }

// Refuses values unfit for signing: any double ("non-integer number at
// <path> (canonical-unsafe)"), integers beyond +-(2^53-1) ("integer out of
// JS-safe range at <path> (canonical-unsafe)") and non-ASCII member names
// ("non-ASCII key '<name>' at <path> (canonical-unsafe)"). Depth first,
// arrays by index (path "p[i]"), objects by byte order of names (path
// "p.name"); the first fault is reported.
Result<void> check_canonical_safe(const json::Value& v, std::string_view path);

}  // namespace vesk::pdp_verify
