#pragma once
// Rules the file commands' payload readers share beyond the typed record
// reader.

#include <initializer_list>
#include <string_view>

#include "base/error/result.h"
#include "json/core/value.h"

namespace vesk::file_ops {

// A payload object read from the gateway's text keeps every member, but the
// typed reader of a parsed value takes the last of repeated keys; a record
// whose keys must appear once refuses the first of `keys` that repeats with
// the reader's "duplicate field `k`". Other keys may repeat (they are
// ignored anyway); a non-object passes (the typed reader judges it).
Result<void> refuse_repeated_keys(const json::Value& payload, std::initializer_list<std::string_view> keys);

// Whether `text` is empty once Unicode white space is trimmed at both ends.
bool is_blank(std::string_view text);

}  // namespace vesk::file_ops
