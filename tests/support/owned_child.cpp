/*
 * Kills, reaps and waits for one child process, setting pid_ to -1 at each reap so that a reused
 * pid is never signalled.
 */
#include "tests/support/owned_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/held_process.h"

namespace vesk::testing {

namespace {

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
  if (this != &other) {
    // The child already held is ended first, or nothing would own it.
    end();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

std::optional<int> OwnedChild::wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return std::nullopt;
  // Not yet reaped, the pid still names the child. One that cannot be
  // watched is only reaped.
  if (!HeldProcess(pid_).ends_within(bound)) {
    // Too late counts as no status, even if the child ends just before the kill.
    end();
    return std::nullopt;
  }
  const int status = reap(pid_);
  pid_ = -1;
  return status;
}

bool OwnedChild::has_ended() {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (reaped == 0) return false;
  // Reached on a waitpid error too, which counts as ended.
  pid_ = -1;
  return true;
}

void OwnedChild::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_);
  pid_ = -1;
}

}  // namespace vesk::testing
