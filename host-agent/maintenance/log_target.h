#pragma once
// The log target of the maintenance commands, whichever of its sources writes the line.

#include <string_view>

namespace vesk::maintenance {

inline constexpr std::string_view kLogTarget = "vesk_drovane_host_agent_nq::handlers";

}  // namespace vesk::maintenance
