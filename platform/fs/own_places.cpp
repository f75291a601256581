#include "platform/fs/own_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <system_error>

#include "platform/fs/beneath.h"
#include "platform/fs/trusted_walk.h"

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

// The mount the open `fd` lies on, by the kernel's id for it.
std::optional<std::uint64_t> mount_id_of(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0) return std::nullopt;
  if ((stx.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
  return stx.stx_mnt_id;
}

// A field of the mount table, its blanks, tabs, newlines and backslashes
// written back from the table's octal escapes.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Where the mount `id` stands (its mount point) and which folder of its
// file system it shows there (its root), from the system's own mount table
// of this process.
std::optional<std::pair<std::string, std::string>> mount_of(std::uint64_t id) {
  const UniqueFd table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!table) return std::nullopt;
  std::string text;
  std::array<char, 16384> buffer{};
  // The table of one process: bounded by its mounts, read whole.
  constexpr std::size_t kLargestTable = 16u << 20;
  for (ssize_t n = 0; (n = ::read(table.get(), buffer.data(), buffer.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > kLargestTable) return std::nullopt;
  }
  const std::string wanted = std::to_string(id);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // "<id> <parent> <major:minor> <root> <mount point> ..."
    std::array<std::string_view, 5> fields{};
    std::size_t at = 0;
    for (std::string_view& field : fields) {
      const std::size_t space = std::min(line.find(' ', at), line.size());
      field = line.substr(std::min(at, line.size()), space - std::min(at, line.size()));
      at = space + 1;
    }
    if (fields[0] == wanted) return std::make_pair(unescaped(fields[4]), unescaped(fields[3]));
  }
  return std::nullopt;
}

// The open folder `fd`'s path in its own file system, whichever mount it
// was reached through (a bind mount shows a folder deep inside its file
// system at its mount point): read from the mount table, so that it needs
// no right to open a folder by its handle. Nothing where it cannot be told.
std::optional<std::string> path_in_file_system(int fd) {
  const std::optional<std::uint64_t> id = mount_id_of(fd);
  if (!id) return std::nullopt;
  const std::optional<std::pair<std::string, std::string>> mount = mount_of(*id);
  if (!mount) return std::nullopt;
  std::array<char, 4096> buffer{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  const std::string path(buffer.data(), static_cast<std::size_t>(n));
  const auto& [point, root] = *mount;
  if (path.front() != '/') return std::nullopt;  // gone, or beyond this process's root
  std::string below;
  if (point == "/") {
    below = path;
  } else if (path == point) {
    below = "/";
  } else if (path.starts_with(point + "/")) {
    below = path.substr(point.size());
  } else {
    return std::nullopt;
  }
  if (root == "/") return below;
  return below == "/" ? root : root + below;
}

// Whether the folder at `inner` (a path in a file system) lies below the
// one at `outer` in the same file system.
bool lies_below(const std::string& inner, const std::string& outer) {
  if (outer == "/") return inner != "/";
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

std::string shown_path(const stdfs::path& path) { return path.string(); }

Error overlap(const stdfs::path& folder, const std::string& place) {
  return Error(OwnPlacesErrc::ProtectedOverlap, "protected-overlap: " + shown_path(folder) + " vs " + place);
}

Error cannot_examine(const stdfs::path& folder, int err) {
  return overlap(folder, "(" + std::string(std::strerror(err)) + ")");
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
  // Where handles cannot be followed (no right to, or a filter refusing
  // the call): the two folders' places in their one file system, from the
  // mount table. Reached through one mount, the chains tell it all.
  if (one_device && mount_id_of(fd) != mount_id_of(other_fd)) {
    const std::optional<std::string> mine = path_in_file_system(fd);
    const std::optional<std::string> theirs = mine ? path_in_file_system(other_fd) : std::nullopt;
    if (mine && theirs && lies_below(*mine, *theirs)) return Nesting::Inside;
    if (mine && theirs && lies_below(*theirs, *mine)) return Nesting::Holds;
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
  // By the walk every root is held by: a link is followed where it stands,
  // a ".." after it climbs from where it led, and a link to a folder still
  // missing holds the place where it leads, so the place is refused
  // whichever name a root gives it, before anything is made there.
  TrustedWalkOptions resolve;
  resolve.allow_missing = true;
  resolve.judge = false;
  UniqueFd current;
  if (Result<TrustedFolder> walked = walk_trusted_folder(at, resolve); walked) {
    current = std::move(walked->folder);
    place.below = std::move(walked->missing);
  }
  // A place that cannot be held stays in the list with nothing held: every
  // check then refuses rather than passing over it.
  if (current) place.folder = std::make_shared<const UniqueFd>(std::move(current));
  places_.push_back(std::move(place));
}

namespace {

// Lists below the open folder `folder` (readable) what stands on `device`,
// depth first, one descriptor a level: each regular file with more than one
// name is handed to `found`. False where the listing cannot be whole (a
// folder that cannot be opened or listed, too many entries or levels);
// `listed` counts the entries across calls.
bool list_linked_files(int folder, dev_t device, std::size_t depth, std::size_t& listed,
                       const std::function<void(const FolderIdentity&)>& found) {
  if (depth > OwnPlaces::kDeepestListed) return false;
  std::vector<std::string> names;
  if (list_names(folder, names) != 0) return false;
  listed += names.size();
  if (listed > OwnPlaces::kMostListed) return false;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return false;
    }
    if (st.st_dev != device) continue;  // another file system mounted there: no name of it is here
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) found({st.st_dev, st.st_ino});
    if (!S_ISDIR(st.st_mode)) continue;
    const UniqueFd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (!list_linked_files(inner.get(), device, depth + 1, listed, found)) return false;
  }
  return true;
}

}  // namespace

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

void OwnPlaces::add_files_beside(const stdfs::path& folder) {
  const stdfs::path named = folder.has_filename() ? folder : folder.parent_path();
  add(named.parent_path() / (named.filename().string() + ".*"), true);
  places_.back().file = named.filename().string() + ".";
  places_.back().name_start = true;
}

bool OwnPlaces::names_file(const Place& place, std::string_view name) {
  if (!place.name_start) return name == place.file;
  return name.size() > place.file.size() && name.starts_with(place.file);
}

std::vector<FolderIdentity> OwnPlaces::files_of(const Place& place, const Standing& now) {
  std::vector<FolderIdentity> out;
  if (!now.folder || !now.missing.empty()) return out;
  const auto add_file = [&](const std::string& name) {
    struct stat st {};
    if (::fstatat(now.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      out.push_back({st.st_dev, st.st_ino});
    }
  };
  if (!place.name_start) {
    add_file(place.file);
    return out;
  }
  const UniqueFd listed(::openat(now.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  if (listed) list_names(listed.get(), names);
  for (const std::string& name : names) {
    if (names_file(place, name)) add_file(name);
  }
  return out;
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

OwnPlaces::Marks OwnPlaces::standing_marks() const {
  Marks out;
  for (const Place& place : places_) {
    if (!place.folder) continue;
    const Standing now = standing(place);
    if (!now.folder || !now.missing.empty()) continue;
    struct stat st {};
    if (place.holds_inside) {
      if (::fstat(now.folder.get(), &st) == 0) out.folders.push_back({st.st_dev, st.st_ino});
    } else {
      const std::vector<FolderIdentity> files = files_of(place, now);
      out.files.insert(out.files.end(), files.begin(), files.end());
    }
  }
  return out;
}

std::optional<std::vector<OwnPlaces::LinkedFile>> OwnPlaces::linked_files_inside(dev_t device) const {
  std::vector<LinkedFile> out;
  std::size_t listed = 0;
  for (const Place& place : places_) {
    if (!place.holds_inside) continue;
    if (!place.folder) return std::nullopt;
    const Standing now = standing(place);
    if (!now.folder) return std::nullopt;
    if (!now.missing.empty()) continue;
    struct stat st {}, above {};
    if (::fstat(now.folder.get(), &st) != 0) return std::nullopt;
    if (st.st_dev != device) continue;
    // "/" as a place is only itself.
    if (::fstatat(now.folder.get(), "..", &above, 0) != 0) return std::nullopt;
    if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) continue;
    const UniqueFd folder(::openat(now.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    const auto found = [&](const FolderIdentity& id) { out.push_back({id, place.shown}); };
    if (!list_linked_files(folder.get(), device, 1, listed, found)) return std::nullopt;
  }
  return out;
}

Result<void> OwnPlaces::check(int fd, const stdfs::path& folder) const { return judge(fd, folder, false); }

Result<void> OwnPlaces::check_within(int fd, const stdfs::path& folder) const { return judge(fd, folder, true); }

Result<std::optional<std::string>> OwnPlaces::file_place_of(const struct stat& st, const stdfs::path& path) const {
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  const FolderIdentity id{st.st_dev, st.st_ino};
  for (const Place& place : places_) {
    if (place.holds_inside || !place.folder) continue;
    if (holds(files_of(place, standing(place)), id)) return std::optional<std::string>(place.shown);
  }
  // A file with one name has it where it was met; only a second name can
  // lie in a folder place.
  if (st.st_nlink <= 1) return std::optional<std::string>();
  const std::optional<std::vector<LinkedFile>> inside = linked_files_inside(st.st_dev);
  if (!inside) return overlap(path, "(the agent's own folders cannot all be listed to tell a second name)");
  for (const LinkedFile& linked : *inside) {
    if (linked.identity == id) return std::optional<std::string>(linked.place);
  }
  return std::optional<std::string>();
}

Result<void> OwnPlaces::check_entry_within(int fd, std::string_view name, const stdfs::path& path) const {
  // Another name for a file place, or for a file in a folder place (a hard
  // link), is the file.
  struct stat st {};
  if (::fstatat(fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    VESK_ASSIGN_OR_RETURN(std::optional<std::string> place, file_place_of(st, path));
    if (place) return overlap(path, *place);
  }
  return judge(fd, path, true, name);
}

Result<void> OwnPlaces::check_file_within(int folder_fd, int file_fd, std::string_view name,
                                          const stdfs::path& path) const {
  struct stat st {};
  if (::fstat(file_fd, &st) != 0) return cannot_examine(path, errno);
  VESK_ASSIGN_OR_RETURN(std::optional<std::string> place, file_place_of(st, path));
  if (place) return overlap(path, *place);
  return judge(folder_fd, path, true, name);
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
    const bool is_file_place = !place.holds_inside && nesting == Nesting::Same && entry && names_file(place, *entry);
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
