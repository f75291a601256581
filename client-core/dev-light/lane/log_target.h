#pragma once
// The log target of the lane's push work, whichever of its sources writes
// the line.

#include <string_view>

namespace vesk::dev_light::lane {

inline constexpr std::string_view kLogTarget = "vesk_drovane_client_core::overlay_pusher";

}  // namespace vesk::dev_light::lane
