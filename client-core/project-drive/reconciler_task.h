#pragma once
// The reconciler task: the one long-lived task of the project drive. It scans
// every watch root of the module set in force at once, then every 60 s, or
// 1 s after a scan in which a recursive walk stopped at its bound and still
// uploaded something, so a backlog drains quickly; between scans it does not
// wake, and a recursive tree that nothing touched is not walked again (see
// ChangeWatch). Nothing that happens to a file or a root ends it; it never
// ends by itself, and the daemon treats any end as fatal.
//
// The daemon starts it, after the handler registrations and the state-folder
// check, with
//
//   auto client = new_uploader_http_client(agent_version);   // error: start fails with its text
//   auto uploader = new_uploader(device_id, gateway_base, kernel_base, std::move(client).value(),
//                                shared.session, system_clock());
//   ProjectDriveReconciler r = new_reconciler();
//   r = set_journal_dir(std::move(r), health_folder.below(std::string(kJournalFolderName)));
//   ReconcilerTask task{shared.policy_state, uploader, runtime.blocking_pool(), runtime::real_sleeper()};
//   Error end = co_await run_until_failure(std::move(r), task);   // raced with the gateway session
//
// and, when that completes first, stops as after a failed gateway run with
// `end` as its run error (exit 1).
// The pool and the sleeper must outlive the task.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string_view>

#include "base/error/error.h"
#include "base/log/peer_log.h"
#include "client-core/project-drive/change_watch.h"
#include "client-core/project-drive/reconciler_state.h"
#include "client-core/project-drive/uploader.h"
#include "client-core/session/state.h"

namespace vesk::runtime {
class BlockingPool;
class Sleeper;
}

namespace vesk::project_drive {

// The wait after a scan whose recursive walk stopped at a bound and uploaded.
inline constexpr std::chrono::seconds FAST_RESCAN{1};

// How the task ended; each is fatal to the daemon.
enum class ReconcilerTaskErrc {
  ExitedUnexpectedly,  // the body returned
  TaskFailed,          // it was cancelled
  Panicked,            // an exception escaped it
};
constexpr std::string_view error_domain(ReconcilerTaskErrc) { return "project_drive_reconciler"; }

// What the task holds for its whole life besides the reconciler's state.
struct ReconcilerTask {
  // The live module set: the admitted desired modules and their revision,
  // read (copied) under the read lock at the start of every scan.
  std::shared_ptr<session::SharedDevicePolicyState> live_modules;
  std::shared_ptr<ProjectDriveUploader> uploader;
  // Metadata reads, captures, walks and state files.
  runtime::BlockingPool& blocking;
  // The waits between scans; its clock is the one of debounce and back-off.
  runtime::Sleeper& sleeper;
  // Leave out the recursive roots that nothing touched since a quiet visit
  // (see ChangeWatch); without it every scan visits every root.
  bool watch_changes = true;
  // The gateway's log share: what the module set makes a scan refuse is
  // the gateway's to pay for.
  log::PeerLog gateway_log = {};
};

// The wait after a scan that left `reconciler`'s flags: FAST_RESCAN when its
// walk stopped at a bound and it still uploaded, else the scan interval.
std::chrono::steady_clock::duration next_wait(const ProjectDriveReconciler& reconciler);

// One scan: the roots and revision of the live module set (WARNs of refused
// roots logged under its read lock, released before any file is touched),
// then every root in order. Returns the wait before the next scan.
// `changes` may be null.
boost::asio::awaitable<std::chrono::steady_clock::duration> scan_once(ProjectDriveReconciler& reconciler,
                                                                      const ReconcilerTask& task,
                                                                      ChangeWatch* changes);

// The task body: INFO "project-drive reconciler started (scan-only)"
// {scan_interval_s}, a scan at once, then a scan after every wait. Never
// returns; cancellation ends it with operation_aborted. Change events only
// spare work: the task still wakes on its own timers alone.
boost::asio::awaitable<void> run(ProjectDriveReconciler reconciler, ReconcilerTask task);

// The daemon's run error for an end of the task: a normal end (no failure)
// "project-drive reconciler exited unexpectedly"; a cancellation
// "project-drive reconciler task failed: " + its text; any other exception
// "project-drive reconciler panicked: " + its text.
Error reconciler_end_error(std::exception_ptr failure);

// Awaits `body` and returns the error its end means. Never throws.
boost::asio::awaitable<Error> watch_reconciler(boost::asio::awaitable<void> body);

// What the daemon awaits: watch_reconciler(run(reconciler, task)).
boost::asio::awaitable<Error> run_until_failure(ProjectDriveReconciler reconciler, ReconcilerTask task);

}  // namespace vesk::project_drive
