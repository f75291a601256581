#pragma once
// All project-drive bookkeeping of the process in one value: where the watch
// state files live, how long to wait between scans, and the per-file debounce,
// shipped and back-off records with the watch states and walk cursors the
// recursive pass keeps. One owner at a time (the reconciler task, or the
// recursive pass while the task awaits it), so nothing here is locked. The
// entries of a root that leaves the module set go at the next scan.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/time/clock.h"
#include "client-core/project-drive/journal.h"
#include "client-core/project-drive/keys.h"
#include "client-core/project-drive/walk.h"
#include "platform/fs/held_folder.h"

namespace vesk::project_drive {

inline constexpr std::chrono::seconds SCAN_INTERVAL{60};
inline constexpr std::chrono::seconds BACKOFF_BASE{60};
inline constexpr std::chrono::seconds BACKOFF_CAP{900};

// What the drive keeps of all its roots' watch states between passes,
// together: the roots are named by the gateway, and a bound per root let
// three large roots keep three times as much for the life of the process.
// A root's state is needed whole only while its pass runs (one root at a
// time); after the pass it stays in memory only while every kept state fits
// this bound. Otherwise only its shipped files' digests (SettledDigests)
// are kept, when they fit: a pass whose walk finds nothing new or changed
// reads nothing, and the state is read again from its file, entry by
// entry, only for a pass that uploads. When not even they fit, the state
// is read again at the root's next pass. A state that cannot be read again
// leaves its root out of that pass: it is never taken for empty, which
// would send the whole tree again. The share is the drive's own and not
// taken from the process's peer memory: a state kept for good there would
// leave a reader that needs most of that budget waiting for ever.
inline constexpr std::uint64_t DRIVE_KEPT_STATES_BYTES = 16ull << 20;

// This process's shipment records (ProjectDriveReconciler::shipped) are
// kept for at most this many files: a recursive root of 120,000 files would
// otherwise hold a record of each for the life of the process, beside its
// watch state. Past it the oldest are dropped, first those a watch state
// holds too (whose walk leaves the file out by its state), then the others
// (a non-recursive root's file whose record is dropped is compared again
// by its content).
inline constexpr std::size_t SHIPPED_RECORDS_MAX = 8192;

// When this size and last-write time of a file were first observed; the
// debounce runs from `seen_at`.
struct FirstSeen {
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_ms = 0;
  std::chrono::steady_clock::time_point seen_at;

  FileStamp stamp() const { return {size_bytes, mtime_ms}; }
};

// What this process last shipped for a file, or found already shipped.
struct ShippedRecord {
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_ms = 0;
  std::string sha256;
  // Its place in the order this process made its records, and whether a
  // watch state holds the same shipment.
  std::uint64_t order = 0;
  bool in_state = false;

  FileStamp stamp() const { return {size_bytes, mtime_ms}; }
};

// What the walks of one cycle over a recursive root (from the start of the
// tree to its end, one walk or several resuming from a cursor) have met of
// the paths that had a debounce or back-off record.
struct WalkCycle {
  std::unordered_set<std::string> recorded_met;
  bool listing_gaps = false;  // some walk of the cycle could not list a part of the tree
};

// A running back-off: the file is not tried before `retry_at` while it keeps
// the size and time it had when the back-off was recorded.
struct BackoffEntry {
  std::chrono::steady_clock::time_point retry_at;
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_ms = 0;
  // Back-offs recorded for this file since the entry was created; saturates.
  std::uint32_t attempt = 0;

  FileStamp stamp() const { return {size_bytes, mtime_ms}; }
};

struct ProjectDriveReconciler {
  // Folder of the watch state files, reached through the health file's held
  // folder; none means no state file is read or written.
  std::optional<platform::fs::HeldFolder> journal_dir;
  std::chrono::seconds scan_interval = SCAN_INTERVAL;

  std::unordered_map<FileKey, FirstSeen> first_seen;
  // Made through record_shipment, which keeps it within shipped_bound.
  std::unordered_map<FileKey, ShippedRecord> shipped;
  std::size_t shipped_bound = SHIPPED_RECORDS_MAX;
  std::uint64_t shipped_order = 0;
  std::unordered_map<FileKey, BackoffEntry> backoff;
  // Watch states in memory: read at a root's pass when not kept, kept after
  // it while all fit kept_states_bound together.
  std::unordered_map<WatchKey, WatchState> journals;
  // Where the next walk of a recursive root starts.
  std::unordered_map<WatchKey, ResumeCursor> resume_cursors;
  // Per recursive root: relative path -> the stamp under which its walk
  // leaves the file out as shipped (by this process, or according to the
  // state file). Built when the root's state is read and kept up to date
  // with every shipment, so that a pass over a large settled tree whose
  // state is kept rebuilds nothing; dropped with the state.
  std::unordered_map<WatchKey, SkipMap> settled;
  // The walk cycle under way per recursive root; none between cycles.
  std::unordered_map<WatchKey, WalkCycle> walk_cycles;
  // Per recursive root whose state is not kept whole: its shipped files'
  // digests, which its walk leaves out instead.
  std::unordered_map<WatchKey, SettledDigests> settled_digests;
  // The bound of all kept watch states together (DRIVE_KEPT_STATES_BYTES),
  // and what each root's kept state and walk stamps (or its digests) take.
  std::uint64_t kept_states_bound = DRIVE_KEPT_STATES_BYTES;
  std::unordered_map<WatchKey, std::uint64_t> kept_state_bytes;
  // Roots whose state changed and could not be stored, with the id of the
  // state file it goes to: kept in memory until a store succeeds (a root
  // that left the module set has it stored at a later scan). Roots whose
  // state was dropped after a pass: read again when needed, which is no
  // first load, and which fails closed.
  std::unordered_map<WatchKey, std::string> unsaved_states;
  std::unordered_set<WatchKey> dropped_states;
  // Roots whose state file was reported as nearing its size cap.
  std::unordered_set<WatchKey> state_size_warned;

  std::uint64_t last_module_set_revision = 0;
  // Set by a recursive pass whose walk stopped at a bound with work left.
  bool backlog_pending = false;
  // Set by a recursive pass that uploaded a file.
  bool progress_made = false;
};

// What a root's watch state and its walk's stamps (none: not built) take
// from the allocator: every node of both maps and every string's own block
// (a path is held three times: the state's key and entry, the stamp's key),
// each block with its header and rounded as the allocator rounds it.
std::uint64_t kept_state_bytes(const WatchState& state, const SkipMap* settled);

// Records what this process shipped (or found already shipped) for `key`,
// at `stamp`, as its newest record; `in_state` when the root's watch state
// holds the shipment too. Past the reconciler's shipped_bound the oldest
// records are dropped, those a watch state holds first.
void record_shipment(ProjectDriveReconciler& reconciler, const FileKey& key, FileStamp stamp, std::string sha256,
                     bool in_state);

// Forgets every root but `roots` (those of the module set in force): its
// shipment, debounce and back-off records, its kept state with its walk's
// stamps or digests and what they take of the kept states' bound, its walk
// cursor and cycle. The gateway names the roots, and a root it names and
// drops again would otherwise keep its records, and its state's room in
// the bound the roots share, for the life of the process. A root whose
// changed state could not be stored keeps it until a store succeeds
// (store_left_states, before this at every scan).
void forget_left_roots(ProjectDriveReconciler& reconciler, std::span<const WatchRoot> roots);

// A reconciler with the 60 s scan interval, empty maps, both flags false,
// revision 0 and no journal folder.
ProjectDriveReconciler new_reconciler();

// The reconciler with `dir` as its journal folder, replacing any earlier one.
ProjectDriveReconciler set_journal_dir(ProjectDriveReconciler reconciler, platform::fs::HeldFolder dir);

// The back-off after a rejection: retry 60 s << previous_attempt from now
// while previous_attempt is below 4, else 900 s; attempt previous + 1.
BackoffEntry backoff_after_failure(const Clock& clock, std::uint64_t size_bytes, std::int64_t mtime_ms,
                                   std::uint32_t previous_attempt);

// The back-off after a rate limit with a Retry-After of `retry_after_s`
// seconds: that delay, at most 900 s; attempt previous + 1.
BackoffEntry backoff_after_rate_limit(const Clock& clock, std::uint64_t size_bytes, std::int64_t mtime_ms,
                                      std::uint32_t previous_attempt, std::uint64_t retry_after_s);

// Whole seconds from now until `entry.retry_at`, 0 when that has passed (the
// `retry_in_s` of the back-off warnings).
std::uint64_t retry_in_s(const BackoffEntry& entry, const Clock& clock);

}  // namespace vesk::project_drive
