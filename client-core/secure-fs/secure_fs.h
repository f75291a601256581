#pragma once
// File access below a folder the agent was allowed to touch, that never
// follows a link. The folder itself is one the caller holds open, reached
// by the trusted walk of platform/fs and judged there: nothing here looks a
// name up from "/". Every folder of a chain is opened relative to the
// descriptor of the folder before it, with O_PATH|O_NOFOLLOW, and checked
// to be a plain folder on the same mount: a symbolic link or a mount point
// anywhere below the root is refused, never crossed, and a folder swapped
// for a link after it was opened cannot redirect the next step. The final
// path of what was reached (from /proc/self/fd) must still lie under the
// root's, compared byte for byte. The caller runs the calls as whom the
// root belongs to (platform::identity), so the kernel refuses what that
// user could not do.
//
// Components are refused by the same rules on every host (reserved device
// names, ':', trailing dots and spaces, separators, "." and ".."), so one
// command gets one answer wherever the agent runs.
//
// All operations are synchronous and block; callers run them on the
// runtime's blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/held_folder.h"
#include "platform/held-root/held_root.h"

namespace vesk::secure_fs {

// The identity of an open file or folder: the device and inode numbers.
// Two descriptors refer to the same file exactly when both are equal.
struct FileIdentity {
  std::uint64_t volume = 0;   // st_dev
  std::uint64_t file_id = 0;  // st_ino

  bool operator==(const FileIdentity&) const = default;
};

// "FileIdentity { volume: 1, file_id: 2 }"
std::string fmt_file_identity_debug(const FileIdentity& identity);

// Why a path or a component was refused. The position is the public value;
// the inspection commands use the names as codes.
enum class PathRejection {
  Empty = 0,                // "path-empty"
  NotAbsolute = 1,          // "path-not-absolute" (whole-path check of inspection only)
  Traversal = 2,            // "path-traversal"
  NotCanonical = 3,         // "path-not-canonical"
  DriveRelative = 4,        // "path-drive-relative" (inspection only)
  AlternateDataStream = 5,  // "path-alternate-data-stream"
  SpecialNamespace = 6,     // "path-special-namespace" (inspection only)
  ReservedDeviceName = 7,   // "path-reserved-device-name"
  SegmentNotCanonical = 8,  // "path-segment-not-canonical"
  NetworkRoot = 9,          // "path-network-root" (inspection only)
};
std::string_view path_rejection_name(PathRejection rejection);

// The errors of read_under_root and atomic_write_under_root. The message of
// each error is its display text:
//   RootUnusable    "root-unusable: <text>"  ("non è una directory", or why the way to the root was refused)
//   BadSegment      "bad-segment: <rejection name>"  (detail: the PathRejection)
//   LinkInChain     "path-link-in-chain"
//   NotFound        "path-not-found"
//   NotRegularFile  "not-a-regular-file"
//   EscapesRoot     "path-escapes-root"
//   IsRoot          "path-is-root"
//   FsIo            "fs-io-error: <text>"
enum class SecurePathErrc {
  RootUnusable = 0,
  BadSegment = 1,
  LinkInChain = 2,
  NotFound = 3,
  NotRegularFile = 4,
  EscapesRoot = 5,
  IsRoot = 6,
  FsIo = 7,
};
constexpr std::string_view error_domain(SecurePathErrc) { return "secure_fs"; }

// The display text of a secure-path error (its message).
const std::string& fmt_path_error(const Error& error);
// The rejection a BadSegment error carries; nullopt for any other error.
std::optional<PathRejection> bad_segment_of(const Error& error);

// The first rule that matches decides: empty; a '/', '\' or NUL (where the
// system would end the name); "."; ":"; ".."; a ':' anywhere; a trailing
// space or '.'; a reserved device name. nullopt means the component is
// acceptable.
std::optional<PathRejection> classify_component(std::string_view component);

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-COM9, LPT1-LPT9 in any ASCII
// letter case, judged on the part before the first '.' once trailing dots
// and spaces are stripped ("con.txt" and "Lpt3.log" are reserved, "COM0",
// "COM10" and "CONSOLE" are not).
bool is_reserved_device_name(std::string_view component);

// The errors of file_identity and path_attributes_at; the message is the
// system's text.
enum class SecureFsIoErrc { Open = 0, Stat = 1 };
constexpr std::string_view error_domain(SecureFsIoErrc) { return "secure_fs::io"; }

// The identity of an open descriptor (any kind, O_PATH included). The
// error's message is the system's text.
Result<FileIdentity> file_identity(int fd);

// What a path is, read without following a link at its end.
enum class NodeType { Regular, Directory, Symlink, Other };

struct PathAttributes {
  NodeType type = NodeType::Other;
  // A mount point, by the kernel's mount-root attribute; before Linux 5.8,
  // which lacks it, by a device that differs from the containing folder's.
  bool mount_root = false;
  FileIdentity identity;
  std::uint64_t size = 0;

  // A symbolic link or a mount point: the name leads somewhere else than
  // into the folder's own contents, so the file commands treat both as links.
  bool leads_elsewhere() const { return type == NodeType::Symlink || mount_root; }
};

// The attributes of the entry `name` (one name) of the held folder
// `folder`. nullopt when there is no such entry (ENOENT; ENOTDIR, a file
// where a folder was expected). A name that is not one name of the folder
// is the held folder's refusal (HeldFolderErrc::NotOneName). Any other
// failure is an error whose message is the system's text and whose detail
// is the errno (int).
Result<std::optional<PathAttributes>> path_attributes_at(const platform::fs::HeldFolder& folder,
                                                         const std::string& name);

// The attributes of the open descriptor `fd` itself (O_PATH included); the
// system's text with the errno as detail.
Result<PathAttributes> attributes_of(int fd);

struct SecureReadOutcome {
  std::string bytes;         // at most the caller's limit
  bool truncated = false;    // the file held more than the limit
  std::uint64_t size_bytes = 0;  // the size the descriptor reported before reading
};

// Reads the file `components` names below the held folder `root`, at most
// `limit` bytes. The last component is the file; the others are folders.
// A link anywhere (leaf included) is LinkInChain; a folder, FIFO, socket or
// device leaf is NotRegularFile and is never opened for reading.
Result<SecureReadOutcome> read_under_root(int root, std::span<const std::string> components, std::uint64_t limit);

// Creates or replaces the file `components` names below the held folder
// `root` with
// `bytes`, creating missing folders of the chain. The content is written to
// a temporary sibling (".vesk.tmp.<pid>.<n>"), flushed and renamed over the
// target relative to the held parent folder (platform::fs::replace_in_folder),
// so the target is never half written; a replaced file keeps its read and
// write bits, and no file written here has an execute or set-id bit. A link, folder or other non-regular file at the target is
// NotRegularFile. Folders created on the way stay when a later step fails.
Result<void> atomic_write_under_root(int root, std::span<const std::string> components, std::string_view bytes);

// The same read below a root that may hold places of the agent's own,
// called as the agent (not as the root's owner): the file is reached and
// read as the owner through the root's own way below it, which judges where
// it lands (a refusal there stays platform::fs::OwnPlacesErrc
// ProtectedOverlap); a link or mount on the way is LinkInChain, a missing
// one NotFound.
Result<SecureReadOutcome> read_below(const platform::fs::PlacesRoot& root, std::span<const std::string> components,
                                     std::uint64_t limit);

// The same write below a root that may hold places of the agent's own,
// called as the agent: the folders to be made and the file are judged by
// the root's own way below it before anything is made or written, as the
// root's owner.
Result<void> atomic_write_below(const platform::fs::PlacesRoot& root, std::span<const std::string> components,
                                std::string_view bytes);

// Byte-for-byte containment of final path `candidate` under final path
// `root`: equal, or `root` followed by '/' at its end (a root that ends in
// '/', the file system's own, holds every path that begins with it). Letter
// case matters, as it does on the file systems the agent writes to.
bool is_under_root(std::string_view candidate, std::string_view root);

}  // namespace vesk::secure_fs
