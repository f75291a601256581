#include "host-agent/daemon/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/refused_setting.h"
#include "host-agent/daemon/kinds.h"
#include "host-agent/daemon/own_files.h"
#include "platform/fs/file_locks.h"
#include "platform/fs/fs.h"
#include "platform/fs/root_only.h"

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

// Starting again changes nothing here: the operator must hand the folder
// over, and the text says how.
Error not_ours(const std::filesystem::path& folder, const std::filesystem::path& what, uid_t owner) {
  const uid_t self_uid = ::geteuid();
  const std::string self = platform::fs::account_name(self_uid);
  const std::string held = what == folder ? "the state folder " + folder.string()
                                          : "the state folder " + folder.string() + " holds " + what.string() + ", which";
  return refused_setting(Error(DaemonErrc::StateFolderRefused,
               held + " is owned by " + platform::fs::account_name(owner) + " (uid " + std::to_string(owner) + "), not by " + self +
                   " (uid " + std::to_string(self_uid) +
                   ") that this agent runs as, so the agent may not lock or write it: hand it to the agent's user "
                   "(as root: chown -R " + self + ": " + folder.string() + "; chmod 0700 " + folder.string() +
                   ") and start the agent again"));
}

// What the start does with an entry another user owns.
enum class Verdict { Use, MoveAside, Refuse };

// An agent run as root keeps only its own entries, and so does every agent
// for an entry of another user than root: that user could re-point it. An
// entry root owns serves an agent that is not root as long as the agent may
// do with it what it does (own_files.h); one it appends to but may not is
// moved aside, one it reads but may not is refused.
Verdict judge_entry(const std::filesystem::path& path, std::string_view name, const struct stat& st, uid_t self) {
  if (self == 0 || st.st_uid != 0) return Verdict::Refuse;
  const std::uint8_t uses = own_uses(name);
  const bool folder = S_ISDIR(st.st_mode);
  // A folder is used through its entries: listing and entering it too.
  const auto may = [&](int mode) {
    return ::faccessat(AT_FDCWD, path.c_str(), mode | (folder ? R_OK | X_OK : 0), AT_EACCESS | AT_SYMLINK_NOFOLLOW) ==
           0;
  };
  if ((uses & kReadsIt) != 0) {
    const bool usable = may(R_OK) && ((uses & kAppendsToIt) == 0 || may(W_OK));
    return usable ? Verdict::Use : Verdict::Refuse;
  }
  if ((uses & kAppendsToIt) != 0) return may(W_OK) ? Verdict::Use : Verdict::MoveAside;
  return Verdict::Use;
}

// Renames `path` to the first free name of "<path>.moved-aside",
// "<path>.moved-aside.1", ... in its folder, never over an existing entry;
// a folder is made anew (empty, 0700) in its place.
MovedAside move_aside(const std::filesystem::path& path, bool folder) {
  constexpr int kMostTries = 100;
  MovedAside out{path, {}, {}};
  for (int n = 0; n < kMostTries; ++n) {
    std::filesystem::path to = path;
    to += n == 0 ? std::string(".moved-aside") : ".moved-aside." + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      out.to = std::move(to);
      if (folder && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) out.error = std::strerror(errno);
      return out;
    }
    if (errno != EEXIST) {
      out.error = std::strerror(errno);
      return out;
    }
  }
  out.error = "no free name beside it";
  return out;
}

// The lock file another owner left, which this agent may not open: moved
// aside when root's and held by no process, so that a new one is made.
Result<void> take_over_lock_file(const std::filesystem::path& folder, const std::filesystem::path& file,
                                 std::vector<MovedAside>* moved_aside) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid == ::geteuid()) {
    return lock_error(folder, std::strerror(EACCES));
  }
  if (judge_entry(file, kInstanceLockName, st, ::geteuid()) == Verdict::Refuse) {
    return not_ours(folder, file, st.st_uid);
  }
  if (std::optional<long> holder = platform::fs::exclusive_flock_holder(platform::fs::lock_table_id(st))) {
    const std::string pid = *holder > 0 ? std::to_string(*holder) : std::string("unknown");
    return Error(DaemonErrc::Startup, "another agent (pid " + pid + ") is running on " + folder.string());
  }
  MovedAside moved = move_aside(file, false);
  if (!moved.error.empty()) return lock_error(folder, "moving aside " + file.string() + ": " + moved.error);
  if (moved_aside != nullptr) moved_aside->push_back(std::move(moved));
  return ok();
}

}  // namespace

Result<std::vector<MovedAside>> tighten_state_files(const std::filesystem::path& folder) {
  const uid_t self = ::geteuid();
  std::vector<std::filesystem::path> to_move;
  // Tightening is a repair, not a condition of the start: a walk the system
  // cuts short (an entry removed meanwhile) leaves the rest as it was, and a
  // folder of root's the agent may not enter is passed over.
  std::error_code ec;
  std::filesystem::recursive_directory_iterator walk(folder, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
  for (auto end = std::filesystem::recursive_directory_iterator(); !ec && walk != end; walk.increment(ec)) {
    const std::filesystem::path path = walk->path();
    std::error_code type_error;
    const auto type = walk->symlink_status(type_error).type();
    if (type_error) continue;
    if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (st.st_uid != self) {
      switch (judge_entry(path, path.lexically_relative(folder).generic_string(), st, self)) {
        case Verdict::Refuse:
          return not_ours(folder, path, st.st_uid);
        case Verdict::MoveAside:
          to_move.push_back(path);
          if (S_ISDIR(st.st_mode)) walk.disable_recursion_pending();
          break;
        case Verdict::Use:
          break;  // not the agent's to change: its mode stays as root set it
      }
      continue;
    }
    platform::fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd || ::fstat(fd.get(), &st) != 0) continue;
    // Replaced by another user's entry since the look above.
    if (st.st_uid != self) return not_ours(folder, path, st.st_uid);
    // A file with a second name is shared with wherever that name is: its
    // mode is not the tree's to change.
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) continue;
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 07700);
  }
  // After the walk, which would otherwise meet the new names.
  std::vector<MovedAside> moved;
  for (const std::filesystem::path& path : to_move) {
    std::error_code folder_error;
    moved.push_back(move_aside(path, std::filesystem::is_directory(std::filesystem::symlink_status(path, folder_error))));
  }
  return moved;
}

Result<platform::fd::UniqueFd> lock_state_folder(const std::filesystem::path& folder,
                                                 std::vector<MovedAside>* moved_aside) {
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
  // Something else than a file at the lock's name (a folder, a named pipe,
  // a link root or the agent's user made) could never be locked, and every
  // start again would meet it: it is moved aside, as root's lock file the
  // agent may not write is. Another user's stops the start.
  struct stat entry {};
  if (::lstat(file.c_str(), &entry) == 0 && !S_ISREG(entry.st_mode)) {
    if (entry.st_uid != ::geteuid() && entry.st_uid != 0) return not_ours(folder, file, entry.st_uid);
    MovedAside moved = move_aside(file, false);
    if (!moved.error.empty()) return lock_error(folder, "moving aside " + file.string() + ": " + moved.error);
    moved.not_a_file = true;
    if (moved_aside != nullptr) moved_aside->push_back(std::move(moved));
  }
  constexpr int kLockFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  platform::fd::UniqueFd fd(::open(file.c_str(), kLockFlags, 0600));
  if (!fd && errno == EACCES) {
    VESK_TRY(take_over_lock_file(folder, file, moved_aside));
    fd = platform::fd::UniqueFd(::open(file.c_str(), kLockFlags | O_EXCL, 0600));
  }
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
