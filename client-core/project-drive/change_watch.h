#pragma once
// Which recursive watch roots may have changed since they were last found
// quiet, so that a scan can leave out a large tree that nothing touched.
// It only saves work and never decides an outcome: a root is left out only
// while every one of its folders is watched, no event came since a cycle of
// visits that covered the whole tree (one visit, or several when the walk
// resumes from a cursor) found nothing to consider and left no debounce or
// back-off record behind, and that cycle ended less than FULL_VISIT_INTERVAL
// ago. Anything it cannot vouch for (a lost event queue, a watch the kernel
// dropped, a folder that could not be watched, a file system not known to
// be local, a changed declaration, an image with a second name outside the
// tree) means full visits. Some changes raise no event at all (writes
// through a shared memory mapping, a second mount of the same folder, a
// name made later outside the tree): the periodic full visit finds them.
//
// Nobody waits on the events: each scan takes what the kernel queued since
// the last one, so a change costs no wake-up and the task keeps its own
// timers. One watch per folder of a root; folders that appear, move or go
// away have the root's watches set up again before its next visit.
//
// Used by one task at a time (the reconciler task, and the blocking pool
// while the task awaits it); nothing here is locked.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error/result.h"
#include "client-core/project-drive/keys.h"
#include "client-core/project-drive/watch_roots.h"
#include "platform/held-root/held_root.h"
#include "platform/inotify/inotify.h"

namespace vesk::project_drive {

struct ProjectDriveReconciler;

// The longest a quiet root is left out: then it is visited in full again,
// for the changes no event reports.
inline constexpr std::chrono::minutes FULL_VISIT_INTERVAL{15};

// File systems whose changes all come through this kernel, so that its
// notifications see them: the local disk and memory file systems of the
// platform's list (platform::fs::FileSystemKind::LocalFiles). Network,
// cluster, user-space and hypervisor share file systems (and any the list
// does not know) are not.
bool is_local_file_system(std::uint32_t statfs_magic);

// How one visit of a recursive root went.
struct VisitReport {
  bool cycle_start = false;  // its walk began at the start of the tree
  bool cycle_end = false;    // its walk reached the end of the tree (no cursor left)
  // It found nothing to consider, listed every folder it came to, met no
  // image with a second name and left no debounce or back-off record.
  bool clean = false;
};

class ChangeWatch {
 public:
  [[nodiscard]] static Result<std::unique_ptr<ChangeWatch>> open();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Blocking. Takes the queued events: each marks its root as touched; a
  // folder that appeared, moved or went away, a dropped watch or a lost
  // queue also has the root's watches set up again before its next visit.
  void collect();
  // Forgets (and stops watching) the roots that are no longer declared.
  void retain(std::span<const WatchRoot> roots);
  // True when `root`, declared exactly as now, is fully watched, had a clean
  // cycle of visits with no event since, and that cycle ended less than
  // FULL_VISIT_INTERVAL before `now`.
  bool can_skip(const WatchRoot& root, std::chrono::steady_clock::time_point now) const;
  // Blocking. Before a visit: sets up the root's watches unless they stand
  // (or the root cannot be watched), on the root as the drive's walk holds
  // it (hold_watch_root); a root that cannot be held is tried again before
  // the next visit.
  void arm(const WatchRoot& root);
  // The same on the root `held` (an empty one: the root could not be held).
  // Every folder is watched through the descriptors held from it down,
  // listed as the root's owner: a name re-pointed since the root was held
  // does not move a watch.
  void arm(const WatchRoot& root, const platform::fs::HeldRoot& held);
  // After a visit of `root` at `now`. A cycle starts with a visit whose
  // walk began at the start of the tree and is quiet when every visit up to
  // the one that reached the end was clean, with no event meanwhile.
  void visited(const WatchRoot& root, const VisitReport& report, std::chrono::steady_clock::time_point now);

  // Watch descriptors in use, for tests and figures.
  std::size_t watches() const { return owners_.size(); }

 private:
  // Unwatchable: a folder below the root could not be watched, or one is
  // on a file system not known to be local; full visits until the
  // declaration changes.
  // A root folder that could not be watched itself (missing, a link) is
  // tried again before every visit, as that costs one call.
  enum class State { Unarmed, Armed, Unwatchable };
  struct RootWatch {
    WatchRoot declaration;
    State state = State::Unarmed;
    std::vector<int> wds;
    // Quiet: may be left out until an event or the full-visit interval.
    bool clean = false;
    // The cycle of visits under way has been clean so far, with no event.
    bool cycle_clean = false;
    // When the last quiet cycle ended.
    std::chrono::steady_clock::time_point quiet_since{};
    bool retry = false;
  };
  enum class Armed { Yes, NotTheRoot, NotBelow };

  explicit ChangeWatch(platform::inotify::Inotify inotify) : inotify_(std::move(inotify)) {}
  // The root's record, made where missing or declared otherwise; null
  // where its watches stand or it is not to be tried again.
  RootWatch* prepare(const WatchRoot& root);
  void arm_held(const WatchKey& key, RootWatch& watch, const platform::fs::HeldRoot& held);
  void disarm(const WatchKey& key, RootWatch& root);
  Armed add_tree(const WatchKey& key, RootWatch& root, const platform::fs::HeldRoot& held);

  platform::inotify::Inotify inotify_;
  std::map<WatchKey, RootWatch> roots_;
  // Watch descriptor -> the roots it serves (nested roots share folders).
  std::unordered_map<int, std::vector<WatchKey>> owners_;
};

// True when the reconciler holds a debounce or back-off record for a file of `key`.
bool has_pending_records(const ProjectDriveReconciler& reconciler, const WatchKey& key);

}  // namespace vesk::project_drive
