#pragma once
// File-system primitives the agent's own state files rest on: an existence
// query that can say "cannot tell", a whole-file read, and a whole-file write
// that never leaves a half-written target behind.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::platform::fs {

enum class FsErrc {
  InvalidPath,   // the target has no file name, or the temporary path is not its sibling
  CreateFolder,  // the parent folder could not be created
  OpenFolder,    // the parent folder could not be opened
  CreateTemp,    // the temporary sibling could not be created
  Write,         // writing or flushing the temporary sibling failed
  Rename,        // moving the temporary sibling over the target failed
  SyncFolder,    // the folder entry of the renamed file could not be flushed
  NotFound,      // the file to read does not exist
  Read,          // the file to read could not be opened or read, is a link or not a regular file
  TooLarge,      // the file to read is larger than the caller's limit
  PastReaderBound,  // the bytes to write are more than the file's reader takes; nothing written
};
constexpr std::string_view error_domain(FsErrc) { return "platform::fs"; }

// Answer of an existence query. CannotTell covers everything but a clean
// "found" or "not there": permission denied on a parent, a link loop, I/O
// errors. Callers decide what an unknown answer means for them.
enum class Existence { Yes, No, CannotTell };

// Whether `path` exists, following symbolic links (a dangling link is No).
Existence existence(const std::filesystem::path& path);

// Largest file read_file reads unless the caller says otherwise: far above
// any state or configuration file the agent keeps, far below what would
// hurt.
inline constexpr std::uint64_t kDefaultReadLimit = 16 * 1024 * 1024;

// The whole content of `path`, at most `max_bytes` of it. The files read
// this way sit where other programs and users can put things, so the read
// never follows a symbolic link at `path` itself (folders above it are
// followed), never waits (a named pipe or a device answers "not a regular
// file" at once instead of blocking until a writer comes) and stops one byte
// past the limit however large the file is or grows.
// The error is NotFound when there is no such file, TooLarge when it holds
// more than `max_bytes`, and Read otherwise; its message is a short text
// alone ("No such file or directory", "Permission denied", "Is a directory",
// "not a regular file", "symbolic link not followed", "larger than N
// bytes"), for callers to put into their own messages.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes = kDefaultReadLimit);

// read_file, and the owner of the file read (the file opened, not the name
// looked at again): for a reader that trusts a file by who wrote it.
struct OwnedText {
  std::string text;
  uid_t owner = 0;
};
Result<OwnedText> read_owned_file(const std::filesystem::path& path, std::uint64_t max_bytes = kDefaultReadLimit);

// The same for the entry `name` of an open folder, for callers that walked
// to the folder without following links and must not resolve its path again.
Result<std::string> read_file_at(int folder_fd, const std::string& name, std::uint64_t max_bytes = kDefaultReadLimit);
// The entry `name` of an open folder opened for reading as read_file_at
// opens it, checked to be a regular file of at most `max_bytes`, for a
// reader that takes the file piece by piece; read_file_at's errors.
Result<fd::UniqueFd> open_file_at(int folder_fd, const std::string& name, std::uint64_t max_bytes);
// The whole of the open file `fd` (a regular file of at most `max_bytes`,
// a file grown past them while read refused): read_file_at's reading, for a
// caller that opened and judged the file itself.
Result<std::string> read_open_file(const fd::UniqueFd& fd, std::uint64_t max_bytes);

// A name that reaches the open file or folder `fd` itself, whatever
// happens to its other names meanwhile ("/proc/self/fd/<fd>"), for calls
// that only take a path. Valid while `fd` stays open; never shown in a text.
std::filesystem::path descriptor_path(int fd);

// The most the reader of a written file takes back (the bound it passes to
// read_file), given to every writer below: a file its reader would refuse
// is never written, since it would leave a store nothing loads where the
// older file it would have replaced still loads. Each writer requires one,
// so every write says what reads it back; none() says by name that no
// reader of the agent's bounds it (a page handed to a browser, a job handed
// to a printer, a file written for the user's own programs, a value its own
// reader takes whole).
class ReaderBound {
 public:
  constexpr explicit ReaderBound(std::uint64_t bytes) : bytes_(bytes) {}
  static constexpr ReaderBound none() { return ReaderBound(); }

  bool takes(std::uint64_t size) const { return !bytes_ || size <= *bytes_; }
  // The bound; empty for none().
  std::optional<std::uint64_t> bytes() const { return bytes_; }

 private:
  constexpr ReaderBound() = default;
  std::optional<std::uint64_t> bytes_;
};

// Set members by name on a variable (`AtomicWriteOptions o; o.mode = 0600;`);
// GCC 12 warns when a designated initialiser skips a leading member.
struct AtomicWriteOptions {
  // Temporary sibling to write through; empty means the target's name with
  // ".tmp" appended. It must lie in the target's folder so the rename is
  // atomic. Each write creates its own file under this name followed by a
  // unique suffix (".<process id>.<sequence>": "health.json.tmp.4711.3"), so
  // writers that overlap on one target never remove, write or publish each
  // other's unfinished file. A name that would pass the system's 255-byte
  // limit with its suffix is cut short first, so long targets still work.
  std::filesystem::path temp_path;
  // Flush the file before the rename and the folder entry after it, so a
  // power cut leaves either the old or the new content. Files that are
  // rewritten every few seconds and hold nothing that must survive a crash
  // may skip it.
  bool durable = true;
  // Permission bits of a newly created file (the process umask still applies).
  unsigned mode = 0644;
  // Create the missing parent folders first (with `folder_mode`, see
  // create_folders).
  bool create_parents = false;
  unsigned folder_mode = 0750;
};

// Creates `folder` and its missing parents with `mode` (the process umask
// still applies). The agent's state folders are closed to other users
// because private state files live in them. Folders that already exist keep
// their mode. The error is CreateFolder and names the folder that failed:
// "cannot create folder <path>: <system text>".
Result<void> create_folders(const std::filesystem::path& folder, unsigned mode = 0750);

// Writes `bytes` as the whole content of `target`, when `reader` takes them
// (PastReaderBound, nothing made or written, the target as it was,
// otherwise): creates its own temporary
// sibling exclusively without following links (a name already taken, by
// another writer, a crash's leftover or a planted link, is skipped for the
// next one and left alone), writes, optionally flushes, renames over the
// target and flushes the folder. On any failure the target keeps its
// previous content and this write's temporary file is removed. Overlapping
// writes each publish a whole file; the last rename wins. A crash between
// creation and rename leaves that write's temporary file behind; nothing
// reads it, and no later write touches it.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, ReaderBound reader,
                          const AtomicWriteOptions& options = {});

// The steps of write_atomic inside a folder the caller has opened (and
// checked) itself, for callers that keep their own error texts (the
// credential store, the safe write below a root). The temporary file is
// created exclusively without following links as `temp_prefix` (cut short
// where the whole name would pass 255 bytes) followed by write_atomic's
// unique suffix,
// written, optionally flushed, renamed to `name`, and the folder flushed. On
// a failure before the rename the temporary file is removed and the target
// keeps its previous content. Bytes `reader` does not take fail at
// PastReaderBound before anything is made.
enum class ReplaceStep { PastReaderBound, CreateTemp, Write, Flush, Close, Rename, SyncFolder };
struct ReplaceFailure {
  ReplaceStep step;
  int error_number = 0;   // the system's error number of the failed step
  std::string temp_name;  // the temporary file's name in the folder
  // PastReaderBound: the size refused and the bound it passed.
  std::uint64_t size = 0;
  std::uint64_t bound = 0;

  // Why the step failed: the system's text for its error number, or for
  // PastReaderBound the one text of every refused write, "<size> bytes is
  // larger than the <bound> its reader takes — not written".
  std::string why() const;
};
// The PastReaderBound failure when `reader` does not take `bytes`, for the
// writers here to refuse before they make anything.
std::optional<ReplaceFailure> refused_write(std::string_view bytes, ReaderBound reader);

struct ReplaceOptions {
  std::string temp_prefix;  // a name of the folder, never `name` itself
  bool durable = true;      // flush the file before and the folder after the rename
  unsigned mode = 0644;     // permission bits of the new file (umask applies)
  // When a regular file is replaced, the new one gets its permission bits
  // (those of `kept_mode_bits`) instead of `mode`: a private file stays
  // private.
  bool keep_replaced_mode = false;
  unsigned kept_mode_bits = 07777;
  // `temp_prefix` is the temporary file's whole name, one a reader knows to
  // pass by (a walk that leaves it out): whatever stands under it (a crash's
  // leftover, a planted link) is removed as itself first, then the name is
  // created exclusively once. For a writer that is the name's only one.
  bool fixed_temp = false;
};
// Nothing on success. A SyncFolder failure comes after the rename: the new
// content is already in place.
std::optional<ReplaceFailure> replace_in_folder(int folder_fd, const std::string& name, std::string_view bytes,
                                                ReaderBound reader, const ReplaceOptions& options);

// The same for a content too large to hold in memory: `fill` writes it to
// the temporary file's descriptor and returns 0 or the errno of the write
// that failed (Write). A file `reader` does not take once filled is removed
// (PastReaderBound).
using ReplaceFill = std::function<int(int fd)>;
std::optional<ReplaceFailure> replace_in_folder(int folder_fd, const std::string& name, const ReplaceFill& fill,
                                                ReaderBound reader, const ReplaceOptions& options);

// The error write_atomic reports for the failed step of a replace in
// `folder` (empty: the working folder) whose target is `target`, naming
// the temporary file as `folder` joined with its name.
Error replace_error(const ReplaceFailure& failed, const std::filesystem::path& folder,
                    const std::filesystem::path& target);

// Writes one of the agent's private, durable JSON state files (the policy
// cache, the admission floor) that `reader` takes: write_atomic through a json.tmp sibling,
// flushed, owner-only (0600), missing parent folders created as 0750. A
// failed flush of the folder after the rename is not an error: the new
// content is already in place and that flush is best effort.
Result<void> write_private_state_file(const std::filesystem::path& target, std::string_view bytes,
                                      ReaderBound reader);

// The temporary sibling used by the agent's JSON state files: the target with
// its extension replaced by "json.tmp" ("health.json" -> "health.json.tmp",
// "status" -> "status.json.tmp", "h.txt" -> "h.json.tmp"); write_atomic adds
// its unique suffix to it.
std::filesystem::path json_tmp_sibling(const std::filesystem::path& target);

// Removes what write_atomic and replace_in_folder leave behind when the
// process dies between creating and renaming a temporary file: under
// `folder` and its sub-folders (at most 16 deep), the regular files named
// "<prefix>.tmp.<pid>.<n>" last modified at least `min_age` before `now`.
// No link is followed or removed, and nothing else is touched; folders that
// cannot be read are skipped. Returns how many files were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder, std::chrono::system_clock::time_point now,
                                    std::chrono::system_clock::duration min_age);

}  // namespace vesk::platform::fs
