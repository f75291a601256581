#include "host-agent/daemon/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host-agent/daemon/kinds.h"
#include "platform/fs/fs.h"

namespace vesk::daemon {
namespace {

Error lock_error(const std::filesystem::path& folder, const std::string& why) {
  return Error(DaemonErrc::Startup, "cannot lock the state folder " + folder.string() + ": " + why);
}

// The holder's id as it wrote it: digits only, else "unknown".
std::string holder_pid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string text = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return "unknown";
  return text;
}

}  // namespace

Result<platform::fd::UniqueFd> lock_state_folder(const std::filesystem::path& folder) {
  if (auto made = platform::fs::create_folders(folder, 0700); !made.ok()) return lock_error(folder, made.error().message());
  // The folder holds the configuration, the secrets and the logs: no other
  // user may list or enter it, whoever made it and however (the inspection
  // user above all, whose programs read what it may read).
  platform::fd::UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!held || ::fstat(held.get(), &st) != 0) return lock_error(folder, std::strerror(errno));
  if ((st.st_mode & 077) != 0 && ::fchmod(held.get(), st.st_mode & 07700) != 0) {
    return lock_error(folder, std::strerror(errno));
  }
  const std::filesystem::path file = folder / kInstanceLockName;
  platform::fd::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return lock_error(folder, std::strerror(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      return Error(DaemonErrc::Startup,
                   "another agent (pid " + holder_pid(fd.get()) + ") is running on " + folder.string());
    }
    return lock_error(folder, std::strerror(err));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return lock_error(folder, std::strerror(errno));
  }
  return fd;
}

}  // namespace vesk::daemon
