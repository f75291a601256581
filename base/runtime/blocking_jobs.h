#pragma once
// How many jobs the process's blocking pools have been handed since it
// started. Each one wakes a pool thread to run it and, awaited, wakes its
// caller's thread after: a step of the agent that goes to the pool costs
// that many wake-ups, and a test of the step judges it by this count.

#include <cstdint>

namespace vesk::runtime {

std::uint64_t blocking_jobs_submitted();

}  // namespace vesk::runtime
