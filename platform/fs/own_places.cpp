#include "platform/fs/own_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace vesk::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using fd::UniqueFd;

bool holds(const std::vector<FolderIdentity>& chain, const FolderIdentity& id) {
  return std::find(chain.begin(), chain.end(), id) != chain.end();
}

// The folder `fd` opened again by its file handle through the mount of the
// open folder `mount_fd`; an invalid descriptor (errno set) where the system
// does not allow it.
UniqueFd reopen_by_handle(int fd, int mount_fd) {
  union {
    struct file_handle handle;
    char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
  } buffer{};
  buffer.handle.handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(fd, "", &buffer.handle, &mount_id, AT_EMPTY_PATH) != 0) return UniqueFd();
  // The mount is named by a descriptor that is more than a path.
  const UniqueFd mount(::openat(mount_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!mount) return UniqueFd();
  return UniqueFd(::open_by_handle_at(mount.get(), &buffer.handle, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The chain of `fd` climbed through the mount of `mount_fd` (same file
// system: by its file handle), so that ".." follows the file system's own
// folders rather than stopping at the mount `fd` was reached through: a
// bind mount of a folder deep inside another then shows the folders above
// its source. Empty where the system does not allow it.
std::vector<FolderIdentity> chain_through_mount(int fd, int mount_fd) {
  const UniqueFd reopened = reopen_by_handle(fd, mount_fd);
  if (!reopened) return {};
  return identity_chain(reopened.get());
}

std::string shown_path(const stdfs::path& path) { return path.string(); }

Error overlap(const stdfs::path& folder, const std::string& place) {
  return Error(OwnPlacesErrc::ProtectedOverlap, "protected-overlap: " + shown_path(folder) + " vs " + place);
}

Error cannot_examine(const stdfs::path& folder, int err) {
  return overlap(folder, "(" + std::string(std::strerror(err)) + ")");
}

// The names of `path` from "/", the empty name of a trailing separator left
// out.
std::vector<std::string> names_of(const stdfs::path& path) {
  std::vector<std::string> out;
  for (const stdfs::path& name : path.relative_path()) {
    if (!name.empty()) out.push_back(name.string());
  }
  return out;
}

// Whether one of the name lists begins with the other.
bool one_begins_the_other(std::span<const std::string> a, std::span<const std::string> b) {
  const std::size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

std::mutex& installed_mutex() {
  static std::mutex mutex;
  return mutex;
}

SharedOwnPlaces& installed() {
  static SharedOwnPlaces places;
  return places;
}

}  // namespace

std::vector<FolderIdentity> identity_chain(int fd) {
  constexpr std::size_t kDeepest = 4096;
  std::vector<FolderIdentity> chain;
  UniqueFd current(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  while (current && chain.size() < kDeepest) {
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) return {};
    const FolderIdentity here{st.st_dev, st.st_ino};
    if (!chain.empty() && chain.back() == here) return chain;  // ".." of the root is the root
    chain.push_back(here);
    current.reset(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!current) return {};
  return chain;
}

std::optional<Nesting> nesting_of(int fd, const std::vector<FolderIdentity>& chain, int other_fd,
                                  const std::vector<FolderIdentity>& other) {
  if (chain.empty() || other.empty()) return std::nullopt;
  if (chain.front() == other.front()) return Nesting::Same;
  const bool one_device = chain.front().device == other.front().device;
  if (holds(chain, other.front()) || (one_device && holds(chain_through_mount(fd, other_fd), other.front()))) {
    return Nesting::Inside;
  }
  if (holds(other, chain.front()) || (one_device && holds(chain_through_mount(other_fd, fd), chain.front()))) {
    return Nesting::Holds;
  }
  return std::nullopt;
}

bool can_follow_mount_sources(int folder_fd) { return static_cast<bool>(reopen_by_handle(folder_fd, folder_fd)); }

void OwnPlaces::add(const stdfs::path& path, bool file) {
  Place place;
  place.shown = shown_path(path);
  place.holds_inside = !file;
  std::error_code ec;
  stdfs::path at = path.is_absolute() ? path : stdfs::current_path(ec) / path;
  if (file) {
    place.file = at.filename().string();
    at = at.parent_path();
  }
  // One name at a time, as the system resolves a path: a link is followed
  // where it stands, and a ".." after it climbs from where it led.
  std::vector<std::string> names = names_of(at);
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; current && i < names.size(); ++i) {
    UniqueFd next(::openat(current.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (next) {
      current = std::move(next);
      continue;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
      current.reset();
      break;
    }
    place.below.assign(names.begin() + static_cast<std::ptrdiff_t>(i), names.end());
    break;
  }
  // A place that cannot be held stays in the list with nothing held: every
  // check then refuses rather than passing over it.
  if (current) place.folder = std::make_shared<const UniqueFd>(std::move(current));
  places_.push_back(std::move(place));
}

void OwnPlaces::add_folder(const stdfs::path& folder) { add(folder, false); }

void OwnPlaces::add_file(const stdfs::path& file) { add(file, true); }

void OwnPlaces::add_held_folder(int fd, std::string shown) {
  Place place;
  place.shown = std::move(shown);
  if (UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); copy) {
    place.folder = std::make_shared<const UniqueFd>(std::move(copy));
  }
  places_.push_back(std::move(place));
}

OwnPlaces::Standing OwnPlaces::standing(const Place& place) {
  Standing out;
  out.folder = UniqueFd(::fcntl(place.folder->get(), F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; out.folder && i < place.below.size(); ++i) {
    UniqueFd next(::openat(out.folder.get(), place.below[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) {
      out.missing.assign(place.below.begin() + static_cast<std::ptrdiff_t>(i), place.below.end());
      break;
    }
    out.folder = std::move(next);
  }
  return out;
}

Result<void> OwnPlaces::check(int fd, const stdfs::path& folder) const { return judge(fd, folder, false); }

Result<void> OwnPlaces::check_within(int fd, const stdfs::path& folder) const { return judge(fd, folder, true); }

Result<void> OwnPlaces::check_entry_within(int fd, std::string_view name, const stdfs::path& path) const {
  // Another name for a file place (a hard link) is the file.
  struct stat st {};
  if (::fstatat(fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    for (const Place& place : places_) {
      if (place.holds_inside || !place.folder) continue;
      const Standing now = standing(place);
      struct stat kept {};
      if (now.missing.empty() && now.folder &&
          ::fstatat(now.folder.get(), place.file.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0 &&
          kept.st_dev == st.st_dev && kept.st_ino == st.st_ino) {
        return overlap(path, place.shown);
      }
    }
  }
  return judge(fd, path, true, name);
}

Result<void> OwnPlaces::each_nesting(int fd, const stdfs::path& folder, const Refuses& refuses) const {
  const std::vector<FolderIdentity> chain = identity_chain(fd);
  if (chain.empty()) return cannot_examine(folder, errno);
  for (const Place& place : places_) {
    if (!place.folder) return overlap(folder, place.shown + " (cannot be examined)");
    const Standing now = standing(place);
    const std::vector<FolderIdentity> at = now.folder ? identity_chain(now.folder.get()) : std::vector<FolderIdentity>{};
    if (at.empty()) return overlap(folder, place.shown + " (" + std::strerror(errno) + ")");
    const std::optional<Nesting> nesting = nesting_of(fd, chain, now.folder.get(), at);
    if (nesting && refuses(place, now, at.size(), *nesting)) return overlap(folder, place.shown);
  }
  return ok();
}

Result<void> OwnPlaces::judge(int fd, const stdfs::path& folder, bool may_hold,
                              std::optional<std::string_view> entry) const {
  return each_nesting(fd, folder, [&](const Place& place, const Standing& now, std::size_t depth, Nesting nesting) {
    if (!may_hold) {
      // The chosen folder is the place (or the folder a missing one will be
      // made in) or holds it, or lies in a folder place; "/" as a place
      // holds only itself.
      if (nesting == Nesting::Same || nesting == Nesting::Holds) return true;
      return now.missing.empty() && place.holds_inside && depth > 1;
    }
    // The entry would stand at a missing place's name.
    if (!now.missing.empty()) {
      return entry && nesting == Nesting::Same && now.missing.size() == 1 && now.missing.front() == *entry;
    }
    const bool in_folder_place = place.holds_inside && (nesting == Nesting::Same || (nesting == Nesting::Inside && depth > 1));
    const bool is_file_place = !place.holds_inside && nesting == Nesting::Same && entry && *entry == place.file;
    return in_folder_place || is_file_place;
  });
}

Result<void> OwnPlaces::check_made_below(int fd, std::span<const std::string> names, const stdfs::path& folder) const {
  // The names that stand already (a root named in the folder above it, one
  // made meanwhile) are judged as the folder they reach, not followed.
  UniqueFd standing_at;
  while (!names.empty()) {
    UniqueFd next(::openat(standing_at ? standing_at.get() : fd, names.front().c_str(),
                           O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) break;
    standing_at = std::move(next);
    names = names.subspan(1);
  }
  if (standing_at && names.empty()) return check(standing_at.get(), folder);
  if (standing_at) fd = standing_at.get();
  return each_nesting(fd, folder, [&](const Place& place, const Standing& now, std::size_t depth, Nesting nesting) {
    // Made in a folder place, or in a folder inside one.
    if (now.missing.empty()) return nesting != Nesting::Holds && place.holds_inside && depth > 1;
    // Made in the folder a missing place will be made in: the names lead to
    // the place, above it, or (a folder place) into it.
    return nesting == Nesting::Same && one_begins_the_other(names, now.missing) &&
           (names.size() <= now.missing.size() || place.holds_inside);
  });
}

void install_own_places(SharedOwnPlaces places) {
  const std::lock_guard lock(installed_mutex());
  installed() = std::move(places);
}

SharedOwnPlaces installed_own_places() {
  const std::lock_guard lock(installed_mutex());
  return installed();
}

}  // namespace vesk::platform::fs
