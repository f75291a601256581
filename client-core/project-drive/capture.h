#pragma once
// Capturing one file below a watch root before it is uploaded: prove that it
// lies inside the root with no link on the way, read it whole under a hard
// size cap, make sure it did not change while it was read, and hash it.
//
// On this system the checks rest on descriptors: the root is reached by the
// trusted way of platform/fs (from "/", one name at a time, only through
// folders root or one user owns and root's links), so a folder above it
// that someone re-pointed leads nowhere; its own name, looked up without
// following in the folder above it reached the same way, must be that same
// directory; the file is read as the root's owner, opened without
// following a final link and without blocking (a FIFO or device never stalls
// the capture); the final paths of both descriptors (from /proc/self/fd) must
// nest component by component, which catches a linked folder in the middle.
//
// Everything here blocks; callers run read_capture on the blocking pool.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/project-drive/errors.h"
#include "platform/fd/unique_fd.h"
#include "platform/held-root/held_root.h"
#include "platform/identity/identity.h"

namespace vesk::project_drive {

// The largest file captured (64 MiB); the walk filters by the same value.
inline constexpr std::uint64_t CAPTURE_MAX_BYTES = 67108864;
// The longest relative path, in UTF-8 bytes.
inline constexpr std::size_t CAPTURE_MAX_RELATIVE_PATH = 1024;

struct CapturedFile {
  std::string bytes;        // the whole content
  std::string sha256;       // 64 lower-case hex characters of `bytes`
  std::uint64_t size_bytes = 0;  // equal to bytes.size()
  std::int64_t mtime_ms = 0;     // last-write time, Unix ms
};

// The lexical gate: the path of `capture_path` below `watch_root`, names
// joined with "/". Only '/' separates names here; repeated separators and
// "." components are ignored; names compare byte for byte. Refusals:
//   "capture path is not lexically inside its watch root"           (PermissionDenied)
//   "capture path is absolute, not relative to its watch root"      (PermissionDenied)
//   "capture path contains a `..` segment"                          (PermissionDenied)
//   "capture path component is not valid UTF-8"                     (InvalidInput)
//   "capture path component is unsafe" (a '\' or NUL in a name)     (PermissionDenied)
//   "capture path resolves to the watch root itself, not a file"    (PermissionDenied)
//   "relative path exceeds the 1024-char cap" (over 1024 bytes)     (InvalidInput)
// Pure: no file-system access.
Result<std::string> check_capture_path(const std::filesystem::path& watch_root,
                                       const std::filesystem::path& capture_path);

// The relative path made of `names` (the components below a watch root, in
// order), with the checks and texts of check_capture_path after the root is
// stripped: "/" as a name is the root separator, ".." climbs, and a name
// must be non-empty UTF-8 without '\' or NUL.
Result<std::string> relative_path_of(std::span<const std::string_view> names);

// A file time as Unix milliseconds, truncated toward zero (a time before
// 1970 gives a negative value whose seconds and milliseconds are both
// negated, never floored); saturates at the ends of the range.
std::int64_t mtime_ms(const struct timespec& time);

// The final path of an open descriptor, as the kernel names it.
Result<std::filesystem::path> final_path_of_handle(int fd);

// The watch root held by the one way of platform/fs (hold_root), with whom
// it belongs to: whoever could re-point a folder on the way to it would
// choose which folder the agent reads and uploads from, a root anyone may
// add to holds whatever anyone puts there, and a root at one of the agent's
// own places would upload its keys and settings. Refused
// (PermissionDenied): "watch root {root} refused: {why}" with the walk's
// text (a step another user owns or may write, a link root does not own, a
// root writable by group or others, sticky or not, a root owned by another
// user than the one its way belongs to), "protected-overlap: {root} vs
// {place}" (a root that is, holds or lies in an own place). A missing root
// is refused (Refuse), or held as nothing (Report: `folder` empty).
Result<platform::fs::HeldRoot> hold_watch_root(const std::filesystem::path& watch_root,
                                               platform::fs::AbsentRoot absent = platform::fs::AbsentRoot::Refuse);

// The watch root's own name is no link (a link there would make the root
// wherever it points): looked up, without following, in the folder above
// it as the same trusted way reaches that folder, it must be the folder
// `held`. "watch root is not a non-reparse directory", "watch root moved
// while it was opened" (PermissionDenied), hold_watch_root's refusals.
Result<void> root_name_is_the_folder(const std::filesystem::path& watch_root, int held);

// Reads `capture_path` whole, below the held root, as the root's owner (the
// kernel refuses what that user could not read). Besides the lexical
// refusals and the system's own errors:
//   "refusing to open a reparse point inside a watch root"          (PermissionDenied)
//   "watch root {root} refused: {why}" (hold_watch_root)            (PermissionDenied)
//   "watch root moved while it was opened"                          (PermissionDenied)
//   "watch root is not a non-reparse directory"                     (PermissionDenied)
//   "opened file descriptor is outside its watch-root descriptor"   (PermissionDenied)
//   "not a regular file"                                            (InvalidInput)
//   "file is <size> bytes, over the 67108864 cap"                   (InvalidInput)
//   "file grew past the 67108864 byte cap while being read"         (InvalidInput)
//   "file changed while being read"                                 (Interrupted)
//   "size race: fstat=<size> but read=<read>"                       (Interrupted)
// Reads interrupted by a signal are repeated; nothing else is retried and no
// descriptor stays open.
Result<CapturedFile> read_capture(const std::filesystem::path& watch_root,
                                  const std::filesystem::path& capture_path);

}  // namespace vesk::project_drive
