#pragma once
// The log target of the local socket layer, whichever of its sources writes
// the line.

#include <string_view>

namespace vesk::platform::local_socket {

inline constexpr std::string_view kLogTarget = "platform::local_socket";

}  // namespace vesk::platform::local_socket
