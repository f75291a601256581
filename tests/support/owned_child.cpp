#include "tests/support/owned_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
    end();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

std::optional<int> OwnedChild::wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return std::nullopt;
  // The pidfd becomes readable when the child ends; the child is not yet
  // reaped, so the pid still names it.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  bool done = ended < 0;  // no pidfd: it cannot be watched, only reaped
  if (ended >= 0) {
    pollfd watch{ended, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int r = ::poll(&watch, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (r > 0) done = true;
      if (r >= 0 || errno != EINTR) break;
    }
    ::close(ended);
  }
  if (!done) {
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
