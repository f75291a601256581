#pragma once
// The log target of the inspection policy, whichever of its sources writes the line.

#include <string_view>

namespace vesk::inspection_policy {

inline constexpr std::string_view kLogTarget = "client_core::inspect";

}  // namespace vesk::inspection_policy
