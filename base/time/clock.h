#pragma once
// Time as a dependency: code that reads the wall clock or a monotonic clock
// takes a Clock&, so tests can drive a FakeClock instead of sleeping.

#include <atomic>
#include <chrono>

namespace vesk {

// A wall-clock instant at the precision the agent keeps: nanoseconds since
// the Unix epoch, on the system clock's calendar.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A monotonic clock that keeps counting while the machine is suspended
// (CLOCK_BOOTTIME), unlike std::chrono::steady_clock, which stops. Ages that
// stand for time passed in the world (how old trusted time is) are measured
// on it, so a laptop that slept an hour sees an hour gone.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using BootTime = BootClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual BootTime boot_now() const = 0;
};

// The real clocks.
Clock& system_clock();

// A clock that only moves when told to. advance() moves all three clocks
// together; suspend() moves the wall and the boot clock but not the steady
// one, as a machine that slept.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{})
      : wall_(start.time_since_epoch().count()) {}

  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_.load()));
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(steady_.load()));
  }
  BootTime boot_now() const override { return BootTime(BootClock::duration(boot_.load())); }
  void set(std::chrono::system_clock::time_point t) { wall_ = t.time_since_epoch().count(); }
  template <typename Rep, typename Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
    boot_ += std::chrono::duration_cast<BootClock::duration>(d).count();
  }
  template <typename Rep, typename Period>
  void suspend(std::chrono::duration<Rep, Period> d) {
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
    boot_ += std::chrono::duration_cast<BootClock::duration>(d).count();
  }

 private:
  std::atomic<std::chrono::system_clock::rep> wall_;
  std::atomic<std::chrono::steady_clock::rep> steady_{0};
  std::atomic<BootClock::rep> boot_{0};
};

}  // namespace vesk
