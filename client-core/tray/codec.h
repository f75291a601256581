#pragma once
// Writing and reading one tray message.

#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/tray/messages.h"

namespace vesk::tray {

// One compact JSON object, "kind" first, then "payload" with its members in
// declaration order; absent optional members are left out. No line end; the
// text never holds a raw line feed.
std::string encode_message(const IpcMessage& message);

// Reads one received line (trailing white space already removed). The object
// may give "payload" before "kind"; other members are skipped; the array form
// [tag, payload] is read too. Refusals are the JSON layer's texts with their
// position ("missing field `kind` at line 1 column 2"). A "password_plain"
// goes from the line straight into its WipedText; no other buffer holds it.
Result<IpcMessage> decode_message(std::string_view line);

}  // namespace vesk::tray
