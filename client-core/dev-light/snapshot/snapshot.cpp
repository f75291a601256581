#include "client-core/dev-light/snapshot/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/digest/digest.h"
#include "base/text/utf8.h"
#include "client-core/dev-light/rules/secret_paths.h"
#include "client-core/dev-light/snapshot/glob.h"
#include "client-core/dev-light/snapshot/manifest_hash.h"
#include "platform/fd/unique_fd.h"

namespace vesk::dev_light::snapshot {
namespace {

std::string system_text(int err) { return std::strerror(err); }

enum class Kind { File, Folder, Skipped };

struct Entry {
  std::string name;  // as listed, bytes
  unsigned char type;
};

// Where a folder is: its device and inode, and the mount it belongs to
// (0 where the kernel does not say).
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

// A folder on the walk's way down: its sorted listing, the next entry to
// take, where its relative path ends in the walk's one path text, and who
// it is, so the way back up can tell it is still the same folder.
struct Frame {
  std::vector<Entry> entries;
  std::size_t next = 0;
  std::size_t path_size = 0;
  Identity identity;
};

struct Walk {
  Walk(const std::function<void(const std::string&)>* after, const base::PathLimits& bounds)
      : after_read(after), limits(bounds) {}

  const std::function<void(const std::string&)>* after_read;
  base::PathLimits limits;
  std::vector<base::SnapshotFile> files;
  std::map<std::string, std::string> blob_sources;
  std::optional<std::string> error;
  std::uint64_t left_out = 0;
  std::optional<std::string> first_left_out;
  // Only asking whether there is a file to measure: the first one ends the
  // walk unread.
  bool probe = false;
  bool found = false;
  std::vector<char> buffer;  // one file's pieces pass through it

  bool stopped() const { return error.has_value() || found; }
  void leave_out(const std::string& path, std::string_view why) {
    if (left_out++ == 0) first_left_out = path + " (" + std::string(why) + ")";
  }
};

constexpr std::size_t kReadPiece = 256 * 1024;

bool excluded(std::string_view path) { return glob_match(path, std::span<const std::string_view>(DEFAULT_EXCLUDES)); }

// What the walk looks at, one test each for a name, a folder it would enter
// and a file it would measure (relative paths); the walk and
// is_measured_path ask the same ones.
//
// A name that is not UTF-8 has no faithful text for the server: a
// replacement character would name another file (and two such names the
// same one), which no later read or write finds. Left out like an unsafe
// path, with everything below it.
bool name_listed(std::string_view name, bool top) {
  if (!text::is_valid_utf8(name)) return false;
  return !top || std::find(TOP_LEVEL_SKIPPED.begin(), TOP_LEVEL_SKIPPED.end(), name) == TOP_LEVEL_SKIPPED.end();
}
// Folders are held to their own list: a folder named like a credential file
// (credentials/, a virtual environment in .env/) is walked.
bool folder_entered(const std::string& path) {
  return !excluded(path + "/") && !excluded(path) && !rules::is_walk_secret_folder(path).has_value();
}
bool file_measured(const std::string& path, const base::PathLimits& limits) {
  return base::check_server_path(path, limits) && !rules::is_walk_secret_path(path, limits.secret_patterns) &&
         !excluded(path);
}
// Whether a file below the folder `path` could lie within the limits.
bool within_limits_below(const std::string& path, const base::PathLimits& limits) {
  const std::size_t depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
  return depth < limits.max_depth && path.size() + 2 <= limits.max_bytes;
}

// Kind from the listing; only a listing that cannot say costs a query.
// Anything but a plain file or folder is skipped: links are never followed,
// and a FIFO or a device could block or never end.
std::optional<Kind> kind_of(int folder, const Entry& entry, int& err) {
  unsigned char type = entry.type;
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
      return std::nullopt;
    }
    type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
  }
  if (type == DT_REG) return Kind::File;
  if (type == DT_DIR) return Kind::Folder;
  return Kind::Skipped;
}

// The whole listing, read at once so that no listing stays open while the
// walk goes deeper. Names sorted by bytes: the listing's own order is
// arbitrary, and blob sources must not change from one walk to the next.
std::optional<std::vector<Entry>> list(int folder, const std::string& dir, Walk& walk) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    walk.error = "readdir " + dir + ": " + system_text(errno);
    return std::nullopt;
  }
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    walk.error = "readdir " + dir + ": " + system_text(errno);
    ::close(copy);
    return std::nullopt;
  }
  std::vector<Entry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) walk.error = "direntry " + dir + ": " + system_text(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  ::closedir(stream);
  if (walk.error) return std::nullopt;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Reads the file in pieces, hashing each as it comes: what a file costs the
// walk is one piece of memory, whatever its size.
void read_file(int folder, const Entry& entry, const std::string& path, Walk& walk) {
  // O_NOFOLLOW: an entry turned into a link since the listing is refused;
  // O_NONBLOCK: one turned into a FIFO cannot hold the walk.
  platform::fd::UniqueFd fd(::openat(folder, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    walk.error = "stat " + path + ": " + system_text(errno);
    return;
  }
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) {
    walk.error = "stat " + path + ": " + system_text(errno);
    return;
  }
  if (!S_ISREG(before.st_mode)) {
    walk.error = "stat " + path + ": not a regular file";
    return;
  }
  walk.buffer.resize(kReadPiece);
  Sha256 hash;
  std::uint64_t size = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), walk.buffer.data(), walk.buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      walk.error = "read " + path + ": " + system_text(errno);
      return;
    }
    if (n == 0) break;
    const std::string_view piece(walk.buffer.data(), static_cast<std::size_t>(n));
    // A private key under any name is held back, judged on its first piece.
    if (size == 0 && rules::looks_like_private_key(piece)) return;
    hash.update(piece);
    size += static_cast<std::uint64_t>(n);
  }
  if (*walk.after_read) (*walk.after_read)(path);
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) {
    walk.error = "stat " + path + ": " + system_text(errno);
    return;
  }
  // A file whose length changed under the read, even back to where it was,
  // also shows as bytes read that differ from its size.
  if (!same_state(before, after) || size != static_cast<std::uint64_t>(after.st_size)) {
    walk.error = "changed-mid-read:" + path;
    return;
  }
  std::string hex = hash.finish_hex();
  walk.blob_sources.try_emplace(hex, path);
  walk.files.push_back({path, std::move(hex), size});
}

// Opens the folder entry `name` of `folder` to walk it, or says why not:
// nothing with no error recorded when it lies on another mount than the
// root (left out).
std::optional<std::pair<platform::fd::UniqueFd, Identity>> open_folder(int folder, const Entry& entry,
                                                                       const std::string& path,
                                                                       const Identity& root, Walk& walk) {
  platform::fd::UniqueFd child(::openat(folder, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child) {
    walk.error = "readdir " + path + ": " + system_text(errno);
    return std::nullopt;
  }
  const auto id = identity_of(child.get());
  if (!id) {
    walk.error = "readdir " + path + ": " + system_text(errno);
    return std::nullopt;
  }
  // Another file system or another mount of the same one (a bind mount):
  // what lies there is not the workspace's, whoever put it there.
  if (id->dev != root.dev || id->mount != root.mount) {
    walk.leave_out(path, "on another mount");
    return std::nullopt;
  }
  return std::make_pair(std::move(child), *id);
}

// Depth first, pre-order, in byte order of the names, with an explicit
// stack: one frame per folder on the way down, but only the descriptor of
// the folder the walk is in. Going back up opens ".." and checks it is the
// folder that was left; a folder moved meanwhile would otherwise lead the
// rest of the walk somewhere else.
void walk_tree(platform::fd::UniqueFd root, Walk& walk) {
  const auto root_id = identity_of(root.get());
  if (!root_id) {
    walk.error = "readdir : " + system_text(errno);
    return;
  }
  std::string dir;  // the relative path of the folder the walk is in
  std::vector<Frame> frames;
  auto listed = list(root.get(), dir, walk);
  if (!listed) return;
  frames.push_back({std::move(*listed), 0, 0, *root_id});
  platform::fd::UniqueFd current = std::move(root);

  while (!frames.empty() && !walk.stopped()) {
    Frame& frame = frames.back();
    if (frame.next == frame.entries.size()) {
      frames.pop_back();
      if (frames.empty()) break;
      platform::fd::UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir.resize(frames.back().path_size);
      const auto id = parent ? identity_of(parent.get()) : std::nullopt;
      if (!id) {
        walk.error = "readdir " + dir + ": " + system_text(errno);
        return;
      }
      if (id->dev != frames.back().identity.dev || id->ino != frames.back().identity.ino) {
        walk.error = "readdir " + dir + ": the folder was moved during the walk";
        return;
      }
      current = std::move(parent);
      continue;
    }
    const Entry& entry = frame.entries[frame.next++];
    if (!name_listed(entry.name, dir.empty())) continue;
    const std::string path = dir.empty() ? entry.name : dir + "/" + entry.name;
    int err = 0;
    const auto kind = kind_of(current.get(), entry, err);
    if (!kind) {
      walk.error = "stat " + path + ": " + system_text(err);
      return;
    }
    if (*kind == Kind::Skipped) continue;
    if (*kind == Kind::Folder) {
      if (!folder_entered(path)) continue;
      if (!within_limits_below(path, walk.limits)) {
        walk.leave_out(path, "beyond the path limits");
        continue;
      }
      auto opened = open_folder(current.get(), entry, path, *root_id, walk);
      if (!opened) {
        if (walk.error) return;
        continue;
      }
      auto entries = list(opened->first.get(), path, walk);
      if (!entries) return;
      dir = path;
      frames.push_back({std::move(*entries), 0, dir.size(), opened->second});
      current = std::move(opened->first);
      continue;
    }
    if (base::beyond_path_limits(path, walk.limits)) {
      walk.leave_out(path, "beyond the path limits");
      continue;
    }
    if (!file_measured(path, walk.limits)) continue;
    if (walk.probe) {
      walk.found = true;
      return;
    }
    read_file(current.get(), entry, path, walk);
  }
}

WorkspaceSnapshot run(const std::filesystem::path& root, const std::function<void(const std::string&)>& after_read,
                      const base::PathLimits& limits) {
  Walk walk(&after_read, limits);
  platform::fd::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    walk.error = "readdir : " + system_text(errno);
  } else {
    walk_tree(std::move(folder), walk);
  }
  WorkspaceSnapshot out;
  out.manifest_hash = manifest_hash(walk.files);
  out.files = std::move(walk.files);
  out.error = std::move(walk.error);
  out.blob_sources = std::move(walk.blob_sources);
  out.left_out = walk.left_out;
  out.first_left_out = std::move(walk.first_left_out);
  return out;
}

}  // namespace

bool is_secret_file(std::string_view path) { return rules::is_walk_secret_path(path).has_value(); }

bool is_measured_path(std::string_view path, const base::PathLimits& limits) {
  if (base::beyond_path_limits(path, limits)) return false;
  // Every name on the way is listed and every folder entered as the walk
  // does it; a name the walk never lists (empty, ".") measures nothing.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (name.empty() || name == "." || !name_listed(name, start == 0)) return false;
    if (slash == std::string_view::npos) return file_measured(std::string(path), limits);
    if (!folder_entered(std::string(path.substr(0, slash)))) return false;
    start = slash + 1;
  }
}

Result<bool> measures_any_file(const std::filesystem::path& root, const base::PathLimits& limits) {
  const std::function<void(const std::string&)> none;
  Walk walk(&none, limits);
  walk.probe = true;
  platform::fd::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  walk_tree(std::move(folder), walk);
  if (walk.found) return true;
  if (walk.error) return Error(SnapshotErrc::Walk, std::move(*walk.error));
  return false;
}

WorkspaceSnapshot snapshot_workspace(const std::filesystem::path& root, const base::PathLimits& limits) {
  return run(root, {}, limits);
}

WorkspaceSnapshot snapshot_workspace_for_test(const std::filesystem::path& root,
                                              const std::function<void(const std::string&)>& after_read,
                                              const base::PathLimits& limits) {
  return run(root, after_read, limits);
}

}  // namespace vesk::dev_light::snapshot
