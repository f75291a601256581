/*
 * Swaps and closes owned descriptors; a move assignment empties its source before the old
 * descriptor is closed.
 */
#include "platform/fd/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace vesk::platform::fd {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close_checked() {
  // Released first, so the destructor cannot close the number again, even after an error.
  const int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

}  // namespace vesk::platform::fd
