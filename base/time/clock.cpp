#include "base/time/clock.h"

#include <time.h>

namespace vesk {
namespace {
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  BootTime boot_now() const override { return BootClock::now(); }
};
}  // namespace

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  // CLOCK_BOOTTIME exists on every kernel this agent runs on; it cannot fail
  // with a valid clock id and a valid pointer.
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

Clock& system_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace vesk
