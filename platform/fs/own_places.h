#pragma once
// The agent's own places, in one list built once at start: its state
// folder, the health file's folder, its settings' files, its logs, its
// policy cache, its program's folder, its modules, its credential store and
// the coding tool's login and the files it keeps beside it, the folders
// its runs' control groups are made in. A folder that a peer or a setting chooses (a
// file command's root, an inspection folder, a workspace, a watch root, a
// folder granted to the coding tool) must be none of them, hold none of
// them and lie in none of the folders: a delivery there would write the
// administrator's allow-list, an upload from there would hand out the
// agent's keys.
//
// Each place is reached by the trusted walk's own resolution (a ".." after
// a link climbs from where the link leads; a link to a folder not made yet
// holds the place where it leads) and held open; it is compared by identity
// (device and inode of the folder and of every folder above it, reached by
// ".." from the folder itself, and through the file system's own folders
// where a bind mount stands on the way: by file handle where the system
// allows it, else by where the mount table says the mount's folder lies):
// another name for a place (a link, a bind mount of the place or of a
// folder in it) is the same place. A file is held by the folder it lies in;
// a file place, and every file inside a folder place, is also known by its
// own identity, so a second name for it (a hard link) in a folder that is
// no place is the place all the same. A place missing at start
// is held by the deepest folder above it that exists, with the names below
// it: once someone makes it, it is that place.
//
// The start installs its list (install_own_places); every held root
// (held_root.h) is judged against it.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::platform::fs {

enum class OwnPlacesErrc {
  ProtectedOverlap = 0,  // "protected-overlap: <folder> vs <place>"
};
constexpr std::string_view error_domain(OwnPlacesErrc) { return "platform::fs::own_places"; }

// A folder's identity: another name for it (a link, a bind mount) has the same.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// The identities of the open folder `fd` and of every folder above it up to
// the file system's root, reached by ".." from the folder itself (never by
// its name); empty, with errno set, when the folder cannot be examined.
std::vector<FolderIdentity> identity_chain(int fd);

// How the open folder `fd` lies against the open folder `other_fd`: the
// same folder, inside it, or holding it; nothing when neither. A folder
// reached through a bind mount is also followed up through the file
// system's own folders (by its file handle where the system allows it, else
// by its path in its file system from the mount table, which needs no
// right), so that another name for a folder inside the other counts as
// inside. The
// root "/" holds everything. `chain` and `other` are their identity chains.
enum class Nesting { Same, Inside, Holds };
std::optional<Nesting> nesting_of(int fd, const std::vector<FolderIdentity>& chain, int other_fd,
                                  const std::vector<FolderIdentity>& other);

// Whether bind mounts can be followed to their source here: that opens a
// folder again by its file handle (open_by_handle_at), which needs
// CAP_DAC_READ_SEARCH and a system-call filter that lets the call through.
// Tried on the open folder `folder_fd`; false, errno set, when it cannot.
bool can_follow_mount_sources(int folder_fd);

class OwnPlaces {
 public:
  // Holds the folder `folder` (relative: to the working folder), reached as
  // the system resolves its name. A folder missing now is held by the
  // deepest folder above it that exists and the names below it. `folder`
  // as given names it in a refusal. "/" is a place only as itself.
  void add_folder(const std::filesystem::path& folder);
  // Holds the folder of the file `file` (as add_folder, the file named in
  // a refusal): a chosen folder that is or holds it is refused.
  void add_file(const std::filesystem::path& file);
  // Holds the open folder `fd` (borrowed: a copy is held), named `shown`.
  void add_held_folder(int fd, std::string shown);
  // Holds, as file places, the files beside the folder `folder` named
  // after it: its last name, a "." and anything after it (what a tool keeps
  // beside its folder: its state file, the copies it keeps of that file).
  // Named "<folder>.*" in a refusal.
  void add_files_beside(const std::filesystem::path& folder);

  // Refuses the open folder `fd`, named `folder` in the text, where it is a
  // place, holds one or lies in a folder place: "protected-overlap:
  // <folder> vs <place>". A folder that cannot be examined is refused too,
  // the system's text in brackets in place of a place. A place still
  // missing counts by the folder that holds it: a chosen folder that is or
  // holds that one is refused.
  Result<void> check(int fd, const std::filesystem::path& folder) const;

  // The same for a folder that may hold places (an inspection folder the
  // administrator allowed, "/" itself): refused only where it is a folder
  // place or lies in one.
  Result<void> check_within(int fd, const std::filesystem::path& folder) const;

  // For the entry `name` of the open folder `fd` (a file written there, a
  // path a program is handed; `path` names it in the text): refused where
  // the folder is refused by check_within, the entry is a file place, or a
  // file that is one by its identity (as check_file_within judges it), or
  // it stands at the name of a place still missing.
  Result<void> check_entry_within(int fd, std::string_view name, const std::filesystem::path& path) const;

  // For the open file `file_fd` (not a folder), found as `name` in the open
  // folder `folder_fd` (`path` names the folder in the text): refused where
  // the folder is refused by check_within, or the file, by its identity
  // (another name for it, a hard link, included), is a file place or a file
  // inside a folder place (named by that place in the text). A file with
  // more names than one is looked for in the folder places of its device:
  // where they cannot all be listed (kMostListed), it is refused as one.
  Result<void> check_file_within(int folder_fd, int file_fd, std::string_view name,
                                 const std::filesystem::path& path) const;

  // For the folders `names` still to be made one below the other in the
  // open folder `fd` (named `folder` in the text, the whole path to be
  // made): refused where `fd` is a folder place or lies in one, or where the
  // names lead to a place still missing or into one. Names that stand
  // already (as folders, not followed) are judged as the folder they reach,
  // by check.
  Result<void> check_made_below(int fd, std::span<const std::string> names, const std::filesystem::path& folder) const;

  // Where the places stand now, by identity: each folder place that
  // exists, and the file of each file place that exists. What a walk below
  // a chosen folder neither enters nor reads (walk.h).
  struct Marks {
    std::vector<FolderIdentity> folders;
    std::vector<FolderIdentity> files;
  };
  Marks standing_marks() const;

  // The files with more than one name inside the folder places that lie on
  // `device` (what stands below each on its own device), by identity, each
  // with the place it lies in as named in a refusal: a file with a second
  // name outside every place is one of these, or none of the agent's.
  // Nothing where the places cannot be listed whole: more than kMostListed
  // entries, folders deeper than kDeepestListed, or a folder that cannot be
  // opened or listed (a caller then takes every such file for a place).
  struct LinkedFile {
    FolderIdentity identity;
    std::string place;
  };
  std::optional<std::vector<LinkedFile>> linked_files_inside(dev_t device) const;
  static constexpr std::size_t kMostListed = 200000;
  static constexpr std::size_t kDeepestListed = 64;

 private:
  struct Place {
    std::shared_ptr<const fd::UniqueFd> folder;
    // The names below `folder` that did not exist at start, nearest first.
    std::vector<std::string> below;
    std::string shown;
    // False: a file's folder, which only counts when a chosen folder is it
    // or holds it.
    bool holds_inside = true;
    // A file place's name in its folder; with `name_start`, how the names
    // of its files begin.
    std::string file;
    bool name_start = false;
  };
  // The place as it stands now: its folder, and the names still missing.
  struct Standing {
    fd::UniqueFd folder;
    std::vector<std::string> missing;
  };
  static Standing standing(const Place& place);
  // Whether the entry `name` of a file place's folder is one of its files.
  static bool names_file(const Place& place, std::string_view name);
  // The identities of the regular files of the file place `place` that
  // stand now (`now` its folder as it stands).
  static std::vector<FolderIdentity> files_of(const Place& place, const Standing& now);
  // The file place whose file is the one `st` describes, or the folder
  // place it lies in under another name; an error where that cannot be told.
  Result<std::optional<std::string>> file_place_of(const struct stat& st, const std::filesystem::path& path) const;
  Result<void> judge(int fd, const std::filesystem::path& folder, bool may_hold,
                     std::optional<std::string_view> entry = std::nullopt) const;
  // Each place the open folder `fd` is, holds or lies in, handed to
  // `refuses` with the place as it stands, the depth of its folder (1: "/")
  // and how `fd` lies against it; the first it refuses is the refusal
  // (`folder` names `fd`), as is a folder or place that cannot be examined.
  using Refuses = std::function<bool(const Place&, const Standing&, std::size_t depth, Nesting)>;
  Result<void> each_nesting(int fd, const std::filesystem::path& folder, const Refuses& refuses) const;
  void add(const std::filesystem::path& path, bool file);
  std::vector<Place> places_;
};

using SharedOwnPlaces = std::shared_ptr<const OwnPlaces>;

// The list every held root is judged against: installed by the start once
// it is built (replacing any earlier one), none before (tools, tests that
// install none).
void install_own_places(SharedOwnPlaces places);
SharedOwnPlaces installed_own_places();

}  // namespace vesk::platform::fs
