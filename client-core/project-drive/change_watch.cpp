#include "client-core/project-drive/change_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "client-core/project-drive/reconciler_state.h"
#include "client-core/project-drive/walk.h"
#include "platform/fs/file_systems.h"

namespace vesk::project_drive {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                     IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Events that change which folders a root has: its watches are set up again.
bool reshapes(std::uint32_t mask) {
  if (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW | IN_UNMOUNT)) return true;
  return (mask & IN_ISDIR) && (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO));
}

// The sub-folders of `folder`, links not followed; false when it cannot be listed.
bool sub_folders(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) out.push_back(folder / entry->d_name);
  }
  ::closedir(dir);
  return true;
}

}  // namespace

bool is_local_file_system(std::uint32_t statfs_magic) {
  return platform::fs::file_system_type(statfs_magic).kind == platform::fs::FileSystemKind::LocalFiles;
}

Result<std::unique_ptr<ChangeWatch>> ChangeWatch::open() {
  auto inotify = platform::inotify::Inotify::open();
  if (!inotify.ok()) return inotify.error();
  return std::unique_ptr<ChangeWatch>(new ChangeWatch(std::move(inotify).value()));
}

void ChangeWatch::collect() {
  auto events = inotify_.drain();
  std::set<WatchKey> reshaped;
  if (!events.ok()) {
    // Whatever was queued is lost: as after an overflow.
    for (auto& [key, root] : roots_) reshaped.insert(key);
  } else {
    for (const platform::inotify::Event& e : *events) {
      if (e.wd == -1) {  // the queue overflowed
        for (auto& [key, root] : roots_) reshaped.insert(key);
        continue;
      }
      const auto it = owners_.find(e.wd);
      if (it == owners_.end()) continue;  // a watch already given up
      for (const WatchKey& key : it->second) {
        RootWatch& root = roots_.at(key);
        root.clean = false;
        root.cycle_clean = false;
        if (reshapes(e.mask)) reshaped.insert(key);
      }
    }
  }
  for (const WatchKey& key : reshaped) {
    RootWatch& root = roots_.at(key);
    root.clean = false;
    if (root.state == State::Armed) disarm(key, root);
  }
}

void ChangeWatch::retain(std::span<const WatchRoot> roots) {
  for (auto it = roots_.begin(); it != roots_.end();) {
    const bool declared = std::any_of(roots.begin(), roots.end(), [&](const WatchRoot& r) {
      return r.recursive && r.key() == it->first;
    });
    if (declared) {
      ++it;
    } else {
      disarm(it->first, it->second);
      it = roots_.erase(it);
    }
  }
}

bool ChangeWatch::can_skip(const WatchRoot& root, std::chrono::steady_clock::time_point now) const {
  const auto it = roots_.find(root.key());
  return it != roots_.end() && it->second.declaration == root && it->second.state == State::Armed &&
         it->second.clean && now - it->second.quiet_since < FULL_VISIT_INTERVAL;
}

void ChangeWatch::arm(const WatchRoot& root) {
  const WatchKey key = root.key();
  auto it = roots_.find(key);
  if (it != roots_.end() && !(it->second.declaration == root)) {
    // A changed declaration starts over, and may be watchable again.
    disarm(key, it->second);
    roots_.erase(it);
    it = roots_.end();
  }
  if (it == roots_.end()) {
    RootWatch fresh;
    fresh.declaration = root;
    it = roots_.emplace(key, std::move(fresh)).first;
  }
  RootWatch& watch = it->second;
  if (watch.state == State::Armed || (watch.state == State::Unwatchable && !watch.retry)) return;
  const Armed armed = add_tree(key, watch);
  if (armed == Armed::Yes) {
    // What happened before the watches stood was not seen: the cycle under
    // way cannot count.
    watch.state = State::Armed;
    watch.clean = false;
    watch.cycle_clean = false;
    watch.retry = false;
  } else {
    disarm(key, watch);
    watch.state = State::Unwatchable;
    watch.retry = armed == Armed::NotTheRoot;
  }
}

void ChangeWatch::visited(const WatchRoot& root, const VisitReport& report,
                          std::chrono::steady_clock::time_point now) {
  const auto it = roots_.find(root.key());
  if (it == roots_.end() || !(it->second.declaration == root) || it->second.state != State::Armed) return;
  RootWatch& watch = it->second;
  // Events during this visit are collected at the next scan and clear the
  // cycle then.
  if (report.cycle_start) watch.cycle_clean = true;
  if (!report.clean) watch.cycle_clean = false;
  watch.clean = report.cycle_end && watch.cycle_clean;
  if (watch.clean) watch.quiet_since = now;
}

ChangeWatch::Armed ChangeWatch::add_tree(const WatchKey& key, RootWatch& root) {
  // Folders down to the depth the walk lists; a deeper tree cuts every walk,
  // so it is never found quiet anyway.
  std::vector<std::pair<std::filesystem::path, std::size_t>> pending{{root.declaration.path, 0}};
  while (!pending.empty()) {
    auto [folder, depth] = std::move(pending.back());
    pending.pop_back();
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0) return depth == 0 ? Armed::NotTheRoot : Armed::NotBelow;
    if (!is_local_file_system(static_cast<std::uint32_t>(fs.f_type))) return Armed::NotBelow;
    auto wd = inotify_.add_watch(folder, kWatchMask);
    // ENOSPC (the watch limit), a link, a folder gone.
    if (!wd.ok()) return depth == 0 ? Armed::NotTheRoot : Armed::NotBelow;
    std::vector<WatchKey>& owners = owners_[*wd];
    if (std::find(owners.begin(), owners.end(), key) == owners.end()) {
      owners.push_back(key);
      root.wds.push_back(*wd);
    }
    if (depth >= WALK_MAX_DEPTH) continue;
    std::vector<std::filesystem::path> children;
    if (!sub_folders(folder, children)) return Armed::NotBelow;
    for (auto& child : children) pending.emplace_back(std::move(child), depth + 1);
  }
  return Armed::Yes;
}

void ChangeWatch::disarm(const WatchKey& key, RootWatch& root) {
  for (const int wd : root.wds) {
    const auto it = owners_.find(wd);
    if (it == owners_.end()) continue;
    std::erase(it->second, key);
    if (it->second.empty()) {
      owners_.erase(it);
      inotify_.remove_watch(wd);
    }
  }
  root.wds.clear();
  root.state = State::Unarmed;
  root.clean = false;
  root.cycle_clean = false;
}

bool has_pending_records(const ProjectDriveReconciler& reconciler, const WatchKey& key) {
  auto of_root = [&](const auto& entry) {
    return entry.first.project_id == key.project_id && entry.first.root_id == key.root_id;
  };
  return std::any_of(reconciler.first_seen.begin(), reconciler.first_seen.end(), of_root) ||
         std::any_of(reconciler.backoff.begin(), reconciler.backoff.end(), of_root);
}

}  // namespace vesk::project_drive
