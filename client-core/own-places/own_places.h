#pragma once
// The agent's own places, in one list: its state folder, the health file's
// folder, its settings' files (CONFIG_FILE, LOG_FILE,
// INSPECTION_AUDIT_FILE, the policy cache and its floor), its program's
// folder, its modules, its home and the coding tool's login. A folder that
// a peer or a setting chooses (a dev-light workspace root, a file command's
// root, an inspection write's folder, a folder granted to the coding tool)
// must be none of them, hold none of them and lie in none of the folders:
// a delivery there would write the administrator's allow-list, delete the
// run journal or replace the program.
//
// Each place is held open from the start, once the start judged it, and
// compared by identity (device and inode of the folder and of every folder
// above it, reached by ".." from the folder itself): another name for a
// place (a link, a bind mount of the place itself) is the same place. A
// file is held by the folder it lies in: a chosen folder that is that
// folder, or holds it, holds the file.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::own_places {

enum class OwnPlacesErrc {
  ProtectedOverlap = 0,  // "protected-overlap: <folder> vs <place>"
};
constexpr std::string_view error_domain(OwnPlacesErrc) { return "own_places"; }

class OwnPlaces {
 public:
  // Holds the folder `folder` (absolute; made so against the working
  // folder). A folder missing now is held by the deepest folder above it
  // that exists: a chosen folder that is or holds that one is refused.
  // `folder` as given names it in a refusal. "/" is a place only as itself.
  void add_folder(const std::filesystem::path& folder);
  // Holds the folder of the file `file` (as add_folder, the file named in
  // a refusal): a chosen folder that is or holds it is refused.
  void add_file(const std::filesystem::path& file);
  // Holds the open folder `fd` (borrowed: a copy is held), named `shown`.
  void add_held_folder(int fd, std::string shown);

  // Refuses the open folder `fd`, named `folder` in the text, where it is a
  // place, holds one or lies in a folder place: "protected-overlap:
  // <folder> vs <place>". A folder that cannot be examined is refused too,
  // the system's text in brackets in place of a place.
  Result<void> check(int fd, const std::filesystem::path& folder) const;

  // The same for a folder named `folder`, looked up now (absolute, links
  // followed: a decision only, nothing is done through it). Where it is
  // missing, the deepest folder above it that exists must be no folder
  // place and lie in none (a folder made there would lie in it). Refused as
  // above where a folder on the way cannot be examined (a missing one
  // aside).
  Result<void> check_path(const std::filesystem::path& folder) const;

  // For a folder `folder` still to be made below the open folder `fd` (the
  // deepest one that exists): refused where `fd` is a folder place or lies
  // in one, as a folder made there would lie in it.
  Result<void> check_made_below(int fd, const std::filesystem::path& folder) const;

  // The places as named, in the order they were added.
  std::vector<std::string> names() const;

 private:
  struct Place {
    std::shared_ptr<const platform::fd::UniqueFd> folder;
    std::string shown;
    // False: a place whose folder only counts when a chosen folder is it or
    // holds it (a file's folder, the folder held for a missing place).
    bool holds_inside = true;
  };
  void add(const std::filesystem::path& path, bool file);
  // `fd` against every place: it lies in a folder place, or (`may_hold`) it
  // is a place or holds one.
  Result<void> judge(int fd, const std::filesystem::path& folder, bool may_hold) const;
  std::vector<Place> places_;
};

using SharedOwnPlaces = std::shared_ptr<const OwnPlaces>;

}  // namespace vesk::own_places
