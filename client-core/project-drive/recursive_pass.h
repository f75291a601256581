#pragma once
// The recursive pass: one visit of a recursive watch root. It makes sure the
// root's watch state is in memory, walks the tree for a bounded batch of new
// or changed image files, lets each through only when it is out of back-off
// and has kept its size and time for the root's debounce, uploads the
// admitted ones with at most two uploads in flight, folds every result into
// the reconciler's maps and the watch state, and writes the state back when
// it changed. After the pass the root's state stays in memory only while
// the kept states of all roots fit the drive's one bound together
// (DRIVE_KEPT_STATES_BYTES); otherwise only the digests of its shipped files
// are kept when they fit, which the next walk leaves out files by, and the
// state is read again from its file for a pass that uploads (or, without
// digests, for the next pass). A state that cannot be read again leaves the
// root out of that pass, logged; it is never taken for empty.
//
// Files in an unexpired back-off at the size and time it was recorded for
// are left out of the walk itself, so that however many files are backing
// off they cannot fill the batch and hold back the rest of the tree; a file
// whose capture fails, or whose upload fails for a passing reason, backs off
// like a rejected one for the same reason. A file is sent only as it was
// admitted: one that changed between admission and capture settles again.
// After a cycle of walks that listed the whole tree (one walk, or several
// resuming from a cursor), the debounce and back-off records of the root's
// paths that are no longer there are dropped.
//
// A state read from its file takes what it will hold (watch_state_memory of
// the file's size, at most the whole budget) from the budget for peers'
// sizes before a byte is read, waiting its turn for it; once read, it keeps
// what the state and its walk's stamps take (more than it took, when its
// entries' shape makes it hold more than its file's size told, and that
// more is free; otherwise the state is dropped, its root left out until a
// later pass finds the room), and gives that back when the pass ends (a
// state kept after it is the drive's own share, see
// DRIVE_KEPT_STATES_BYTES).
//
// The walk, the state-file load and store and every capture run on the
// blocking pool; the uploads are tasks of the caller's executor.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/error/result.h"
#include "base/time/clock.h"
#include "client-core/project-drive/reconciler_state.h"
#include "client-core/project-drive/uploader.h"
#include "client-core/project-drive/watch_roots.h"

namespace vesk::runtime {
class BlockingPool;
class PeerMemory;
}

namespace vesk::project_drive {

class ChangeWatch;

// Upload units of one pass in flight at once.
inline constexpr std::size_t PASS_MAX_UNITS = 2;

// What a scan needs besides the reconciler's state; the task holds it for
// its whole life.
struct DriveContext {
  std::shared_ptr<ProjectDriveUploader> uploader;
  runtime::BlockingPool& blocking;
  // Debounce, back-off and the shipped-at time of the watch state.
  const Clock& clock;
  // Which recursive roots may have changed; none: every root is visited.
  ChangeWatch* changes = nullptr;
  // The budget a state read takes its bytes from before it reads; none:
  // the process's (runtime::PeerMemory::process()).
  runtime::PeerMemory* memory = nullptr;
};

// What a pass tells a caller that keeps track of quiet roots.
struct PassReport {
  bool cycle_start = false;  // the walk began at the start of the tree
  bool cycle_end = false;    // the walk reached the end of the tree (no cursor left)
  // The walk found no file to consider and listed every folder it came to,
  // with the root's watch state already in memory (so nothing was loaded or
  // warned about), and no image in it has a second name (through which it
  // could change unseen).
  bool clean = false;
};

// One pass over the recursive `root`, whose state file is "state-<state_id>.json"
// in the reconciler's journal folder (none: nothing is read or written).
// Every file or network problem is logged and absorbed; the only error is
// NoLiveParentSession, after the running uploads are finished and the
// watch state is written, when an upload found no parent session (no
// further upload is started then).
//
// Logs (target kReconcilerTarget, each with root_id):
//   DEBUG "project-drive: watch state read waits for its memory" {bytes}
//   WARN  "project-drive: journal unreadable — starting empty" {error}
//   WARN  "project-drive: journal unreadable — root left out until it reads" {error}
//   WARN  "project-drive: watch state holds more than its read took — root left out until it fits" {bytes, taken}
//   WARN  "project-drive: recursive walk task panicked" {error}
//   DEBUG "project-drive: recursive pass truncated at a platform bound — remainder next pass" {scheduled, scanned}
//   WARN  "project-drive: recursive upload unit panicked" {error}
//   WARN  "project-drive: transient recursive upload failure, will retry" {file, error, attempt, retry_in_s}
//   WARN  "project-drive: recursive upload rate-limited — backing off, will retry" {file, error, attempt, retry_in_s}
//   WARN  "project-drive: recursive upload rejected — backing off, will retry" {file, error, attempt}
//   WARN  "project-drive: recursive capture failed, will retry" {file, error, attempt}
//   WARN  "project-drive: watch state nears its size cap" {bytes, cap, entries, entry_cap} (once per root and process)
//   WARN  "project-drive: failed to persist journal" {error}
// `report`, when given, is filled in.
boost::asio::awaitable<Result<void>> recursive_pass(ProjectDriveReconciler& reconciler, const WatchRoot& root,
                                                    std::string state_id, const DriveContext& context,
                                                    PassReport* report = nullptr);

// Stores the changed state of every root that is not among `roots` (it left
// the module set) and whose state could not be stored at its last pass
// (ProjectDriveReconciler::unsaved_states): no pass of it runs again to
// store it, and forgotten unstored it would lose its shipments. A stored
// state is no longer held back from forget_left_roots; one that still
// cannot be stored stays for the next scan. Logs as recursive_pass's store
// (the state-size warning, "project-drive: failed to persist journal").
// True when one was stored.
boost::asio::awaitable<bool> store_left_states(ProjectDriveReconciler& reconciler, std::span<const WatchRoot> roots,
                                               const DriveContext& context);

}  // namespace vesk::project_drive
