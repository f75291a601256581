#include "platform/fs/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/fs/walk.h"

namespace vesk::platform::fs {
namespace {

Error failure(int err) {
  BeneathErrc code = BeneathErrc::System;
  if (err == ELOOP) code = BeneathErrc::Link;
  if (err == EXDEV) code = BeneathErrc::Escape;
  return Error(code, std::strerror(err)).with_detail(err);
}

bool valid_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Set once the kernel said it has no openat2; later walks go straight to
// the fallback.
std::atomic<bool> g_no_openat2{false};

// Whether `fd` is a mount point (the kernel's attribute; before Linux 5.8 a
// device that differs from its folder's).
bool is_mount_root(int fd, int parent_fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO, &stx) != 0) return false;
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat mine {}, parent {};
  return ::fstat(fd, &mine) == 0 && ::fstat(parent_fd, &parent) == 0 && mine.st_dev != parent.st_dev;
}

// The descriptor, or -1 with errno set: ENOSYS when the kernel lacks
// openat2, ENOTDIR when the walk should decide.
int try_openat2(int folder_fd, const std::string& path, int flags, bool refuse_mounts) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  if (refuse_mounts) how.resolve |= RESOLVE_NO_XDEV;
  // EAGAIN: a rename raced the walk and the kernel asks for a retry; after
  // a few, the component walk (which needs none) takes over.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const long fd = ::syscall(SYS_openat2, folder_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
  errno = ENOTDIR;
  return -1;
}

// One component, not following a link at it. ELOOP for a link whatever the
// open flags made of it.
Result<fd::UniqueFd> open_one(int folder_fd, const std::string& name, int flags, bool refuse_mounts) {
  fd::UniqueFd fd(::openat(folder_fd, name.c_str(), flags));
  if (!fd) {
    const int err = errno;
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return failure(ELOOP);
    }
    return failure(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  // O_PATH|O_NOFOLLOW opens a link as itself.
  if (S_ISLNK(st.st_mode)) return failure(ELOOP);
  if (refuse_mounts && is_mount_root(fd.get(), folder_fd)) return failure(EXDEV);
  return fd;
}

Result<fd::UniqueFd> walk(int folder_fd, std::span<const std::string> components, int flags, bool refuse_mounts) {
  const int folder_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  fd::UniqueFd held;
  int current = folder_fd;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    VESK_ASSIGN_OR_RETURN(fd::UniqueFd next, open_one(current, components[i], folder_flags, refuse_mounts));
    held = std::move(next);
    current = held.get();
  }
  return open_one(current, components.back(), flags, refuse_mounts);
}

}  // namespace

Result<fd::UniqueFd> open_beneath(int folder_fd, std::span<const std::string> components, int flags,
                              const BeneathOptions& options) {
  if ((flags & O_CREAT) != 0) return failure(EINVAL);
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (components.empty()) {
    fd::UniqueFd fd(::openat(folder_fd, ".", flags));
    if (!fd) return failure(errno);
    return fd;
  }
  std::string path;
  for (const std::string& name : components) {
    if (!valid_component(name)) return Error(BeneathErrc::Invalid, std::strerror(EINVAL)).with_detail(EINVAL);
    if (!path.empty()) path += '/';
    path += name;
  }
  if (options.use_openat2 && !g_no_openat2.load(std::memory_order_relaxed)) {
    const int fd = try_openat2(folder_fd, path, flags, options.refuse_mounts);
    if (fd >= 0) {
      fd::UniqueFd opened(fd);
      // With O_PATH|O_NOFOLLOW the kernel hands back a link at the end as
      // itself; it is refused like every other link.
      struct stat st {};
      if (::fstat(opened.get(), &st) != 0) return failure(errno);
      if (S_ISLNK(st.st_mode)) return failure(ELOOP);
      return opened;
    }
    const int err = errno;
    // ENOTDIR may be a link met where a folder was asked for (O_PATH with
    // O_DIRECTORY), or retries ran out; the walk, safe on its own, decides.
    if (err != ENOSYS && err != ENOTDIR) return failure(err);
    if (err == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return walk(folder_fd, components, flags, options.refuse_mounts);
}

Result<fd::UniqueFd> make_folder_beneath(int folder_fd, const std::string& name) {
  if (!valid_component(name)) return failure(EINVAL);
  if (::mkdirat(folder_fd, name.c_str(), 0700) != 0) return failure(errno);
  fd::UniqueFd made(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made) return failure(errno == ELOOP || errno == ENOTDIR ? EEXIST : errno);
  struct stat st {};
  if (::fstat(made.get(), &st) != 0) return failure(errno);
  if (st.st_uid != ::geteuid()) return failure(EEXIST);
  return made;
}

int list_names(int dir_fd, std::vector<std::string>& names) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    return err;
  }
  ::rewinddir(dir);
  int err = 0;
  while (true) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return err;
}

namespace {

// Empties a folder from below, going down by descriptor: each entry is
// removed as itself (a link never followed), each folder once the walk has
// left it. A folder on another mount is not entered and ends the removal.
class Remover final : public WalkVisitor {
 public:
  int error_number = 0;

  WalkStep visit(const WalkEntry& entry) override {
    if (entry.kind == EntryKind::Folder) return WalkStep::Continue;
    return removed(::unlinkat(entry.folder_fd, std::string(entry.name).c_str(), 0));
  }
  WalkStep left(const WalkEntry& entry) override {
    return removed(::unlinkat(entry.folder_fd, std::string(entry.name).c_str(), AT_REMOVEDIR));
  }
  WalkStep left_out(const WalkEntry&, LeftOut) override {
    error_number = EBUSY;
    return WalkStep::Stop;
  }

 private:
  WalkStep removed(int result) {
    if (result == 0 || errno == ENOENT) return WalkStep::Continue;
    error_number = errno;
    return WalkStep::Stop;
  }
};

// Everything below the open folder `dir_fd` removed; 0 or the errno.
int empty_folder(int dir_fd) {
  Remover remover;
  const Result<void> walked = walk_tree(dir_fd, remover);
  if (remover.error_number != 0) return remover.error_number;
  if (!walked) {
    const int err = walk_failure(walked.error()).error_number;
    return err != 0 ? err : ESTALE;  // moved during the removal
  }
  return 0;
}

int remove_entry(int folder_fd, const std::string& name) {
  if (::unlinkat(folder_fd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  // A folder: emptied through its own descriptor, never through a link.
  fd::UniqueFd dir(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? 0 : errno;
  if (const int err = empty_folder(dir.get()); err != 0) return err;
  if (::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return errno;
}

}  // namespace

Result<void> remove_tree_beneath(int folder_fd, const std::string& name) {
  if (!valid_component(name)) return failure(EINVAL);
  if (const int err = remove_entry(folder_fd, name); err != 0) return failure(err);
  return ok();
}

Result<void> empty_folder_beneath(int dir_fd) {
  if (const int err = empty_folder(dir_fd); err != 0) return failure(err);
  return ok();
}

Result<Ownership> ownership_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(errno);
  return Ownership{st.st_uid, st.st_gid};
}

Result<void> hand_over(int fd, const Ownership& owner, mode_t mode) {
  // The mode first, while the process may still set it (an ordinary user
  // with CAP_CHOWN may give a file away, not change its mode after): the
  // mode given to open or mkdir was cut by the umask. No set-id bit is
  // given, so the change of owner has none to clear.
  if (::fchmod(fd, mode & 0777) != 0) return failure(errno);
  // Without the right to give files away, the group alone may still be
  // given (a group the process belongs to); a refusal leaves what is.
  if (::fchown(fd, owner.uid, owner.gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), owner.gid);
  return ok();
}

void hand_over_link(int folder_fd, const std::string& name, const Ownership& owner) {
  if (::fchownat(folder_fd, name.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0) {
    (void)::fchownat(folder_fd, name.c_str(), static_cast<uid_t>(-1), owner.gid, AT_SYMLINK_NOFOLLOW);
  }
}

int beneath_errno(const Error& error) {
  const int* err = error.detail<int>();
  return err != nullptr ? *err : EIO;
}

}  // namespace vesk::platform::fs
