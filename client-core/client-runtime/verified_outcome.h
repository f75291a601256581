#pragma once
// The outcome record that results of the session's own commands carry: what
// happened (outcome, code, retry advice), evidence of who checked it and
// when, the result proper and an optional detail.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/clock.h"
#include "client-core/client-runtime/session_vocabulary.h"
#include "json/core/value.h"

namespace vesk::client_runtime {

// Longest detail an outcome record carries, in characters.
inline constexpr std::size_t kOutcomeDetailMaxChars = 1000;

// {"code", "detail" (only when given, cut to its first 1000 characters),
//  "evidence": {"checks": [], "verifiedAt": now, "verifier": "drovane-nq"},
//  "outcome", "result", "retry"}, members in this (key) order.
json::Value verified_outcome_json(std::string_view outcome, std::string_view code, std::string_view retry,
                                  std::optional<std::string_view> detail, json::Value result, const Clock& clock);

}  // namespace vesk::client_runtime
