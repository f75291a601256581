#include "tests/fake-gateway/resident_peak.h"

#include <fstream>
#include <string>

namespace vesk::testing {
namespace {

bool reset_mark() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";  // peak resident size back to the current one
  clear.flush();
  return static_cast<bool>(clear);
}

// A "Name:   1234 kB" line of /proc/self/status, in bytes; 0 when absent.
std::uint64_t status_bytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == name + ":") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    std::getline(status, key);
  }
  return 0;
}

}  // namespace

bool ResidentPeak::supported() { return reset_mark() && status_bytes("VmHWM") != 0; }

ResidentPeak::ResidentPeak() {
  reset_mark();
  baseline_ = status_bytes("VmRSS");
}

std::uint64_t ResidentPeak::growth() const {
  const std::uint64_t peak = status_bytes("VmHWM");
  return peak > baseline_ ? peak - baseline_ : 0;
}

}  // namespace vesk::testing
