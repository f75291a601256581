#pragma once
// A folder reached once and held open: a folder of the agent's own files,
// or a folder reached below a held root the agent works in. Every entry of
// it is then looked up by its name in the held descriptor, never by a path:
// whoever could rename a folder on that path, or put a link in its place,
// between the look that judged the folder and a later use, would otherwise
// choose where the agent reads, writes, makes and removes. Copies share the
// one descriptor. `below` names a folder inside the held one, opened
// through the held descriptor at each use, never through a link, and made
// (private) when a writer needs it.
//
// Programs outside the platform layer act on the entries of a folder they
// hold only through these methods: none of them names a place by a path or
// by the working folder. Every method that takes an entry's name (and the
// name `below`) takes one name of the folder: one that is empty, ".", "..",
// or holds "/" or a NUL is refused, HeldFolderErrc::NotOneName with
// kNotOneNameText and EINVAL as detail (int), before anything is opened,
// made or removed; a path of several names is walked by the caller, one
// folder at a time.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/fs.h"

namespace vesk::platform::fs {

enum class HeldFolderErrc {
  // A name handed to a method that acts on one entry of the folder is not
  // one name there: empty, ".", "..", or holding "/" or a NUL (which would
  // reach another folder, or another name, than the one held).
  NotOneName,
};
constexpr std::string_view error_domain(HeldFolderErrc) { return "platform::fs::held_folder"; }

// NotOneName's text.
inline constexpr std::string_view kNotOneNameText =
    "not one name of the folder (empty, \".\", \"..\", or holding \"/\" or a NUL)";

// What a file or folder is, read without following a link at its end.
struct EntryStatus {
  mode_t mode = 0;
  std::uint64_t volume = 0;   // st_dev
  std::uint64_t file_id = 0;  // st_ino
  std::uint64_t size = 0;
  // Whether the kernel tells mount points apart (Linux 5.8 and later).
  bool mount_known = false;
  // A mount point, by the kernel's mount-root attribute; for an entry of a
  // folder whose kernel does not tell, by a device that differs from the
  // folder's.
  bool mount_root = false;
};

// What the open descriptor `fd` (any kind, O_PATH included) itself is; the
// system's text with the errno as detail (int).
Result<EntryStatus> status_of(int fd);

// The file held as `fd` (O_PATH included, judged by the caller) opened
// again with `flags` through its own entry in /proc (O_CLOEXEC added): it
// reaches exactly the file held, whatever has happened to its names since.
// For a file only, never a folder. The system's text with the errno as
// detail (int).
Result<fd::UniqueFd> reopen_held(int fd, int flags);

// The path the kernel holds for the open descriptor `fd` (its entry in
// /proc/self/fd read as a link): to compare or show, never to open. The
// system's text with the errno as detail (int).
Result<std::filesystem::path> kernel_path_of(int fd);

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

  // The held descriptor, for the platform's calls that take a folder
  // (open_beneath, replace_in_folder, ...); -1 when nothing is held. Not
  // for a folder `below`, whose own descriptor open() gives.
  int descriptor() const;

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

  // The folder this one lies in, opened by its ".." (O_RDONLY |
  // O_DIRECTORY), which no one-name method takes: for a walk of the
  // caller's own going back up, which judges it by its identity against
  // the folder it came down from. The error as open_entry's.
  Result<fd::UniqueFd> open_parent() const;

  // What the entry `name` of the folder is, as lstat shows it (a link as
  // itself), or with `follow_link` what a link at the name leads to (a
  // presence probe: a link whose target is gone is missing); the system's
  // text with the errno as detail, NotFound where it or the folder below
  // is missing.
  Result<struct stat> look(const std::string& name, bool follow_link = false) const;

  // The text of the link `name` of the folder (never followed): at most
  // PATH_MAX bytes; an empty one is ENOENT, a longer one ENAMETOOLONG. The
  // system's text with the errno as detail (int).
  Result<std::string> link_text(const std::string& name) const;

  // Makes the link `name` in the folder, holding the text `target` (never
  // followed, nothing needs to stand there): a name already taken fails
  // (EEXIST). The system's text with the errno as detail (int), Write.
  Result<void> make_link(const std::string& name, const std::string& target) const;

  // Moves the entry `from` of the folder to `to` in the held folder `into`,
  // never replacing what stands there (a plain rename would replace an
  // empty folder of the same name): EEXIST then. The system's text with
  // the errno as detail (int), Rename.
  Result<void> move_into(const std::string& from, const HeldFolder& into, const std::string& to) const;

  // Renames the entry `from` of the folder to `to` in the same folder, as
  // rename(2) does: an entry at `to` is replaced (a store's one older copy,
  // which a rotation supersedes); a link at either name is moved or
  // replaced as itself, never followed. The errors as move_into's.
  Result<void> move_over(const std::string& from, const std::string& to) const;

  // Whether this process, by its effective identity, may make and remove
  // entries in the folder (write and search); the system's text with the
  // errno as detail (int) where it may not.
  Result<void> may_write() const;

  // Flushes the folder's own entries (after a file was made in it); the
  // system's text with the errno as detail.
  Result<void> sync() const;

  // What the entry `name` of the folder is (a link as itself, a mount point
  // told apart); nullopt where it is missing (ENOENT, and ENOTDIR: a file
  // where a folder was looked for). Otherwise the system's text with the
  // errno as detail (int).
  Result<std::optional<EntryStatus>> status(const std::string& name) const;

  // Makes the folder `name` in the folder with `mode` (before the mask), as
  // mkdir does: a name already taken, by a link too, fails (EEXIST). The
  // system's text with the errno as detail (int), CreateFolder.
  Result<void> make_folder(const std::string& name, unsigned mode) const;

  // Makes a new private folder (0700) named `prefix` and six random
  // letters or digits in the folder, as mkdtemp does, another name tried
  // where one is taken; its name. A prefix holding "/" or a NUL is
  // NotOneName. The system's text with the errno as detail (int),
  // CreateFolder.
  Result<std::string> make_fresh_folder(std::string_view prefix) const;

  // Removes the entry `name` of the folder: a file or a link as itself
  // (`folder` false), or an empty folder (`folder` true). Missing is an
  // error here (NotFound), unlike remove(); otherwise Write. The system's
  // text with the errno as detail (int).
  Result<void> remove_entry(const std::string& name, bool folder = false) const;

  // Renames the entry `from` of the folder to `to` in the same folder,
  // replacing what `to` names (as rename does); the system's text with the
  // errno as detail.
  Result<void> rename(const std::string& from, const std::string& to) const;

 private:
  // The folder whose entries are acted on: the held descriptor itself, or
  // the folder below opened through it (kept open in `opened`).
  struct Entries {
    int fd = -1;
    fd::UniqueFd opened;
  };
  Result<Entries> entries() const;

  std::shared_ptr<const fd::UniqueFd> folder_;
  std::filesystem::path path_;
  // None: the held folder itself.
  std::optional<std::string> below_;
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
