#include "client-core/dev-light/snapshot/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

struct Walk {
  const std::function<void(const std::string&)>* after_read;
  std::vector<base::SnapshotFile> files;
  std::map<std::string, std::string> blob_sources;
  std::optional<std::string> error;
  // Only asking whether there is a file to measure: the first one ends the
  // walk unread.
  bool probe = false;
  bool found = false;

  bool stopped() const { return error.has_value() || found; }
};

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
bool folder_entered(const std::string& path) {
  return !excluded(path + "/") && !excluded(path) && !is_secret_file(path);
}
bool file_measured(const std::string& path) {
  return base::check_server_path(path) && !is_secret_file(path) && !excluded(path);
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

// Names sorted by bytes: the listing's own order is arbitrary, and blob
// sources must not change from one walk to the next.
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
  std::string content;
  content.reserve(static_cast<std::size_t>(before.st_size));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      walk.error = "read " + path + ": " + system_text(errno);
      return;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (*walk.after_read) (*walk.after_read)(path);
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) {
    walk.error = "stat " + path + ": " + system_text(errno);
    return;
  }
  // A file whose length changed under the read, even back to where it was,
  // also shows as bytes read that differ from its size.
  if (!same_state(before, after) || content.size() != static_cast<std::uint64_t>(after.st_size)) {
    walk.error = "changed-mid-read:" + path;
    return;
  }
  std::string hash = sha256_hex(content);
  walk.blob_sources.try_emplace(hash, path);
  walk.files.push_back({path, std::move(hash), content.size()});
}

void walk_tree(int folder, const std::string& prefix, Walk& walk) {
  if (walk.stopped()) return;
  auto entries = list(folder, prefix, walk);
  if (!entries) return;
  for (const Entry& entry : *entries) {
    if (walk.stopped()) return;
    if (!name_listed(entry.name, prefix.empty())) continue;
    const std::string& name = entry.name;
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    int err = 0;
    const auto kind = kind_of(folder, entry, err);
    if (!kind) {
      walk.error = "stat " + path + ": " + system_text(err);
      return;
    }
    if (*kind == Kind::Skipped) continue;
    if (*kind == Kind::Folder) {
      if (!folder_entered(path)) continue;
      platform::fd::UniqueFd child(
          ::openat(folder, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        walk.error = "readdir " + path + ": " + system_text(errno);
        return;
      }
      walk_tree(child.get(), path, walk);
      continue;
    }
    if (!file_measured(path)) continue;
    if (walk.probe) {
      walk.found = true;
      return;
    }
    read_file(folder, entry, path, walk);
  }
}

WorkspaceSnapshot run(const std::filesystem::path& root, const std::function<void(const std::string&)>& after_read) {
  Walk walk{&after_read, {}, {}, std::nullopt};
  platform::fd::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    walk.error = "readdir : " + system_text(errno);
  } else {
    walk_tree(folder.get(), "", walk);
  }
  WorkspaceSnapshot out;
  out.manifest_hash = manifest_hash(walk.files);
  out.files = std::move(walk.files);
  out.error = std::move(walk.error);
  out.blob_sources = std::move(walk.blob_sources);
  return out;
}

}  // namespace

bool is_secret_file(std::string_view path) { return rules::is_walk_secret_path(path).has_value(); }

bool is_measured_path(std::string_view path) {
  // Every name on the way is listed and every folder entered as the walk
  // does it; a name the walk never lists (empty, ".") measures nothing.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (name.empty() || name == "." || !name_listed(name, start == 0)) return false;
    if (slash == std::string_view::npos) return file_measured(std::string(path));
    if (!folder_entered(std::string(path.substr(0, slash)))) return false;
    start = slash + 1;
  }
}

Result<bool> measures_any_file(const std::filesystem::path& root) {
  const std::function<void(const std::string&)> none;
  Walk walk{&none, {}, {}, std::nullopt};
  walk.probe = true;
  platform::fd::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  walk_tree(folder.get(), "", walk);
  if (walk.found) return true;
  if (walk.error) return Error(SnapshotErrc::Walk, std::move(*walk.error));
  return false;
}

WorkspaceSnapshot snapshot_workspace(const std::filesystem::path& root) { return run(root, {}); }

WorkspaceSnapshot snapshot_workspace_for_test(const std::filesystem::path& root,
                                              const std::function<void(const std::string&)>& after_read) {
  return run(root, after_read);
}

}  // namespace vesk::dev_light::snapshot
