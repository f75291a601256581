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

#include <span>
#include <string>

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
  // Refuse a mount point on the way or at the end (Escape), as the safe
  // file access does: a mount leads somewhere else than the folder's own
  // contents.
  bool refuse_mounts = false;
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

}  // namespace vesk::platform::fs
