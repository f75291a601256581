#pragma once
// What the process has spent of the processor so far: every thread, user and
// system time. Paces counted in what work costs the agent read it.

#include <chrono>

namespace vesk {

std::chrono::nanoseconds process_processor_time();

}  // namespace vesk
