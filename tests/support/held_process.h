#pragma once

#include <sys/types.h>

#include <chrono>

namespace vesk::testing {

// A process the test did not start (what the agent started: a tool, a
// module's worker), held by a pidfd from when its pid is read, while it is
// known to run. Whether it runs, and a kill, then name that process and
// never another that gets its pid once it has been reaped; one still
// running when the holder goes is killed, so that it outlives no test.
class HeldProcess {
 public:
  // Holds nothing when `pid` is not positive or names no process.
  explicit HeldProcess(pid_t pid);
  ~HeldProcess();
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  // The pid it was given, to name it in a message.
  pid_t pid() const { return pid_; }
  // Whether it runs (an ended process not yet reaped does not).
  bool running() const { return !ends_within(std::chrono::milliseconds(0)); }
  // Whether it has ended, or ends within `bound`.
  bool ends_within(std::chrono::milliseconds bound) const;
  // SIGKILL, to it alone.
  void kill() const;

 private:
  pid_t pid_;
  int pidfd_ = -1;
};

}  // namespace vesk::testing
