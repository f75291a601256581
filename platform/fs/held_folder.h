#pragma once
// A folder of the agent's own files, reached once and held open. Every file
// kept in it is then looked up by its name in the held descriptor, never by
// a path: whoever could rename a folder on that path, or put a link in its
// place, between the look that judged the folder and a later use, would
// otherwise choose where the agent reads and writes its own files. Copies
// share the one descriptor. `below` names a folder inside the held one,
// opened through the held descriptor at each use, never through a link, and
// made (private) when a writer needs it.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/fs.h"

namespace vesk::platform::fs {

class HeldFolder {
 public:
  // Holds nothing: held() is false.
  HeldFolder() = default;
  // Holds `folder` (a descriptor of a folder, O_PATH or readable), which was
  // found at `path`.
  HeldFolder(fd::UniqueFd folder, std::filesystem::path path);

  // Opens the folder `path` by its name and holds it, making it and its
  // missing parents first (0700) when `make`: for tests and tools that hand
  // in a folder of their own making. The agent holds the folders of its own
  // files by the trusted walk at start.
  static Result<HeldFolder> open_by_name(const std::filesystem::path& path, bool make = false);

  bool held() const { return folder_ != nullptr; }

  // The folder `name` (one name, no "/") inside this one, which must be a
  // held folder itself, not one below another.
  HeldFolder below(std::string name) const;

  // A readable descriptor of the folder (O_RDONLY | O_DIRECTORY). A folder
  // `below` is opened in the held one without following a link and, when it
  // is missing and `make` is set, made there first (0700). Errors name the
  // folder: OpenFolder "cannot open folder <path>: <system text>" (NotFound
  // when the folder below is missing; "symbolic link not followed" for a
  // link at its name), CreateFolder "cannot create folder <path>: <system
  // text>"; the errno is the detail (int).
  Result<fd::UniqueFd> open(bool make = false) const;

  // Where the folder was when it was held, and a name in it: for texts
  // only, never opened.
  std::filesystem::path path() const;
  std::filesystem::path path_of(std::string_view name) const;

  // The whole file `name` of the folder, read as read_file_at reads it (no
  // link followed, never waiting on a named pipe, at most `max_bytes`).
  // NotFound also when the folder below is missing.
  Result<std::string> read(const std::string& name, std::uint64_t max_bytes = kDefaultReadLimit) const;

  // Writes `bytes` as the whole file `name` of the folder, as
  // replace_in_folder does (a temporary file of its own named from
  // `options.temp_prefix`, renamed over the name), the folder below made
  // first when `make`. Errors, in write_atomic's texts with the paths as
  // path_of shows them: CreateFolder/OpenFolder, CreateTemp, Write, Rename,
  // SyncFolder (after the rename: the new content is in place).
  // PastReaderBound, nothing made or written, when `reader` does not take
  // `bytes`.
  Result<void> replace(const std::string& name, std::string_view bytes, ReaderBound reader,
                       const ReplaceOptions& options, bool make = false) const;

  // The file `name` of the folder opened for reading piece by piece, as
  // open_file_at opens it; NotFound also when the folder below is missing.
  Result<fd::UniqueFd> open_file(const std::string& name, std::uint64_t max_bytes) const;

  // replace, for a content `fill` writes as it goes (replace_in_folder's
  // filling form).
  Result<void> replace(const std::string& name, const ReplaceFill& fill, ReaderBound reader,
                       const ReplaceOptions& options, bool make = false) const;

  // Removes the file `name` of the folder (never a folder, never through a
  // link); a missing file or folder is no error. The error is the system's
  // text with the errno as detail.
  Result<void> remove(const std::string& name) const;

  // The entry `name` of the folder opened with `flags` (the caller's access
  // and O_APPEND, O_CREAT with `mode`, O_EXCL, O_NONBLOCK...), never
  // through a link: O_NOFOLLOW and O_CLOEXEC are always added, and a folder
  // below is not made. For a store the agent appends to in place. The error
  // is the system's text with the errno as detail (int); NotFound where the
  // entry or the folder below is missing.
  Result<fd::UniqueFd> open_entry(const std::string& name, int flags, unsigned mode = 0600) const;

  // What the entry `name` of the folder is, as lstat shows it (a link as
  // itself); the system's text with the errno as detail, NotFound where it
  // or the folder below is missing.
  Result<struct stat> look(const std::string& name) const;

  // Flushes the folder's own entries (after a file was made in it); the
  // system's text with the errno as detail.
  Result<void> sync() const;

  // Renames the entry `from` of the folder to `to` in the same folder,
  // replacing what `to` names (as rename does); the system's text with the
  // errno as detail.
  Result<void> rename(const std::string& from, const std::string& to) const;

 private:
  std::shared_ptr<const fd::UniqueFd> folder_;
  std::filesystem::path path_;
  // Empty: the held folder itself.
  std::string below_;
};

// A file the agent keeps in a held folder: the folder and the file's name in
// it, reached through the folder at each use.
struct HeldFile {
  HeldFolder folder;
  std::string name;
  // For texts only, never opened.
  std::filesystem::path path() const { return folder.path_of(name); }
};

}  // namespace vesk::platform::fs
