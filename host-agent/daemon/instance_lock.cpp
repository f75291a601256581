#include "host-agent/daemon/instance_lock.h"

#include <fcntl.h>
#include <pwd.h>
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

// A user's name, else the number (which chown takes as well).
std::string account(uid_t uid) {
  passwd entry {};
  passwd* found = nullptr;
  std::string buf(4096, '\0');
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// Starting again changes nothing here: the operator must hand the folder
// over, and the text says how.
Error not_ours(const std::filesystem::path& folder, const std::filesystem::path& what, uid_t owner) {
  const uid_t self_uid = ::geteuid();
  const std::string self = account(self_uid);
  const std::string held = what == folder ? "the state folder " + folder.string()
                                          : "the state folder " + folder.string() + " holds " + what.string() + ", which";
  return Error(DaemonErrc::StateFolderRefused,
               held + " is owned by " + account(owner) + " (uid " + std::to_string(owner) + "), not by " + self +
                   " (uid " + std::to_string(self_uid) +
                   ") that this agent runs as, so the agent may not lock or write it: hand it to the agent's user "
                   "(as root: chown -R " + self + ": " + folder.string() + "; chmod 0700 " + folder.string() +
                   ") and start the agent again");
}

}  // namespace

Result<void> tighten_state_files(const std::filesystem::path& folder) {
  const uid_t self = ::geteuid();
  // Tightening is a repair, not a condition of the start: a walk the system
  // cuts short (an entry removed meanwhile) leaves the rest as it was.
  std::error_code ec;
  std::filesystem::recursive_directory_iterator walk(folder, std::filesystem::directory_options::none, ec);
  for (auto end = std::filesystem::recursive_directory_iterator(); !ec && walk != end; walk.increment(ec)) {
    const std::filesystem::path path = walk->path();
    std::error_code type_error;
    const auto type = walk->symlink_status(type_error).type();
    if (type_error) continue;
    if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory) continue;
    platform::fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd) {
      // A file this user may not even open is not its own.
      if ((errno == EACCES || errno == EPERM) && ::lstat(path.c_str(), &st) == 0 && st.st_uid != self) {
        return not_ours(folder, path, st.st_uid);
      }
      continue;
    }
    if (::fstat(fd.get(), &st) != 0) continue;
    // Root too: another user's entry in the tree is a name that user can
    // re-point while the agent, as root, acts on it.
    if (st.st_uid != self) return not_ours(folder, path, st.st_uid);
    // A file with a second name is shared with wherever that name is: its
    // mode is not the tree's to change.
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) continue;
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 07700);
  }
  return ok();
}

Result<platform::fd::UniqueFd> lock_state_folder(const std::filesystem::path& folder) {
  if (auto made = platform::fs::create_folders(folder, 0700); !made.ok()) return lock_error(folder, made.error().message());
  // The folder holds the configuration, the secrets and the logs: no other
  // user may list or enter it, whoever made it and however (the inspection
  // user above all, whose programs read what it may read).
  platform::fd::UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!held || ::fstat(held.get(), &st) != 0) return lock_error(folder, std::strerror(errno));
  // Root as well: the folder's owner could otherwise re-point what the
  // agent, as root, writes there.
  if (st.st_uid != ::geteuid()) return not_ours(folder, folder, st.st_uid);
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
