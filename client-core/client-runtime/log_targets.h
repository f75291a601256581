#pragma once
// The log targets the runtime writes under, one per side of it (its loop
// and background work; the session's commands and outcomes), whichever of
// its sources writes the line.

#include <string_view>

namespace vesk::client_runtime {

inline constexpr std::string_view kRuntimeLogTarget = "client_core::runtime";
inline constexpr std::string_view kSessionLogTarget = "client_core::session";

}  // namespace vesk::client_runtime
