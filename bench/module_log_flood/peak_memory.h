#pragma once
// This process's peak resident memory, and starting it over.

#include <cstdint>
#include <fstream>
#include <string>

namespace vesk::bench {

// This process's peak resident memory since the last reset, in KiB.
inline std::uint64_t peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      std::uint64_t kb = 0;
      status >> kb;
      return kb;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// Starts the peak over from what is resident now.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace vesk::bench
