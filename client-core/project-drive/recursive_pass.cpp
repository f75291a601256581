#include "client-core/project-drive/recursive_pass.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/runtime/exceptions.h"
#include "base/runtime/memory.h"
#include "base/runtime/peer_memory.h"
#include "client-core/project-drive/journal.h"
#include "client-core/project-drive/upload.h"
#include "client-core/project-drive/walk.h"

namespace vesk::project_drive {
namespace {

namespace asio = boost::asio;

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// One finished upload unit, as it comes back to the pass.
struct UnitDone {
  std::optional<UnitResult> result;  // none: the task failed
  std::string failure;
};
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, UnitDone)>;

std::uint32_t attempt_of(const ProjectDriveReconciler& r, const FileKey& key) {
  const auto it = r.backoff.find(key);
  return it == r.backoff.end() ? 0 : it->second.attempt;
}

// The pass's own bookkeeping while its units run.
struct PassState {
  ProjectDriveReconciler& reconciler;
  const WatchRoot& root;
  const Clock& clock;
  // The walk's stamp of every admitted file, for the back-off of a failed capture.
  std::unordered_map<std::string, FileStamp> admitted_stamps;
  bool dirty = false;  // the watch state changed
  bool stop = false;   // no parent session: start no further unit

  FileKey key(const std::string& relative_path) const { return {root.project_id, root.root_id, relative_path}; }

  void shipped(const FileKey& key, const std::string& sha256, std::uint64_t size_bytes, std::int64_t mtime_ms) {
    reconciler.first_seen.erase(key);
    reconciler.backoff.erase(key);
    const auto journal = reconciler.journals.find(root.key());
    record_shipment(reconciler, key, FileStamp{size_bytes, mtime_ms}, sha256, journal != reconciler.journals.end());
    reconciler.settled[root.key()].insert_or_assign(key.relative_path, FileStamp{size_bytes, mtime_ms});
    if (journal != reconciler.journals.end()) {
      record_shipped(journal->second, key.relative_path, sha256, size_bytes, mtime_ms, clock);
      dirty = true;
    }
  }

  void apply(const UnitResult& done) {
    const FileKey k = key(done.relative_path);
    const std::string& file = done.relative_path;
    std::visit(
        Overloaded{
            [&](const upload_outcome::Uploaded& o) {
              reconciler.progress_made = true;
              shipped(k, o.sha256, o.size_bytes, o.mtime_ms);
            },
            [&](const upload_outcome::Unchanged& o) { shipped(k, o.sha256, o.size_bytes, o.mtime_ms); },
            [&](const upload_outcome::Transient& o) {
              // A store that keeps failing, a dropped connection or a
              // failing finalize must not have the file sent again at every
              // pass (every second while a backlog drains). The debounce
              // record stays, as after a rate limit.
              const BackoffEntry entry =
                  backoff_after_failure(clock, o.size_bytes, o.mtime_ms, attempt_of(reconciler, k));
              log::warn(kReconcilerTarget, "project-drive: transient recursive upload failure, will retry",
                        {{"root_id", root.root_id},
                         {"file", file},
                         {"error", o.message},
                         {"attempt", entry.attempt},
                         {"retry_in_s", retry_in_s(entry, clock)}});
              reconciler.backoff.insert_or_assign(k, entry);
            },
            [&](const upload_outcome::RateLimited& o) {
              const std::uint32_t attempt = attempt_of(reconciler, k);
              const BackoffEntry entry =
                  o.retry_after_s ? backoff_after_rate_limit(clock, o.size_bytes, o.mtime_ms, attempt, *o.retry_after_s)
                                  : backoff_after_failure(clock, o.size_bytes, o.mtime_ms, attempt);
              log::warn(kReconcilerTarget,
                        "project-drive: recursive upload rate-limited \xE2\x80\x94 backing off, will retry",
                        {{"root_id", root.root_id},
                         {"file", file},
                         {"error", o.message},
                         {"attempt", entry.attempt},
                         {"retry_in_s", retry_in_s(entry, clock)}});
              reconciler.backoff.insert_or_assign(k, entry);
            },
            [&](const upload_outcome::Rejected& o) {
              reconciler.first_seen.erase(k);
              const BackoffEntry entry =
                  backoff_after_failure(clock, o.size_bytes, o.mtime_ms, attempt_of(reconciler, k));
              log::warn(kReconcilerTarget,
                        "project-drive: recursive upload rejected \xE2\x80\x94 backing off, will retry",
                        {{"root_id", root.root_id}, {"file", file}, {"error", o.message}, {"attempt", entry.attempt}});
              reconciler.backoff.insert_or_assign(k, entry);
            },
            [&](const upload_outcome::CaptureFailed& o) {
              reconciler.first_seen.erase(k);
              // A file that fails its capture every time would otherwise come
              // back in every batch; it backs off at the size and time the
              // walk saw, so a change to it brings it back at once.
              const auto stamp = admitted_stamps.find(file);
              if (stamp == admitted_stamps.end()) {
                log::warn(kReconcilerTarget, "project-drive: recursive capture failed, will retry",
                          {{"root_id", root.root_id}, {"file", file}, {"error", o.message}});
                return;
              }
              const BackoffEntry entry = backoff_after_failure(clock, stamp->second.size_bytes, stamp->second.mtime_ms,
                                                               attempt_of(reconciler, k));
              log::warn(kReconcilerTarget, "project-drive: recursive capture failed, will retry",
                        {{"root_id", root.root_id}, {"file", file}, {"error", o.message}, {"attempt", entry.attempt}});
              reconciler.backoff.insert_or_assign(k, entry);
            },
            [&](const upload_outcome::NoSession&) { stop = true; },
            [&](const upload_outcome::Changed& o) {
              // Changed after it settled: it settles again from what the
              // capture saw, and nothing was sent.
              reconciler.first_seen.insert_or_assign(k, FirstSeen{o.size_bytes, o.mtime_ms, clock.steady_now()});
            },
        },
        done.outcome);
  }
};

bool same_root(const FileKey& key, const WatchRoot& root) {
  return key.project_id == root.project_id && key.root_id == root.root_id;
}

// Adds one walk to the root's cycle; at the end of a cycle that listed the
// whole tree, drops the root's records of the paths it did not meet.
void note_walk_cycle(ProjectDriveReconciler& reconciler, const WatchRoot& root, bool from_the_start,
                     const WalkOutcome& walked) {
  const WatchKey watch_key = root.key();
  auto cycle = reconciler.walk_cycles.find(watch_key);
  if (from_the_start) {
    cycle = reconciler.walk_cycles.insert_or_assign(watch_key, WalkCycle{}).first;
  } else if (cycle == reconciler.walk_cycles.end()) {
    return;  // a cycle whose start this process did not see
  }
  cycle->second.recorded_met.insert(walked.recorded_met.begin(), walked.recorded_met.end());
  // Candidates get their records after the walk, in this pass.
  for (const WalkCandidate& candidate : walked.candidates) cycle->second.recorded_met.insert(candidate.relative_path);
  cycle->second.listing_gaps = cycle->second.listing_gaps || walked.listing_gaps;
  if (!walked.resume_cursor.empty()) return;
  if (!cycle->second.listing_gaps) {
    const std::unordered_set<std::string>& met = cycle->second.recorded_met;
    auto gone = [&](const auto& entry) {
      return same_root(entry.first, root) && !met.contains(entry.first.relative_path);
    };
    std::erase_if(reconciler.first_seen, gone);
    std::erase_if(reconciler.backoff, gone);
  }
  reconciler.walk_cycles.erase(cycle);
}

// A state file's content, or why it could not be read.
struct Loaded {
  std::optional<WatchState> state;
  std::string failure;
};

// The state in its file, read once what it will hold is taken from the
// budget (into `charge`, whatever it held before given back first).
asio::awaitable<Loaded> load_charged(const ProjectDriveReconciler& reconciler, const WatchRoot& root,
                                     const std::string& state_id, const DriveContext& context,
                                     runtime::PeerBytes& charge) {
  auto open = [dir = *reconciler.journal_dir, id = state_id] { return open_watch_state(dir, id); };
  auto opening = runtime::run_blocking_caught(context.blocking, std::move(open));
  runtime::Caught<Result<OpenedWatchState>> opened = co_await std::move(opening);
  if (!opened.ok()) co_return Loaded{std::nullopt, "spawn_blocking join: " + opened.failure};
  if (!opened->ok()) co_return Loaded{std::nullopt, opened->error().message()};
  const OpenedWatchState file = std::move(*opened).value();

  charge.release();
  runtime::PeerMemory& memory = context.memory != nullptr ? *context.memory : runtime::PeerMemory::process();
  // A state larger than the budget itself (its entries' bound keeps it near
  // it) takes the whole budget: it is read alone.
  const std::uint64_t wanted = std::min(memory.capacity(), watch_state_memory(file.bytes));
  if (wanted > 0) {
    charge = memory.try_reserve(wanted);
    if (charge.bytes() == 0) {
      log::debug(kReconcilerTarget, "project-drive: watch state read waits for its memory",
                 {{"root_id", root.root_id}, {"bytes", wanted}});
      auto reserving = memory.reserve(wanted);
      Result<runtime::PeerBytes> taken = co_await std::move(reserving);
      if (!taken.ok()) co_return Loaded{std::nullopt, taken.error().message()};
      charge = std::move(taken).value();
    }
  }

  auto read = [&file] { return read_opened_watch_state(file); };
  auto reading = runtime::run_blocking_caught(context.blocking, std::move(read));
  runtime::Caught<Result<WatchState>> loaded = co_await std::move(reading);
  if (!loaded.ok()) co_return Loaded{std::nullopt, "spawn_blocking join: " + loaded.failure};
  if (!loaded->ok()) co_return Loaded{std::nullopt, loaded->error().message()};
  co_return Loaded{std::move(*loaded).value(), {}};
}

// The watch state, read from its file into memory. A first read that
// fails starts empty (logged), as nothing this process did is lost by it.
// Reading again a state this process held before fails closed: an empty
// state would have the whole tree sent again and its file overwritten with
// the few files sent, so the root is left out of this pass (logged, false)
// and its state read at the next.
asio::awaitable<bool> read_journal(ProjectDriveReconciler& reconciler, const WatchRoot& root,
                                   const std::string& state_id, const DriveContext& context,
                                   runtime::PeerBytes& charge) {
  const WatchKey watch_key = root.key();
  auto loading = load_charged(reconciler, root, state_id, context, charge);
  Loaded loaded = co_await std::move(loading);
  if (loaded.state) {
    reconciler.journals.insert_or_assign(watch_key, std::move(*loaded.state));
    co_return true;
  }
  charge.release();
  const std::string& failure = loaded.failure;
  if (reconciler.dropped_states.contains(watch_key)) {
    log::warn(kReconcilerTarget, "project-drive: journal unreadable \xE2\x80\x94 root left out until it reads",
              {{"root_id", root.root_id}, {"error", failure}});
    co_return false;
  }
  log::warn(kReconcilerTarget, "project-drive: journal unreadable \xE2\x80\x94 starting empty",
            {{"root_id", root.root_id}, {"error", failure}});
  reconciler.journals.insert_or_assign(watch_key, WatchState{});
  co_return true;
}

// The root's settled stamps, built from its state in memory (and this
// process's records) when missing, then kept up to date by every shipment.
SkipMap& settled_of(ProjectDriveReconciler& reconciler, const WatchRoot& root) {
  const WatchKey watch_key = root.key();
  auto settled = reconciler.settled.find(watch_key);
  if (settled != reconciler.settled.end()) return settled->second;
  SkipMap stamps;
  for (const auto& [key, record] : reconciler.shipped) {
    if (same_root(key, root)) stamps.insert_or_assign(key.relative_path, record.stamp());
  }
  if (const auto it = reconciler.journals.find(watch_key); it != reconciler.journals.end()) {
    for (const auto& [name, entry] : it->second.shipped) {
      // What this process shipped is newer than the state file it read.
      stamps.try_emplace(entry.relative_path, FileStamp{entry.size_bytes, entry.last_seen_mtime_ms});
    }
  }
  return reconciler.settled.emplace(watch_key, std::move(stamps)).first->second;
}

// Drops the root's state from memory: its shipped files' digests are kept
// instead while they fit beside the other kept states, which its walk
// leaves out files by, and the state is read again from its file when
// needed (no first load then: it fails closed).
void drop_state(ProjectDriveReconciler& reconciler, const WatchRoot& root) {
  const WatchKey watch_key = root.key();
  reconciler.kept_state_bytes.erase(watch_key);
  std::uint64_t others = 0;
  for (const auto& [key, kept] : reconciler.kept_state_bytes) others += kept;
  SettledDigests digests(settled_of(reconciler, root));
  reconciler.journals.erase(watch_key);
  reconciler.settled.erase(watch_key);
  reconciler.dropped_states.insert(watch_key);
  if (others + digests.bytes() <= reconciler.kept_states_bound) {
    reconciler.kept_state_bytes.emplace(watch_key, digests.bytes());
    reconciler.settled_digests.insert_or_assign(watch_key, std::move(digests));
  } else {
    reconciler.settled_digests.erase(watch_key);
  }
}

// What the root's state read at this pass holds from here on, its walk's
// stamps with it, is what its charge holds: the rest of what its read took
// goes back to the budget, and what it holds past that (its entries'
// shape decides, not its file's size alone) is taken too. When the budget
// cannot give that now, the state is not held past it: it is dropped, the
// root left out of this pass (logged, false), and read again at a later
// one. Its charge is given back when the pass ends.
bool keep_charge_of_held(ProjectDriveReconciler& reconciler, const WatchRoot& root, const DriveContext& context,
                         runtime::PeerBytes& charge) {
  if (charge.bytes() == 0) return true;
  const auto journal = reconciler.journals.find(root.key());
  if (journal == reconciler.journals.end()) {
    charge.release();
    return true;
  }
  const std::uint64_t held = kept_state_bytes(journal->second, &settled_of(reconciler, root));
  if (held <= charge.bytes()) {
    charge.keep(held);
    return true;
  }
  runtime::PeerMemory& memory = context.memory != nullptr ? *context.memory : runtime::PeerMemory::process();
  if (memory.try_grow(charge, held)) return true;
  log::warn(kReconcilerTarget,
            "project-drive: watch state holds more than its read took \xE2\x80\x94 root left out until it fits",
            {{"root_id", root.root_id}, {"bytes", held}, {"taken", charge.bytes()}});
  drop_state(reconciler, root);
  return false;
}

// What the walk leaves out: the root's settled stamps, or its digests while
// its state is not in memory; the back-offs and records are few.
WalkSkips walk_skips(ProjectDriveReconciler& reconciler, const WatchRoot& root, const Clock& clock) {
  const WatchKey watch_key = root.key();
  WalkSkips skips;
  const auto digests = reconciler.settled_digests.find(watch_key);
  if (!reconciler.journals.contains(watch_key) && digests != reconciler.settled_digests.end()) {
    skips.shipped_digests = &digests->second;
  } else {
    skips.shipped = &settled_of(reconciler, root);
  }
  const auto before_walk = clock.steady_now();
  for (const auto& [key, entry] : reconciler.backoff) {
    if (!same_root(key, root)) continue;
    skips.recorded.insert(key.relative_path);
    if (before_walk < entry.retry_at) skips.held_back.insert_or_assign(key.relative_path, entry.stamp());
  }
  for (const auto& [key, seen] : reconciler.first_seen) {
    if (same_root(key, root)) skips.recorded.insert(key.relative_path);
  }
  return skips;
}

// The walk on the blocking pool; nothing when it ended abnormally (logged).
asio::awaitable<std::optional<WalkOutcome>> walk_from(const WatchRoot& root, const ResumeCursor& cursor,
                                                      WalkSkips skips, const DriveContext& context) {
  // The settled stamps are read in place: nothing changes them while the
  // pass awaits the walk.
  auto walk = [path = root.path, cursor, skips = std::move(skips)] { return walk_root(path, cursor, skips); };
  auto walking = runtime::run_blocking_caught(context.blocking, std::move(walk));
  runtime::Caught<WalkOutcome> walked = co_await std::move(walking);
  if (!walked.ok()) {
    log::warn(kReconcilerTarget, "project-drive: recursive walk task panicked",
              {{"root_id", root.root_id}, {"error", walked.failure}});
    co_return std::nullopt;
  }
  co_return std::move(*walked);
}

// The walk's result. Records of paths that a whole cycle of walks no longer
// finds (a file deleted, renamed, or no longer an image) would otherwise
// keep the root from ever counting as quiet, for the life of the process.
// A record made during the cycle is for a candidate its walk met.
void take_walk(ProjectDriveReconciler& reconciler, const WatchRoot& root, bool from_the_start,
               const WalkOutcome& walked, bool state_in_memory, PassReport* report) {
  note_walk_cycle(reconciler, root, from_the_start, walked);
  reconciler.resume_cursors.insert_or_assign(root.key(), walked.resume_cursor);
  if (walked.truncated) {
    reconciler.backlog_pending = true;
    log::debug(kReconcilerTarget,
               "project-drive: recursive pass truncated at a platform bound \xE2\x80\x94 remainder next pass",
               {{"root_id", root.root_id}, {"scheduled", walked.candidates.size()}, {"scanned", walked.visited}});
  }
  if (report != nullptr) {
    report->cycle_start = from_the_start;
    report->cycle_end = walked.resume_cursor.empty();
    report->clean = state_in_memory && walked.candidates.empty() && !walked.listing_gaps && !walked.linked_files;
  }
}

// Admission: out of back-off, and unchanged for the debounce. A file is
// never uploaded in the pass that first sees it in its present state.
std::vector<const WalkCandidate*> admit(PassState& pass, const std::vector<WalkCandidate>& candidates) {
  ProjectDriveReconciler& reconciler = pass.reconciler;
  const auto now = pass.clock.steady_now();
  std::vector<const WalkCandidate*> admitted;
  for (const WalkCandidate& candidate : candidates) {
    const FileKey key = pass.key(candidate.relative_path);
    const FileStamp stamp{candidate.size_bytes, candidate.mtime_ms};
    if (const auto b = reconciler.backoff.find(key); b != reconciler.backoff.end()) {
      if (b->second.stamp() != stamp) {
        reconciler.backoff.erase(b);  // a changed file loses its back-off
      } else if (now < b->second.retry_at) {
        continue;
      }
    }
    const auto seen = reconciler.first_seen.find(key);
    if (seen != reconciler.first_seen.end() && seen->second.stamp() == stamp) {
      if (now - seen->second.seen_at >= pass.root.debounce) {
        admitted.push_back(&candidate);
        pass.admitted_stamps.insert_or_assign(candidate.relative_path, stamp);
      }
      continue;
    }
    reconciler.first_seen.insert_or_assign(key, FirstSeen{stamp.size_bytes, stamp.mtime_ms, now});
  }
  return admitted;
}

// The upload unit of one admitted file.
UploadUnit unit_for(const WalkCandidate& candidate, const WatchRoot& root, const WatchState* state,
                    const DriveContext& context) {
  UploadUnit unit;
  unit.uploader = context.uploader;
  unit.watch_root = root.path;
  unit.file_path = candidate.path;
  unit.relative_path = candidate.relative_path;
  unit.project_id = root.project_id;
  unit.watch_id = root.root_id;
  if (state != nullptr) {
    if (const auto entry = state->shipped.find(candidate.relative_path); entry != state->shipped.end()) {
      unit.shipped_sha256 = entry->second.sha256;
    }
  }
  unit.admitted = FileStamp{candidate.size_bytes, candidate.mtime_ms};
  return unit;
}

// Uploads, at most PASS_MAX_UNITS at once; results are applied one at a
// time, in the order the units finish. No unit starts once the pass stops.
asio::awaitable<void> upload_admitted(PassState& pass, const std::vector<const WalkCandidate*>& admitted,
                                      const DriveContext& context) {
  const auto executor = co_await asio::this_coro::executor;
  // Room for every unit in flight, so a finishing unit never waits to hand in.
  auto done = std::make_shared<DoneChannel>(executor, PASS_MAX_UNITS);
  const WatchState* state = nullptr;
  if (const auto it = pass.reconciler.journals.find(pass.root.key()); it != pass.reconciler.journals.end()) {
    state = &it->second;
  }
  std::size_t next = 0;
  std::size_t running = 0;
  for (;;) {
    while (!pass.stop && running < PASS_MAX_UNITS && next < admitted.size()) {
      UploadUnit unit = unit_for(*admitted[next++], pass.root, state, context);
      auto hand_in = [done](std::exception_ptr error, UnitResult result) {
        UnitDone d;
        if (error) {
          d.failure = runtime::exception_text(error).value_or("unknown failure");
        } else {
          d.result = std::move(result);
        }
        done->try_send(boost::system::error_code{}, std::move(d));
      };
      asio::co_spawn(executor, upload_unit(std::move(unit), context.blocking), std::move(hand_in));
      ++running;
    }
    if (running == 0) break;
    UnitDone finished = co_await done->async_receive(asio::use_awaitable);
    --running;
    if (!finished.result) {
      log::warn(kReconcilerTarget, "project-drive: recursive upload unit panicked",
                {{"root_id", pass.root.root_id}, {"error", finished.failure}});
      continue;
    }
    pass.apply(*finished.result);
  }
}

// Persists the root's watch state; a failure is logged, the pass goes on.
// True when the state file holds the state.
asio::awaitable<bool> persist_journal(ProjectDriveReconciler& reconciler, const WatchRoot& root,
                                      const std::string& state_id, const DriveContext& context) {
  const WatchKey watch_key = root.key();
  // Written from the state in place, piece by piece: nothing changes this
  // root's state while the pass awaits the store.
  const WatchState* state = &reconciler.journals.at(watch_key);
  std::uint64_t bytes = 0;
  auto store = [dir = *reconciler.journal_dir, id = state_id, state, &bytes] {
    return store_watch_state(dir, id, *state, &bytes);
  };
  auto storing = runtime::run_blocking_caught(context.blocking, std::move(store));
  runtime::Caught<Result<void>> stored = co_await std::move(storing);
  const std::size_t entries = state->shipped.size();
  if ((bytes >= WATCH_STATE_WARN_BYTES || entries >= WATCH_STATE_WARN_ENTRIES) &&
      reconciler.state_size_warned.insert(watch_key).second) {
    log::warn(kReconcilerTarget, "project-drive: watch state nears its size cap",
              {{"root_id", root.root_id},
               {"bytes", bytes},
               {"cap", WATCH_STATE_MAX_BYTES},
               {"entries", entries},
               {"entry_cap", WATCH_STATE_MAX_ENTRIES}});
  }
  if (!stored.ok()) {
    log::warn(kReconcilerTarget, "project-drive: failed to persist journal",
              {{"root_id", root.root_id}, {"error", "spawn_blocking join: " + stored.failure}});
    co_return false;
  }
  if (!stored->ok()) {
    log::warn(kReconcilerTarget, "project-drive: failed to persist journal",
              {{"root_id", root.root_id}, {"error", stored->error().message()}});
    co_return false;
  }
  co_return true;
}

// After the pass: the root's state stays in memory only while all kept
// states fit the drive's bound together; otherwise only its digests are
// kept, when they fit, and else nothing, its state to be read again from
// its file when needed. A state whose file does not hold it (`unsaved`: its
// store failed) is kept whole: its shipments would otherwise be lost.
// True when the state was dropped.
bool keep_within_bound(ProjectDriveReconciler& reconciler, const WatchRoot& root) {
  const WatchKey watch_key = root.key();
  reconciler.kept_state_bytes.erase(watch_key);
  if (!reconciler.journal_dir) return false;
  std::uint64_t others = 0;
  for (const auto& [key, kept] : reconciler.kept_state_bytes) others += kept;
  const auto fits = [&](std::uint64_t bytes) { return others + bytes <= reconciler.kept_states_bound; };
  const auto journal = reconciler.journals.find(watch_key);
  if (journal != reconciler.journals.end()) {
    SkipMap& settled = settled_of(reconciler, root);
    const std::uint64_t bytes = kept_state_bytes(journal->second, &settled);
    if (reconciler.unsaved_states.contains(watch_key) || fits(bytes)) {
      reconciler.settled_digests.erase(watch_key);
      reconciler.kept_state_bytes.emplace(watch_key, bytes);
      return false;
    }
    drop_state(reconciler, root);
    return true;
  }
  const auto digests = reconciler.settled_digests.find(watch_key);
  if (digests == reconciler.settled_digests.end()) return false;
  if (fits(digests->second.bytes())) {
    reconciler.kept_state_bytes.emplace(watch_key, digests->second.bytes());
  } else {
    reconciler.settled_digests.erase(digests);
  }
  return false;
}

asio::awaitable<Result<void>> visit_root(ProjectDriveReconciler& reconciler, const WatchRoot& root,
                                         const std::string& state_id, const DriveContext& context, PassReport* report,
                                         runtime::PeerBytes& charge) {
  const WatchKey watch_key = root.key();
  if (report != nullptr) *report = PassReport{};
  // A state dropped to keep within the drive's bound was read before: its
  // reading again is no first load.
  const bool state_in_memory = !reconciler.journal_dir || reconciler.journals.contains(watch_key) ||
                               reconciler.dropped_states.contains(watch_key);

  // The watch state, read unless it is in memory or its digests are.
  if (reconciler.journal_dir && !reconciler.journals.contains(watch_key) &&
      !reconciler.settled_digests.contains(watch_key)) {
    auto reading = read_journal(reconciler, root, state_id, context, charge);
    if (!co_await std::move(reading)) co_return ok();
  }

  // What the walk leaves out.
  if (!keep_charge_of_held(reconciler, root, context, charge)) co_return ok();
  WalkSkips skips = walk_skips(reconciler, root, context.clock);

  // The walk, from where the last one stopped.
  ResumeCursor cursor;
  if (const auto it = reconciler.resume_cursors.find(watch_key); it != reconciler.resume_cursors.end()) {
    cursor = it->second;
  }
  const bool from_the_start = cursor.empty();
  auto walking = walk_from(root, cursor, std::move(skips), context);
  const std::optional<WalkOutcome> walked = co_await std::move(walking);
  if (!walked) co_return ok();

  // Its result.
  take_walk(reconciler, root, from_the_start, *walked, state_in_memory, report);
  if (walked->candidates.empty()) co_return ok();

  // Admission.
  PassState pass{reconciler, root, context.clock, {}};
  const std::vector<const WalkCandidate*> admitted = admit(pass, walked->candidates);
  if (admitted.empty()) co_return ok();

  // Walked by its digests: the state is read now, for what it holds of the
  // admitted files and to be written back with them. When it cannot be
  // read they wait, admitted again at the next pass.
  if (reconciler.journal_dir && !reconciler.journals.contains(watch_key)) {
    auto reading = read_journal(reconciler, root, state_id, context, charge);
    if (!co_await std::move(reading)) co_return ok();
    reconciler.settled_digests.erase(watch_key);
    reconciler.kept_state_bytes.erase(watch_key);
    settled_of(reconciler, root);
    if (!keep_charge_of_held(reconciler, root, context, charge)) co_return ok();
  }

  // Uploads.
  auto uploading = upload_admitted(pass, admitted, context);
  co_await std::move(uploading);

  // Persist.
  if (pass.dirty && reconciler.journal_dir) {
    auto persisting = persist_journal(reconciler, root, state_id, context);
    if (co_await std::move(persisting)) {
      reconciler.unsaved_states.erase(watch_key);
    } else {
      reconciler.unsaved_states.insert_or_assign(watch_key, state_id);
    }
  }

  if (pass.stop) co_return upload_error::no_live_parent_session();
  co_return ok();
}

}  // namespace

asio::awaitable<Result<void>> recursive_pass(ProjectDriveReconciler& reconciler, const WatchRoot& root,
                                             std::string state_id, const DriveContext& context, PassReport* report) {
  // What a state read at this pass holds, taken from the budget until the
  // pass is over (and the state dropped or kept within the drive's share).
  runtime::PeerBytes charge;
  auto visiting = visit_root(reconciler, root, state_id, context, report, charge);
  Result<void> visited = co_await std::move(visiting);
  const bool dropped = keep_within_bound(reconciler, root);
  if (dropped || charge.bytes() > 0) {
    // A state was read or dropped: its parse and its entries were many
    // small blocks the allocator would otherwise keep for good.
    charge.release();
    asio::post(context.blocking, [] { runtime::hand_back_memory(); });
  }
  co_return visited;
}

asio::awaitable<bool> store_left_states(ProjectDriveReconciler& reconciler, std::span<const WatchRoot> roots,
                                        const DriveContext& context) {
  if (!reconciler.journal_dir || reconciler.unsaved_states.empty()) co_return false;
  std::unordered_set<WatchKey> named;
  for (const WatchRoot& root : roots) named.insert(root.key());
  std::vector<std::pair<WatchKey, std::string>> left;
  for (const auto& [key, state_id] : reconciler.unsaved_states) {
    if (!named.contains(key) && reconciler.journals.contains(key)) left.emplace_back(key, state_id);
  }
  bool stored = false;
  for (const auto& [key, state_id] : left) {
    WatchRoot root;
    root.project_id = key.project_id;
    root.root_id = key.root_id;
    auto persisting = persist_journal(reconciler, root, state_id, context);
    if (co_await std::move(persisting)) {
      reconciler.unsaved_states.erase(key);
      stored = true;
    }
  }
  co_return stored;
}

}  // namespace vesk::project_drive
