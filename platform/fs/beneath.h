#pragma once
// Opening a path below a folder the caller holds, without ever leaving it:
// no symbolic link is followed anywhere on the way (the last component
// included), ".." is refused, and optionally a mount point is refused like
// a link. Where the kernel has openat2 the whole walk is one call with
// RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS; elsewhere each component is opened
// relative to the descriptor of the folder before it with O_NOFOLLOW, so a
// folder swapped for a link after it was opened cannot redirect the next
// step either way.
//
// The file commands, the safe read and write below a root and the delivery
// write all walk through here and each maps the failure to its own texts.

#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::platform::fs {

enum class BeneathErrc {
  Link,     // a symbolic link on the way or at the end (errno ELOOP)
  Escape,   // the walk would leave the folder: "..", or a mount point when refused (EXDEV)
  Invalid,  // a component that is empty, ".", "..", or holds '/' or NUL
  System,   // anything else the system reports (ENOENT, ENOTDIR, EACCES, ...)
};
constexpr std::string_view error_domain(BeneathErrc) { return "platform::fs::beneath"; }

struct BeneathOptions {
  // Refuse a mount point on the way or at the end (Escape): a mount leads
  // somewhere else than the folder's own contents (a bind of a folder the
  // agent keeps its own files in, a kernel file system), so nothing below a
  // held folder crosses one unless the caller says so.
  bool refuse_mounts = true;
  // Use openat2 where the kernel has it; false forces the
  // component-by-component walk (tests cover both).
  bool use_openat2 = true;
};

// Opens `components` (one name each) below the folder `folder_fd` with
// `flags` (O_NOFOLLOW and O_CLOEXEC are always added; O_CREAT is refused).
// With no components the result is a new descriptor of `folder_fd` itself,
// opened with `flags` through the folder. A symbolic link as the last
// component is refused too, also with O_PATH.
// The error's message is the system's text; its detail is the errno (int).
Result<fd::UniqueFd> open_beneath(int folder_fd, std::span<const std::string> components, int flags,
                              const BeneathOptions& options = {});

// The errno an open_beneath error carries (EIO when it carries none).
int beneath_errno(const Error& error);

// Makes the folder `name` in the open folder `folder_fd` (which must not
// exist: a name already taken, a link included, fails with EEXIST) and opens
// it for reading without following a link. The new folder is private (0700)
// until the caller hands it over. The opened folder must be owned by this
// process's user: a folder someone else put under the name between the two
// steps is refused (EEXIST), never written into. The error's
// message is the system's text; its detail is the errno (int).
Result<fd::UniqueFd> make_folder_beneath(int folder_fd, const std::string& name);

// Removes the entry `name` of the open folder `folder_fd` and, for a folder,
// everything below it, going down by descriptor with the bounded walk
// (walk.h): a link is removed as itself, never followed, and any depth costs
// a few descriptors. A folder on another mount below is not entered: the
// removal stops there with EBUSY. Missing is no error. The error's message
// is the system's text; its detail is the errno (int).
Result<void> remove_tree_beneath(int folder_fd, const std::string& name);

// Removes everything below the open folder `dir_fd` (readable), as
// remove_tree_beneath does below a folder, the folder itself kept: for a
// folder judged by its descriptor before it is emptied. A folder on another
// mount, or one of the agent's own places, below stops the removal with
// EBUSY. The error's message is the system's text; its detail is the errno
// (int).
Result<void> empty_folder_beneath(int dir_fd);

// Appends the names in the open folder `dir_fd`, "." and ".." left out, in
// the order the file system gives them; 0 or the errno. `dir_fd` stays open
// and is not moved.
int list_names(int dir_fd, std::vector<std::string>& names);

// Who owns a file or folder.
struct Ownership {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Ownership&) const = default;
};

// The owner and group of the open file or folder `fd`; the system's text on
// failure.
Result<Ownership> ownership_of(int fd);

// Gives the open file or folder `fd` (not an O_PATH descriptor) exactly the
// permission bits `mode & 0777` (never a set-id or sticky bit, and nothing
// taken away by the process's umask), then the owner and group `owner` where
// this process may (CAP_CHOWN in effect on the calling thread, which the
// caller raises around the call; otherwise the group alone where the
// process belongs to it, or neither). A refused change of owner is not an
// error; a failed change of mode is, with the system's text and the errno
// (int) as detail.
Result<void> hand_over(int fd, const Ownership& owner, mode_t mode);

// The same owner change for the entry `name` of `folder_fd` as itself (a
// symbolic link, whose mode means nothing); refusals are ignored.
void hand_over_link(int folder_fd, const std::string& name, const Ownership& owner);

}  // namespace vesk::platform::fs
