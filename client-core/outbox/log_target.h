#pragma once
// The log target of the event outbox, whichever of its sources writes the
// line.

#include <string_view>

namespace vesk::outbox {

inline constexpr std::string_view kLogTarget = "client_core::event_outbox";

}  // namespace vesk::outbox
