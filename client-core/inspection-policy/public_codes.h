#pragma once
// The short public code an inspection failure is audited under. The gateway
// gets a refusal's full text; the audit line keeps only this code, so a
// detail such as a command line or a path never lands in the audit log.

#include <string_view>

namespace vesk::inspection_policy {

// The code of the first known prefix of `failure_text` (byte comparison,
// case-sensitive): "command-not-allowed: notepad" gives "command-not-allowed",
// "ping method not implemented ..." gives "probe-ping-unimplemented".
// "handler-error" for any text no prefix covers, the empty text included.
std::string_view public_deny_code(std::string_view failure_text);

}  // namespace vesk::inspection_policy
