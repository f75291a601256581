#pragma once
// One scan of the project drive: the watch roots of the module set in force,
// visited one after another. A non-recursive root has its allowed files
// checked one by one here; a recursive root gets a recursive pass. A file is
// uploaded only after its size and last-write time have stayed the same for
// the root's debounce, only when its content differs from what this process
// last shipped, and not while a back-off for it is running.
//
// The reconciler task owns the state and calls, at every scan:
//   plan_scan under the module set's read lock (it copies what it keeps),
//   then scan_roots with the plan, which awaits each root in turn.
// Metadata reads, captures and walks run on the context's blocking pool.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "client-core/project-drive/keys.h"
#include "client-core/project-drive/reconciler_state.h"
#include "client-core/project-drive/recursive_pass.h"
#include "client-core/project-drive/watch_roots.h"
#include "client-core/records/desired_module.h"

namespace vesk::project_drive {

// The roots of one scan and the module-set revision they came from.
struct ScanPlan {
  std::vector<WatchRoot> roots;
  std::uint64_t revision = 0;
};

// The refused keys and the accepted roots of `modules`, what was refused
// told through `log` (the gateway's share: the gateway chose the set). Pure
// but for the log; meant to run under the module set's read lock.
ScanPlan plan_scan(std::span<const records::DesiredModule> modules, std::uint64_t revision,
                   const log::PeerLog& log = {});

// Takes the module-set revision of this scan. When it differs from the last
// one seen, every back-off is dropped, with INFO "project-drive: module set
// changed — clearing upload backoff" {from, to, cleared} when there were any.
// Debounce and shipped records are kept.
void note_module_set_revision(ProjectDriveReconciler& reconciler, std::uint64_t revision);

// One scan: clears both scan flags, takes the plan's revision, stores the
// changed states the roots the plan no longer holds could not store before
// (store_left_states), forgets those roots (forget_left_roots), then visits
// the roots in order. With no root: DEBUG "project-drive: no authorized watch
// roots yet". When a root reports no parent session: DEBUG "project-drive: no
// parent session — ending this scan early" and the remaining roots wait for
// the next scan.
boost::asio::awaitable<void> scan_roots(ProjectDriveReconciler& reconciler, ScanPlan plan, const DriveContext& context);

// One root: the recursive pass for a recursive root (its state file named by
// `state_id`, see state_file_ids), else every allowed file in order. The
// only error is NoLiveParentSession. With the context's change watch, a
// recursive root that nothing touched since a quiet visit is left out.
boost::asio::awaitable<Result<void>> scan_root(ProjectDriveReconciler& reconciler, const WatchRoot& root,
                                               std::string state_id, const DriveContext& context);

// One allowed file of a non-recursive root. Nothing here fails the scan but
// a missing parent session (NoLiveParentSession); everything else is logged
// and left to a later scan:
//   WARN "project-drive: stat task panicked" / "project-drive: cannot stat watched file" {path, error}
//   WARN "project-drive: capture task panicked" / "project-drive: capture failed" {path, error}
//   WARN "project-drive: upload rejected — backing off, will retry" {root_id, file, error, attempt, retry_in_s}
//   WARN "project-drive: upload rate-limited — backing off, will retry" {root_id, file, error, attempt, retry_in_s}
//   WARN "project-drive: transient upload failure, will retry" {root_id, file, error, attempt, retry_in_s}
boost::asio::awaitable<Result<void>> scan_file(ProjectDriveReconciler& reconciler, const WatchRoot& root,
                                               std::string name, const DriveContext& context);

// Blocking. The size and last-write time of a watched file, looked up in
// its root as held by hold_watch_root (a refused way is its error), as the
// root's owner; nothing when it or its root does not exist or it is no
// regular file (a link at its name included: it is not followed); the
// system's error otherwise.
Result<std::optional<FileStamp>> stat_watched_file(const std::filesystem::path& path);

}  // namespace vesk::project_drive
