#include "client-core/project-drive/change_watch.h"

#include <sys/inotify.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "client-core/project-drive/capture.h"
#include "client-core/project-drive/reconciler_state.h"
#include "client-core/project-drive/walk.h"
#include "platform/fs/file_systems.h"
#include "platform/fs/walk.h"
#include "platform/identity/identity.h"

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

// Whether the folder held as `fd` lies on a file system whose changes all
// come through this kernel; nothing where that cannot be told.
std::optional<bool> on_local_files(int fd) {
  const std::optional<platform::fs::FileSystemType> type = platform::fs::file_system_of(fd);
  if (!type) return std::nullopt;
  return type->kind == platform::fs::FileSystemKind::LocalFiles;
}

// Each folder below a held root down to the depth the drive's walk lists,
// watched as the walk enters it; the first that cannot be watched (or is
// left out: another mount, past the limits) ends the walk.
class WatchBelow : public platform::fs::WalkVisitor {
 public:
  explicit WatchBelow(std::function<bool(int folder)> watch) : watch_(std::move(watch)) {}

  platform::fs::WalkStep visit(const platform::fs::WalkEntry& entry) override {
    if (entry.kind != platform::fs::EntryKind::Folder) return platform::fs::WalkStep::Continue;
    // A deeper tree cuts every walk, so it is never found quiet anyway.
    return entry.depth <= WALK_MAX_DEPTH ? platform::fs::WalkStep::Continue : platform::fs::WalkStep::Skip;
  }
  platform::fs::WalkStep entered(const platform::fs::WalkEntry&, int folder_fd) override {
    if (watch_(folder_fd)) return platform::fs::WalkStep::Continue;
    all_ = false;
    return platform::fs::WalkStep::Stop;
  }
  platform::fs::WalkStep left_out(const platform::fs::WalkEntry&, platform::fs::LeftOut) override {
    all_ = false;
    return platform::fs::WalkStep::Stop;
  }
  bool all() const { return all_; }

 private:
  std::function<bool(int folder)> watch_;
  bool all_ = true;
};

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
  RootWatch* watch = prepare(root);
  if (watch == nullptr) return;
  // The root as the drive's walk holds it, by the one trusted way: a way
  // someone changed is refused, and tried again before the next visit.
  // A root whose own name is a link is not watched, as its files are not
  // captured.
  Result<platform::fs::HeldRoot> held = hold_watch_root(root.path);
  if (!held || !root_name_is_the_folder(root.path, held->folder.get())) held = platform::fs::HeldRoot{};
  arm_held(root.key(), *watch, *held);
}

void ChangeWatch::arm(const WatchRoot& root, const platform::fs::HeldRoot& held) {
  RootWatch* watch = prepare(root);
  if (watch != nullptr) arm_held(root.key(), *watch, held);
}

ChangeWatch::RootWatch* ChangeWatch::prepare(const WatchRoot& root) {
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
  if (watch.state == State::Armed || (watch.state == State::Unwatchable && !watch.retry)) return nullptr;
  return &watch;
}

void ChangeWatch::arm_held(const WatchKey& key, RootWatch& watch, const platform::fs::HeldRoot& held) {
  const Armed armed = add_tree(key, watch, held);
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

ChangeWatch::Armed ChangeWatch::add_tree(const WatchKey& key, RootWatch& root, const platform::fs::HeldRoot& held) {
  if (!held.folder) return Armed::NotTheRoot;
  // Watched through the held descriptors only, so what a name leads to by
  // now never decides which folders are watched; listed as the root's
  // owner, as the walk lists it.
  const auto watch = [&](int folder) {
    const std::optional<bool> local = on_local_files(folder);
    if (!local || !*local) return false;
    // ENOSPC (the watch limit), a folder the owner may not read.
    auto wd = inotify_.add_watch(folder, kWatchMask);
    if (!wd.ok()) return false;
    std::vector<WatchKey>& owners = owners_[*wd];
    if (std::find(owners.begin(), owners.end(), key) == owners.end()) {
      owners.push_back(key);
      root.wds.push_back(*wd);
    }
    return true;
  };
  Armed armed = Armed::NotBelow;
  const Result<void> ran = platform::identity::run_as(held.owner, [&] {
    const std::optional<bool> local = on_local_files(held.folder.get());
    if (!local) {
      armed = Armed::NotTheRoot;
      return;
    }
    if (!*local) return;
    if (!watch(held.folder.get())) {
      armed = Armed::NotTheRoot;
      return;
    }
    WatchBelow below(watch);
    if (platform::fs::walk_tree(held.folder.get(), below).ok() && below.all()) armed = Armed::Yes;
  });
  return ran.ok() ? armed : Armed::NotTheRoot;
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
