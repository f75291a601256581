#include "client-core/own-places/own_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/text/utf8.h"

namespace vesk::own_places {
namespace {

namespace fs = std::filesystem;
using platform::fd::UniqueFd;

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

// The identities of the open folder `fd` and of every folder above it up to
// the file system's root, reached by ".." from the folder itself (never by
// its name); empty, with errno set, when the folder cannot be examined.
std::vector<Identity> identity_chain(int fd) {
  constexpr std::size_t kDeepest = 4096;
  std::vector<Identity> chain;
  UniqueFd current(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  while (current && chain.size() < kDeepest) {
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) return {};
    const Identity here{st.st_dev, st.st_ino};
    if (!chain.empty() && chain.back() == here) return chain;  // ".." of the root is the root
    chain.push_back(here);
    current.reset(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!current) return {};
  return chain;
}

bool holds(const std::vector<Identity>& chain, const Identity& id) {
  return std::find(chain.begin(), chain.end(), id) != chain.end();
}

Error overlap(const fs::path& folder, const std::string& place) {
  return Error(OwnPlacesErrc::ProtectedOverlap,
               "protected-overlap: " + text::to_utf8_lossy(folder.native()) + " vs " + place);
}

Error cannot_examine(const fs::path& folder, int err) { return overlap(folder, "(" + std::string(std::strerror(err)) + ")"); }

fs::path made_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  return ec ? path.lexically_normal() : out.lexically_normal();
}

}  // namespace

void OwnPlaces::add(const fs::path& path, bool file) {
  Place place;
  place.shown = text::to_utf8_lossy(path.native());
  fs::path at = made_absolute(path);
  if (file) at = at.parent_path();
  place.holds_inside = !file;
  // The place as the start found it; a missing one by the deepest folder
  // above it that exists, where it would be made.
  while (true) {
    UniqueFd fd(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
      place.folder = std::make_shared<const UniqueFd>(std::move(fd));
      break;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || !at.has_parent_path() || at.parent_path() == at) break;
    at = at.parent_path();
    place.holds_inside = false;
  }
  // A place that cannot be held stays in the list with nothing held: every
  // check then refuses rather than passing over it.
  places_.push_back(std::move(place));
}

void OwnPlaces::add_folder(const fs::path& folder) { add(folder, false); }

void OwnPlaces::add_file(const fs::path& file) { add(file, true); }

void OwnPlaces::add_held_folder(int fd, std::string shown) {
  Place place;
  place.shown = std::move(shown);
  if (UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); copy) {
    place.folder = std::make_shared<const UniqueFd>(std::move(copy));
  }
  places_.push_back(std::move(place));
}

Result<void> OwnPlaces::check(int fd, const fs::path& folder) const { return judge(fd, folder, true); }

Result<void> OwnPlaces::check_path(const fs::path& folder) const {
  fs::path at = made_absolute(folder);
  while (true) {
    UniqueFd fd(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd && at == made_absolute(folder)) return check(fd.get(), folder);
    if (fd) return check_made_below(fd.get(), folder);
    if (errno != ENOENT || !at.has_parent_path() || at.parent_path() == at) return cannot_examine(folder, errno);
    at = at.parent_path();
  }
}

Result<void> OwnPlaces::check_made_below(int fd, const fs::path& folder) const {
  // The folder would be made below `fd`: it would lie in whatever `fd` is or
  // lies in, and hold nothing yet.
  return judge(fd, folder, false);
}

Result<void> OwnPlaces::judge(int fd, const fs::path& folder, bool may_hold) const {
  const std::vector<Identity> chain = identity_chain(fd);
  if (chain.empty()) return cannot_examine(folder, errno);
  for (const Place& place : places_) {
    if (!place.folder) return overlap(folder, place.shown + " (cannot be examined)");
    const std::vector<Identity> at = identity_chain(place.folder->get());
    if (at.empty()) return overlap(folder, place.shown + " (" + std::strerror(errno) + ")");
    // The chosen folder is the place or holds it.
    if (may_hold && holds(at, chain.front())) return overlap(folder, place.shown);
    // The chosen folder lies in a folder place; "/" as a place holds only
    // itself.
    if (place.holds_inside && at.size() > 1 && holds(chain, at.front())) return overlap(folder, place.shown);
  }
  return ok();
}

std::vector<std::string> OwnPlaces::names() const {
  std::vector<std::string> out;
  for (const Place& place : places_) out.push_back(place.shown);
  return out;
}

}  // namespace vesk::own_places
