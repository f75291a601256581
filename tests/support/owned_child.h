#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace vesk::testing {

// A child of this process that a test started and owns: however the test
// leaves (a failed ASSERT included), the child is killed and reaped, so
// nothing of it outlives the test holding the test's output, and a wait for
// it has a bound, so a child that never ends fails the test instead of
// hanging it. The pid is never used once the child is reaped.
class OwnedChild {
 public:
  OwnedChild() = default;
  explicit OwnedChild(pid_t pid) : pid_(pid) {}
  ~OwnedChild() { end(); }
  OwnedChild(OwnedChild&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  OwnedChild& operator=(OwnedChild&& other) noexcept;
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;

  // -1 when there is none (or it was reaped).
  pid_t pid() const { return pid_; }
  // Its wait status once it has ended within `bound`; std::nullopt when it
  // has not (it is then killed and reaped) or there is no child.
  std::optional<int> wait(std::chrono::milliseconds bound);
  // Whether it has ended (it is then reaped), without waiting.
  bool has_ended();

 private:
  void end();
  pid_t pid_ = -1;
};

}  // namespace vesk::testing
