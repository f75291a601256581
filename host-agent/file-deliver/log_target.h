#pragma once
// The log target of file delivery, whichever of its sources writes the line.

#include <string_view>

namespace vesk::file_deliver {

inline constexpr std::string_view kLogTarget = "host_agent::file_deliver";

}  // namespace vesk::file_deliver
