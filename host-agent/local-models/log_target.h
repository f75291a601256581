#pragma once
// The log target of the local model commands, whichever of its sources writes the line.

#include <string_view>

namespace vesk::local_models {

inline constexpr std::string_view kLogTarget = "vesk_drovane_host_agent_nq::handlers";

}  // namespace vesk::local_models
