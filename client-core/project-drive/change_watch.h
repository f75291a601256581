#pragma once
// Which recursive watch roots may have changed since they were last found
// quiet, so that a scan can leave out a large tree that nothing touched.
// It only saves work and never decides an outcome: a root is left out only
// while every one of its folders is watched and no event came since a visit
// that covered the whole tree, found nothing to consider and left no
// debounce or back-off record behind. Anything it cannot vouch for (a lost
// event queue, a watch the kernel dropped, a folder that could not be
// watched, a network file system, a changed declaration, an image with a
// second name outside the tree) means full visits. Writes through a shared
// memory mapping, or through a second mount of the same folder, raise no
// event: such a change waits for the next event in the tree.
//
// Nobody waits on the events: each scan takes what the kernel queued since
// the last one, so a change costs no wake-up and the task keeps its own
// timers. One watch per folder of a root; folders that appear, move or go
// away have the root's watches set up again before its next visit.
//
// Used by one task at a time (the reconciler task, and the blocking pool
// while the task awaits it); nothing here is locked.

#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error/result.h"
#include "client-core/project-drive/keys.h"
#include "client-core/project-drive/watch_roots.h"
#include "platform/inotify/inotify.h"

namespace vesk::project_drive {

struct ProjectDriveReconciler;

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
  // True when `root`, declared exactly as now, is fully watched and had a
  // quiet visit with no event since.
  bool can_skip(const WatchRoot& root) const;
  // Blocking. Before a visit: sets up the root's watches unless they stand
  // (or the root cannot be watched).
  void arm(const WatchRoot& root);
  // After a visit of `root`: `quiet` says it covered the whole tree, found
  // nothing to consider and left no record behind.
  void visited(const WatchRoot& root, bool quiet);

  // Watch descriptors in use, for tests and figures.
  std::size_t watches() const { return owners_.size(); }

 private:
  // Unwatchable: a folder below the root could not be watched, or one is
  // on a network file system; full visits until the declaration changes.
  // A root folder that could not be watched itself (missing, a link) is
  // tried again before every visit, as that costs one call.
  enum class State { Unarmed, Armed, Unwatchable };
  struct RootWatch {
    WatchRoot declaration;
    State state = State::Unarmed;
    std::vector<int> wds;
    bool clean = false;
    bool retry = false;
  };
  enum class Armed { Yes, NotTheRoot, NotBelow };

  explicit ChangeWatch(platform::inotify::Inotify inotify) : inotify_(std::move(inotify)) {}
  void disarm(const WatchKey& key, RootWatch& root);
  Armed add_tree(const WatchKey& key, RootWatch& root);

  platform::inotify::Inotify inotify_;
  std::map<WatchKey, RootWatch> roots_;
  // Watch descriptor -> the roots it serves (nested roots share folders).
  std::unordered_map<int, std::vector<WatchKey>> owners_;
};

// True when the reconciler holds a debounce or back-off record for a file of `key`.
bool has_pending_records(const ProjectDriveReconciler& reconciler, const WatchKey& key);

}  // namespace vesk::project_drive
