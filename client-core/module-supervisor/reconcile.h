#pragma once
// The reconcile loop: one task that keeps the running modules in line with
// the desired module set. Each pass sweeps install leftovers, reads the
// desired set, refuses assignments that cannot be honoured, stops what is no
// longer wanted or has changed, tidies the status and back-off records and
// starts what should run; then the task waits for the interval or a wake-up.
// A pass has no failure outcome: every failure is logged and recorded in the
// module's status entry, and the loop goes on.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>

#include "client-core/module-supervisor/supervisor.h"

namespace vesk::module_supervisor {

// Configuration carriers: settings other parts of the agent read from the
// desired set; no process ever runs for them.
inline constexpr std::string_view kFileDeliverCarrier = "vesk.file-deliver";
inline constexpr std::string_view kFileWatchCarrier = "vesk.file-watch";

// A staging folder this old (by its last write) belongs to no install that
// is still going on.
inline constexpr std::chrono::seconds kStagingOrphanAge{3600};
// How long the stop phase gives one module to end, its stop message
// included, before aborting it.
inline constexpr std::chrono::seconds kStopWait{6};

// Removes the ".staging-" entries of `modules_root` last written at least
// kStagingOrphanAge before `now` (entries dated in the future stay). Links
// are removed, never followed. Listing faults end the sweep silently.
// Blocking.
void sweep_staging(const std::filesystem::path& modules_root, std::chrono::system_clock::time_point now);

// The stop phase of a pass; the caller holds the running map's lock for the
// whole call. Stops every running module that is not in `desired`, whose
// desired fingerprint changed or whose session has ended (reaped), each
// removed from the map. A stopped module is told why ("no_longer_desired",
// "version_change", "assignment_changed"), signalled, given kStopWait to end
// (a full input queue only within that time, the signal then going without
// the message), aborted otherwise, and shown "stopped".
boost::asio::awaitable<void> stop_modules_locked(ModuleSupervisor& supervisor,
                                                 const std::map<ModuleKey, DesiredModule>& desired);

// How long the agent's own stop gives its modules, all at once, to end:
// each session's grace after its shutdown signal (3 s), and a little more
// for it to be reaped. A stop request's time (10 s) covers the command in
// flight and then this, cut to what is left of it.
inline constexpr std::chrono::seconds kAgentStopWait{4};

// The agent's stop: every running module leaves `running` at once, its
// input closed (the module reads the end of its input) and its shutdown
// signalled; a session that has not ended within `wait` of that (the
// caller's, at most kAgentStopWait) is aborted (its process killed, with
// all it started). Takes the running map's lock; when it returns no module
// session is left, and none holds the supervisor.
boost::asio::awaitable<void> stop_all_modules(ModuleSupervisor& supervisor,
                                              std::chrono::steady_clock::duration wait);

// One reconcile pass; sets reconciled_once at its end.
boost::asio::awaitable<void> reconcile_pass(std::shared_ptr<ModuleSupervisor> supervisor);

// Forever: a pass, then the interval (counted from the pass's end) or a
// wake-up, whichever comes first. Wake-ups during a pass are kept as one.
boost::asio::awaitable<void> supervisor_task(std::shared_ptr<ModuleSupervisor> supervisor);

}  // namespace vesk::module_supervisor
