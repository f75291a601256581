/*
 * Runs the project drive's scans one after another in a loop with no exit of its own, so only an
 * exception ends it. Each round takes a scan plan from the live device policy, scans the planned
 * roots and sleeps for a wait chosen from flags the scan leaves in the reconciler. The loop's
 * coroutine owns the reconciler and lends it to one scan at a time. A wrapper awaits the loop and
 * turns its end into an Error value.
 */
#include "client-core/project-drive/reconciler_task.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "base/runtime/sleep.h"
#include "client-core/project-drive/scan.h"

namespace vesk::project_drive {

std::chrono::steady_clock::duration next_wait(const ProjectDriveReconciler& reconciler) {
  // Both flags are needed: a backlog left by a pass that uploaded nothing waits the full interval
  // instead of being rescanned quickly to no effect.
  if (reconciler.backlog_pending && reconciler.progress_made) return FAST_RESCAN;
  return reconciler.scan_interval;
}

boost::asio::awaitable<std::chrono::steady_clock::duration> scan_once(ProjectDriveReconciler& reconciler,
                                                                      const ReconcilerTask& task,
                                                                      ChangeWatch* changes) {
  // Only the copy of the roots happens under the lock; the revision only
  // ever rises, so it reads as unsigned.
  auto plan_of = [&task](const session::DevicePolicyState& state) {
    return plan_scan(state.admitted_modules, static_cast<std::uint64_t>(state.set_revision), task.gateway_log);
  };
  auto reading = task.live_modules->read(std::move(plan_of));
  ScanPlan plan = co_await std::move(reading);
  const DriveContext context{task.uploader, task.blocking, task.sleeper.clock(), changes};
  // The awaitable is made first: GCC 12 mishandles argument copies of a
  // coroutine called inside a co_await expression.
  auto scanning = scan_roots(reconciler, std::move(plan), context);
  co_await std::move(scanning);
  co_return next_wait(reconciler);
}

boost::asio::awaitable<void> run(ProjectDriveReconciler reconciler, ReconcilerTask task) {
  log::info(kReconcilerTarget, "project-drive reconciler started (scan-only)",
            {{"scan_interval_s", static_cast<std::int64_t>(reconciler.scan_interval.count())}});
  // Owned here so that it outlives every scan, which gets only a raw pointer; that pointer is null
  // when watching is off or could not be opened.
  std::unique_ptr<ChangeWatch> changes;
  if (task.watch_changes) {
    auto opened = ChangeWatch::open();
    if (opened.ok()) {
      changes = std::move(opened).value();
    } else {
      log::debug(kReconcilerTarget, "project-drive: no change notification \xE2\x80\x94 every scan visits every root",
                 {{"error", opened.error().message()}});
    }
  }
  for (;;) {
    auto scanning = scan_once(reconciler, task, changes.get());
    // The wait starts when the scan ends, so scans never overlap: a 20 s scan with a 60 s wait
    // puts the starts 80 s apart.
    const auto wait = co_await std::move(scanning);
    auto sleeping = task.sleeper.sleep_for(wait);
    co_await std::move(sleeping);
  }
}

Error reconciler_end_error(std::exception_ptr failure) {
  // Tested first because rethrowing a null exception_ptr is undefined; null means the body
  // returned normally.
  if (!failure) return Error(ReconcilerTaskErrc::ExitedUnexpectedly, "project-drive reconciler exited unexpectedly");
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    // Asio reports a cancelled operation with this code, so cancellation is told apart from other
    // exceptions.
    if (e.code() == boost::asio::error::operation_aborted) {
      return Error(ReconcilerTaskErrc::TaskFailed, std::string("project-drive reconciler task failed: ") + e.what());
    }
    return Error(ReconcilerTaskErrc::Panicked, std::string("project-drive reconciler panicked: ") + e.what());
  } catch (const std::exception& e) {
    return Error(ReconcilerTaskErrc::Panicked, std::string("project-drive reconciler panicked: ") + e.what());
  } catch (...) {
    return Error(ReconcilerTaskErrc::Panicked, "project-drive reconciler panicked: unknown exception");
  }
}

boost::asio::awaitable<Error> watch_reconciler(boost::asio::awaitable<void> body) {
  std::exception_ptr failure;
  try {
    co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return reconciler_end_error(failure);
}

boost::asio::awaitable<Error> run_until_failure(ProjectDriveReconciler reconciler, ReconcilerTask task) {
  auto body = run(std::move(reconciler), task);
  co_return co_await watch_reconciler(std::move(body));
}

}  // namespace vesk::project_drive
