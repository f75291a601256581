#pragma once
// The pace the coding tool's output is read at, whoever starts the tool (a
// turn, the start-up check): each stream through a byte budget of its own,
// a burst of kOutputBurstBytes, then kOutputBytesPerInterval every
// kOutputInterval (512 KiB a second), reading resumed once
// kOutputBytesPerResume are back. A tool that writes faster than that
// blocks on its full pipe, so one that writes without end costs the agent a
// few percent of a core rather than all of it; a real tool writes far less.
// Every read is charged at least kOutputReadFloorBytes, however little it
// brought: a read costs the agent a wake-up and a few system calls whatever
// it brings, so a tool writing a byte at a time is read some 64 times a
// second past the burst (each read taking all that waits), not once per
// byte.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/runtime/byte_pace.h"

namespace vesk::coding_agent {

inline constexpr std::int64_t kOutputBurstBytes = std::int64_t{8} << 20;
inline constexpr std::int64_t kOutputBytesPerInterval = 512;
inline constexpr std::chrono::milliseconds kOutputInterval{1};
inline constexpr std::int64_t kOutputBytesPerResume = std::int64_t{64} << 10;
inline constexpr std::int64_t kOutputReadFloorBytes = 8 * 1024;

// The terms of each stream's own budget (runtime::BytePace).
inline constexpr runtime::BytePaceTerms kOutputPace{kOutputBurstBytes, kOutputBytesPerInterval, kOutputInterval,
                                                   kOutputBytesPerResume, kOutputReadFloorBytes};

}  // namespace vesk::coding_agent
