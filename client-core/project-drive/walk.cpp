#include "client-core/project-drive/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "client-core/project-drive/capture.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/beneath.h"
#include "platform/identity/identity.h"

namespace vesk::project_drive {
namespace {

using platform::fd::UniqueFd;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The state of one walk.
struct RecursiveWalker {
  const std::filesystem::path& root;
  const WalkSkips& skips;
  std::vector<WalkCandidate> candidates;
  std::vector<std::string> names;         // from the root to the folder being listed
  std::vector<std::string> last_visited;  // the last entry counted
  std::vector<std::string_view> scratch;  // names of the entry being looked at
  std::uint64_t visited = 0;
  bool stopped = false;
  bool too_deep = false;
  bool linked_files = false;
  bool listing_gaps = false;
  std::unordered_set<std::string> recorded_met;
};

bool is_image_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A name whose only '.' is its first character has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext) || ext.size() > 4) return false;
  const std::string lower = text::ascii_lower(ext);
  static constexpr std::array<std::string_view, 6> kImages = {"jpg", "jpeg", "png", "gif", "webp", "avif"};
  return std::find(kImages.begin(), kImages.end(), lower) != kImages.end();
}

bool held_in(const SkipMap& map, const std::string& relative_path, const FileStamp& stamp) {
  const auto it = map.find(relative_path);
  return it != map.end() && it->second == stamp;
}

struct Entry {
  std::string name;
  unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say
};

// Every entry of `dir` but "." and "..", in ascending byte order of the
// names. An entry that cannot be read ends the listing where it is, and
// sets `failed`.
std::vector<Entry> list_sorted(DIR* dir, bool& failed) {
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) failed = true;
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.push_back(Entry{std::string(name), e->d_type});
  }
  // std::string orders by unsigned bytes, a prefix first.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

void walk_dir(RecursiveWalker& w, UniqueFd dir_fd, std::size_t depth, std::span<const std::string> cursor);

// Walks the folder `name` of the folder `parent` at `depth`, through a
// descriptor that does not follow a link put in its place since it was
// looked at.
void descend(RecursiveWalker& w, int parent, const std::string& name, std::size_t depth,
             std::span<const std::string> cursor) {
  if (w.stopped) return;
  if (depth > WALK_MAX_DEPTH) {
    w.too_deep = true;
    return;
  }
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    w.listing_gaps = true;
    return;
  }
  w.names.push_back(name);
  walk_dir(w, std::move(fd), depth, cursor);
  w.names.pop_back();
}

void consider_file(RecursiveWalker& w, const std::string& name, const struct stat& st) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > CAPTURE_MAX_BYTES) return;
  w.scratch.assign(w.names.begin(), w.names.end());
  w.scratch.push_back(name);
  // The names come from the listing, so this is what check_capture_path
  // gives for the root joined with them.
  Result<std::string> relative = relative_path_of(w.scratch);
  if (!relative.ok()) return;
  const FileStamp stamp{size, mtime_ms(st.st_mtim)};
  if (w.skips.shipped != nullptr && held_in(*w.skips.shipped, *relative, stamp)) return;
  if (!w.skips.recorded.empty() && w.skips.recorded.contains(*relative)) w.recorded_met.insert(*relative);
  if (held_in(w.skips.held_back, *relative, stamp)) return;
  std::filesystem::path full = w.root;
  for (const std::string& n : w.names) full /= n;
  full /= name;
  w.candidates.push_back(WalkCandidate{std::move(relative).value(), std::move(full), stamp.size_bytes, stamp.mtime_ms});
}

void walk_dir(RecursiveWalker& w, UniqueFd dir_fd, std::size_t depth, std::span<const std::string> cursor) {
  const int fd = dir_fd.get();
  DirHandle dir(::fdopendir(fd));
  if (!dir) {
    w.listing_gaps = true;
    return;
  }
  dir_fd.release();  // the DIR owns it now
  const std::vector<Entry> entries = list_sorted(dir.get(), w.listing_gaps);

  for (const Entry& entry : entries) {
    const std::string& name = entry.name;
    if (w.stopped) break;
    struct stat st {};
    if (!cursor.empty()) {
      const auto order = name <=> cursor.front();
      if (order < 0) continue;  // visited by an earlier walk
      if (order == 0) {
        // On the way to where the last walk stopped: not counted again.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
          descend(w, fd, name, depth + 1, cursor.subspan(1));
        }
        continue;
      }
    }
    if (w.visited >= WALK_MAX_ENTRIES) {
      w.stopped = true;
      break;
    }
    ++w.visited;
    // Reuses the strings' storage: this runs for every entry of the tree.
    w.last_visited.resize(w.names.size() + 1);
    for (std::size_t i = 0; i < w.names.size(); ++i) w.last_visited[i].assign(w.names[i]);
    w.last_visited.back().assign(name);

    // An entry that the listing already shows to be no folder needs no
    // metadata unless its name is an image's: nothing else can be a candidate.
    const bool known_non_folder = entry.type != DT_UNKNOWN && entry.type != DT_DIR;
    if (known_non_folder && !is_image_name(name)) continue;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      descend(w, fd, name, depth + 1, {});
    } else if (S_ISREG(st.st_mode) && is_image_name(name)) {
      if (st.st_nlink > 1) w.linked_files = true;
      consider_file(w, name, st);
    }
    // Links, FIFOs, sockets and devices are counted and left alone.
  }
}

}  // namespace

WalkOutcome walk_root(const std::filesystem::path& watch_root, const ResumeCursor& cursor, const WalkSkips& skips) {
  RecursiveWalker w{watch_root, skips, {}, {}, {}, {}, 0, false, false, false, false, {}};
  WalkOutcome out;
  // The root as the trusted way reaches it (a folder on the way that
  // someone re-pointed lists nothing). A root that is itself root's link is
  // listed through it; the capture refuses its files later, because the
  // root descriptor is then no plain folder.
  // Listed as the root's owner: a folder below it that user may not read
  // is a gap, never listed with root's rights.
  Result<platform::fs::HeldRoot> held = hold_watch_root(watch_root);
  Result<void> listed = held ? platform::identity::run_as(held->owner, [&] {
                                 Result<UniqueFd> root =
                                     platform::fs::open_beneath(held->folder.get(), {}, O_RDONLY | O_DIRECTORY);
                                 if (root) {
                                   walk_dir(w, std::move(*root), 0, cursor);
                                 } else {
                                   w.listing_gaps = true;
                                 }
                               })
                             : Result<void>(std::move(held).error());
  if (!listed) w.listing_gaps = true;

  std::sort(w.candidates.begin(), w.candidates.end(),
            [](const WalkCandidate& a, const WalkCandidate& b) { return a.relative_path < b.relative_path; });
  std::uint64_t bytes = 0;
  std::size_t taken = 0;
  for (; taken < w.candidates.size(); ++taken) {
    const std::uint64_t size = w.candidates[taken].size_bytes;
    if (taken >= PASS_MAX_FILES || bytes + size > PASS_MAX_BYTES) break;
    bytes += size;
  }
  const bool cut = taken < w.candidates.size();
  w.candidates.resize(taken);

  out.candidates = std::move(w.candidates);
  out.visited = w.visited;
  out.truncated = w.stopped || w.too_deep || cut;
  out.linked_files = w.linked_files;
  out.listing_gaps = w.listing_gaps || w.too_deep;
  out.recorded_met = std::move(w.recorded_met);
  if (w.stopped) out.resume_cursor = std::move(w.last_visited);
  return out;
}

}  // namespace vesk::project_drive
