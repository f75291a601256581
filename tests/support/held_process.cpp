/*
 * Waits for a process by polling its pidfd and kills it by a signal sent through the same
 * descriptor. Without a pidfd the process counts as ended and a kill does nothing.
 */
#include "tests/support/held_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vesk::testing {

HeldProcess::HeldProcess(pid_t pid) : pid_(pid) {
  if (pid > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

HeldProcess::~HeldProcess() {
  if (pidfd_ < 0) return;
  if (running()) kill();
  ::close(pidfd_);
}

bool HeldProcess::ends_within(std::chrono::milliseconds bound) const {
  if (pidfd_ < 0) return true;
  // Readable once the process has ended.
  pollfd ended{pidfd_, POLLIN, 0};
  // Fixed once, so that a poll interrupted by a signal goes on with the time left.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Never below zero, which poll takes as waiting without limit.
    const int r = ::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (r >= 0) return r > 0;
    if (errno != EINTR) return false;
  }
}

void HeldProcess::kill() const {
  if (pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

}  // namespace vesk::testing
