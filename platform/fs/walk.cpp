#include "platform/fs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/fd/unique_fd.h"
#include "platform/fs/own_places.h"

namespace vesk::platform::fs {
namespace {

// Where a folder is: its device and inode, and the mount it belongs to (0
// where the kernel does not say).
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t mount = 0;
};

std::optional<Identity> identity_of(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &stx) != 0) return std::nullopt;
  Identity id;
  id.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  id.ino = stx.stx_ino;
  if ((stx.stx_mask & STATX_MNT_ID) != 0) id.mount = stx.stx_mnt_id;
  return id;
}

struct Listed {
  std::string name;
  unsigned char type;
};

// A folder on the walk's way down: its listing, the next entry to take,
// where its relative path ends in the walk's one path text, its own name
// and depth, and who it is, so the way back up can tell it is still the
// same folder.
struct Frame {
  std::vector<Listed> entries;
  std::size_t next = 0;
  std::size_t path_size = 0;
  std::size_t depth = 0;  // of the folder itself: 0 for the root
  std::string name;
  Identity identity;
};

Error failure(WalkErrc code, std::string path, int err) {
  std::string text = code == WalkErrc::Moved ? "the folder was moved during the walk" : std::strerror(err);
  return Error(code, std::move(text)).with_detail(WalkFailure{std::move(path), err});
}

// The whole listing of the open folder `fd`, read at once so that no
// listing stays open while the walk goes deeper, sorted by bytes: the
// listing's own order is arbitrary. The folder's own descriptor keeps its
// offset: the listing reads a fresh open of it.
Result<std::vector<Listed>> list(int fd, const std::string& path) {
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return failure(WalkErrc::List, path, errno);
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int err = errno;
    ::close(copy);
    return failure(WalkErrc::List, path, err);
  }
  std::vector<Listed> entries;
  int err = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  ::closedir(stream);
  if (err != 0) return failure(WalkErrc::Entry, path, err);
  std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return entries;
}

// The kind from the listing; only a listing that cannot say costs a query.
Result<EntryKind> kind_of(int folder, const Listed& entry, const std::string& path) {
  unsigned char type = entry.type;
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return failure(WalkErrc::Stat, path, errno);
    type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
  }
  if (type == DT_REG) return EntryKind::File;
  if (type == DT_DIR) return EntryKind::Folder;
  if (type == DT_LNK) return EntryKind::Link;
  return EntryKind::Other;
}

// The agent's own places as they stand when a walk begins (none where no
// list is installed), and the files with a second name inside its folder
// places, listed once a walk first meets a file with more than one name.
class OwnMarks {
 public:
  OwnMarks() : own_(installed_own_places()) {
    if (own_) marks_ = own_->standing_marks();
  }
  bool folder(const Identity& id) const { return holds(marks_.folders, id.dev, id.ino); }
  // The file `name` of the open folder `folder` on the device `dev` (the
  // walk's: it crosses no mount), asked only where a place is kept there at
  // all. A file with more names than one may be a second name for a file
  // inside a folder place; where those cannot be listed, it is taken for
  // one.
  bool file(int folder, const std::string& name, dev_t dev) {
    const auto here = [dev](const FolderIdentity& f) { return f.device == dev; };
    const bool file_places = std::any_of(marks_.files.begin(), marks_.files.end(), here);
    const bool folder_places = std::any_of(marks_.folders.begin(), marks_.folders.end(), here);
    if (!file_places && !folder_places) return false;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    if (holds(marks_.files, st.st_dev, st.st_ino)) return true;
    if (!folder_places || st.st_nlink <= 1) return false;
    if (!linked_listed_) {
      linked_listed_ = true;
      if (std::optional<std::vector<OwnPlaces::LinkedFile>> inside = own_->linked_files_inside(dev)) {
        linked_.emplace();
        for (const OwnPlaces::LinkedFile& file : *inside) linked_->push_back(file.identity);
      }
    }
    return !linked_ || holds(*linked_, st.st_dev, st.st_ino);
  }

 private:
  static bool holds(const std::vector<FolderIdentity>& ids, dev_t dev, ino_t ino) {
    return std::find(ids.begin(), ids.end(), FolderIdentity{dev, ino}) != ids.end();
  }
  SharedOwnPlaces own_;
  OwnPlaces::Marks marks_;
  // The walk's device is one (it crosses no mount): listed once.
  bool linked_listed_ = false;
  std::optional<std::vector<FolderIdentity>> linked_;
};

}  // namespace

namespace {

Error entry_error(int err) { return Error(WalkErrc::Stat, std::strerror(err)).with_detail(err); }

// The entry `name` of the open folder `folder`, as lstat shows it.
Result<struct stat> look_at(int folder, std::string_view name) {
  if (folder < 0) return entry_error(EBADF);
  const std::string entry_name(name);
  struct stat st {};
  if (::fstatat(folder, entry_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return entry_error(errno);
  return st;
}

}  // namespace

Result<struct stat> WalkEntry::look() const { return look_at(folder_fd, name); }

Result<struct stat> WalkEntry::look_inside(std::string_view inner) const { return look_at(inside_fd, inner); }

Result<fd::UniqueFd> WalkEntry::open_file() const {
  const std::string entry_name(name);
  fd::UniqueFd opened(::openat(folder_fd, entry_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened) {
    const int err = errno;
    return Error(WalkErrc::Open, std::strerror(err)).with_detail(err);
  }
  return opened;
}

Result<void> walk_tree(int root_fd, WalkVisitor& visitor, const WalkLimits& limits) {
  fd::UniqueFd current(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return failure(WalkErrc::Open, "", errno);
  const std::optional<Identity> root = identity_of(current.get());
  if (!root) return failure(WalkErrc::Open, "", errno);
  std::string path;  // the relative path of the folder the walk is in
  std::vector<Frame> frames;
  {
    VESK_ASSIGN_OR_RETURN(std::vector<Listed> listed, list(current.get(), path));
    frames.push_back({std::move(listed), 0, 0, 0, "", *root});
  }
  std::string entry_path;
  OwnMarks own;

  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next == frame.entries.size()) {
      const Frame done = std::move(frame);
      frames.pop_back();
      if (frames.empty()) break;
      const Frame& parent_frame = frames.back();
      fd::UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const std::string left_path = path;
      path.resize(parent_frame.path_size);
      const std::optional<Identity> id = parent ? identity_of(parent.get()) : std::nullopt;
      if (!id) return failure(WalkErrc::Open, path, errno);
      if (id->dev != parent_frame.identity.dev || id->ino != parent_frame.identity.ino)
        return failure(WalkErrc::Moved, path, 0);
      current = std::move(parent);
      const WalkEntry entry{current.get(), done.name, left_path, done.depth, EntryKind::Folder, true};
      if (visitor.left(entry) == WalkStep::Stop) return ok();
      continue;
    }
    const Listed& listed = frame.entries[frame.next++];
    entry_path = path;
    if (!entry_path.empty()) entry_path += '/';
    entry_path += listed.name;
    Result<EntryKind> asked = kind_of(current.get(), listed, entry_path);
    if (!asked.ok() && !limits.leave_out_failures) return std::move(asked).error();
    const EntryKind kind = asked.ok() ? *asked : EntryKind::Other;
    const std::size_t depth = frame.depth + 1;
    const WalkEntry entry{current.get(), listed.name, entry_path, depth, kind,
                          depth <= limits.max_depth && entry_path.size() <= limits.max_path_bytes};
    if (kind == EntryKind::File && own.file(current.get(), listed.name, root->dev)) {
      if (visitor.left_out(entry, LeftOut::OwnPlace) == WalkStep::Stop) return ok();
      continue;
    }
    const WalkStep step = visitor.visit(entry);
    if (step == WalkStep::Stop) return ok();
    if (step == WalkStep::Skip || kind != EntryKind::Folder) continue;

    // A folder to enter: only when an entry below it could lie within the
    // limits ("/" and one byte more).
    if (depth >= limits.max_depth || entry_path.size() + 2 > limits.max_path_bytes) {
      if (visitor.left_out(entry, LeftOut::BeyondLimits) == WalkStep::Stop) return ok();
      continue;
    }
    fd::UniqueFd child(::openat(current.get(), listed.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child && ((errno == EACCES && limits.leave_out_unreadable) || limits.leave_out_failures)) {
      if (visitor.left_out(entry, LeftOut::Unreadable) == WalkStep::Stop) return ok();
      continue;
    }
    if (!child) return failure(WalkErrc::Open, entry_path, errno);
    const std::optional<Identity> id = identity_of(child.get());
    if (!id && limits.leave_out_failures) {
      if (visitor.left_out(entry, LeftOut::Unreadable) == WalkStep::Stop) return ok();
      continue;
    }
    if (!id) return failure(WalkErrc::Open, entry_path, errno);
    // Another file system or another mount of the same one (a bind mount):
    // what lies there is not the tree's own, whoever put it there.
    if (id->dev != root->dev || id->mount != root->mount) {
      if (visitor.left_out(entry, LeftOut::OtherMount) == WalkStep::Stop) return ok();
      continue;
    }
    if (own.folder(*id)) {
      if (visitor.left_out(entry, LeftOut::OwnPlace) == WalkStep::Stop) return ok();
      continue;
    }
    Result<std::vector<Listed>> listed_child = list(child.get(), entry_path);
    if (!listed_child.ok() && limits.leave_out_failures) {
      if (visitor.left_out(entry, LeftOut::Unreadable) == WalkStep::Stop) return ok();
      continue;
    }
    if (!listed_child.ok()) return std::move(listed_child).error();
    std::vector<Listed> listing = std::move(listed_child).value();
    WalkEntry entered = entry;
    entered.inside_fd = child.get();
    const WalkStep inside = visitor.entered(entered, child.get());
    if (inside == WalkStep::Stop) return ok();
    if (inside == WalkStep::Skip) continue;
    std::string name = listed.name;  // `listed` lives in the frame the push may move
    path = entry_path;
    frames.push_back({std::move(listing), 0, path.size(), depth, std::move(name), *id});
    current = std::move(child);
  }
  return ok();
}

WalkFailure walk_failure(const Error& error) {
  if (const WalkFailure* f = error.detail<WalkFailure>()) return *f;
  return WalkFailure{"", EIO};
}

}  // namespace vesk::platform::fs
