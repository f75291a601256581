#include "client-core/project-drive/scan.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "client-core/project-drive/capture.h"
#include "client-core/project-drive/change_watch.h"
#include "client-core/project-drive/errors.h"
#include "client-core/project-drive/journal.h"
#include "client-core/project-drive/upload.h"

namespace vesk::project_drive {
ScanPlan plan_scan(std::span<const records::DesiredModule> modules, std::uint64_t revision) {
  const std::set<WatchKey> refused = refused_root_keys(modules);
  return ScanPlan{read_watch_roots(modules, refused), revision};
}

void note_module_set_revision(ProjectDriveReconciler& reconciler, std::uint64_t revision) {
  if (revision == reconciler.last_module_set_revision) return;
  if (!reconciler.backoff.empty()) {
    log::info(
        kReconcilerTarget, "project-drive: module set changed \xE2\x80\x94 clearing upload backoff",
        {{"from", reconciler.last_module_set_revision}, {"to", revision}, {"cleared", reconciler.backoff.size()}});
    reconciler.backoff.clear();
  }
  reconciler.last_module_set_revision = revision;
}

boost::asio::awaitable<void> scan_roots(ProjectDriveReconciler& reconciler, ScanPlan plan,
                                        const DriveContext& context) {
  reconciler.backlog_pending = false;
  reconciler.progress_made = false;
  note_module_set_revision(reconciler, plan.revision);
  if (context.changes != nullptr) {
    // What the kernel queued since the last scan; no one waits for it.
    auto collect = [changes = context.changes, roots = plan.roots] {
      changes->retain(roots);
      changes->collect();
    };
    co_await runtime::run_blocking(context.blocking, std::move(collect));
  }
  if (plan.roots.empty()) {
    log::debug(kReconcilerTarget, "project-drive: no authorized watch roots yet");
    co_return;
  }
  const std::map<WatchKey, std::string> state_ids = state_file_ids(plan.roots);
  for (const WatchRoot& root : plan.roots) {
    std::string state_id;
    if (const auto it = state_ids.find(root.key()); it != state_ids.end()) state_id = it->second;
    // Each awaitable is made before it is awaited: GCC 12 mishandles argument
    // copies of a coroutine called inside a co_await expression.
    auto visiting = scan_root(reconciler, root, std::move(state_id), context);
    const Result<void> visited = co_await std::move(visiting);
    if (!visited.ok()) {
      log::debug(kReconcilerTarget, "project-drive: no parent session \xE2\x80\x94 ending this scan early");
      co_return;
    }
  }
}

boost::asio::awaitable<Result<void>> scan_root(ProjectDriveReconciler& reconciler, const WatchRoot& root,
                                               std::string state_id, const DriveContext& context) {
  if (root.recursive) {
    ChangeWatch* changes = context.changes;
    if (changes == nullptr) {
      auto passing = recursive_pass(reconciler, root, std::move(state_id), context);
      co_return co_await std::move(passing);
    }
    if (changes->can_skip(root, context.clock.steady_now())) co_return ok();
    // Watched before the visit, so that nothing it misses goes unnoticed.
    auto arm = [changes, root] { changes->arm(root); };
    co_await runtime::run_blocking(context.blocking, std::move(arm));
    PassReport report;
    auto passing = recursive_pass(reconciler, root, std::move(state_id), context, &report);
    Result<void> visited = co_await std::move(passing);
    const VisitReport visit{report.cycle_start, report.cycle_end,
                            visited.ok() && report.clean && !has_pending_records(reconciler, root.key())};
    changes->visited(root, visit, context.clock.steady_now());
    co_return visited;
  }
  for (const std::string& name : root.allowed_file_names) {
    auto scanning = scan_file(reconciler, root, name, context);
    Result<void> file = co_await std::move(scanning);
    if (!file.ok()) co_return file;
  }
  co_return ok();
}

Result<std::optional<FileStamp>> stat_watched_file(const std::filesystem::path& path) {
  // A link at the file's name is no file to upload (its capture refuses
  // it): absent, not followed, so it neither settles nor warns.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    // Not there (or a component of the way is no folder): absent, not an error.
    if (err == ENOENT || err == ENOTDIR) return std::optional<FileStamp>();
    return os_error(err);
  }
  if (!S_ISREG(st.st_mode)) return std::optional<FileStamp>();
  return std::optional<FileStamp>(FileStamp{static_cast<std::uint64_t>(st.st_size), mtime_ms(st.st_mtim)});
}

boost::asio::awaitable<Result<void>> scan_file(ProjectDriveReconciler& reconciler, const WatchRoot& root,
                                               std::string name, const DriveContext& context) {
  const Clock& clock = context.clock;
  const FileKey key{root.project_id, root.root_id, name};
  const std::filesystem::path path = root.path / name;

  // 1. Metadata.
  auto read = [path] { return stat_watched_file(path); };
  auto reading = runtime::run_blocking_caught(context.blocking, std::move(read));
  runtime::Caught<Result<std::optional<FileStamp>>> stat = co_await std::move(reading);
  if (!stat.ok()) {
    log::warn(kReconcilerTarget, "project-drive: stat task panicked",
              {{"path", path.string()}, {"error", stat.failure}});
    co_return ok();
  }
  if (!stat->ok()) {
    log::warn(kReconcilerTarget, "project-drive: cannot stat watched file",
              {{"path", path.string()}, {"error", stat->error().message()}});
    co_return ok();
  }
  if (!stat->value()) {
    reconciler.first_seen.erase(key);
    reconciler.backoff.erase(key);
    co_return ok();
  }
  const FileStamp seen = *stat->value();

  // 2. Unchanged since it was shipped.
  if (const auto it = reconciler.shipped.find(key); it != reconciler.shipped.end() && it->second.stamp() == seen) {
    co_return ok();
  }

  // 3. Back-off.
  const auto now = clock.steady_now();
  if (const auto it = reconciler.backoff.find(key); it != reconciler.backoff.end()) {
    if (it->second.stamp() != seen) {
      reconciler.backoff.erase(it);
    } else if (now < it->second.retry_at) {
      co_return ok();
    }
  }

  // 4. Debounce.
  const auto first = reconciler.first_seen.find(key);
  if (first == reconciler.first_seen.end() || first->second.stamp() != seen) {
    reconciler.first_seen.insert_or_assign(key, FirstSeen{seen.size_bytes, seen.mtime_ms, now});
    co_return ok();
  }
  if (now - first->second.seen_at < root.debounce) co_return ok();

  // 5. Capture.
  auto capture = [root_path = root.path, path] { return read_capture(root_path, path); };
  auto capturing = runtime::run_blocking_caught(context.blocking, std::move(capture));
  runtime::Caught<Result<CapturedFile>> captured = co_await std::move(capturing);
  if (!captured.ok()) {
    log::warn(kReconcilerTarget, "project-drive: capture task panicked",
              {{"path", path.string()}, {"error", captured.failure}});
    co_return ok();
  }
  if (!captured->ok()) {
    log::warn(kReconcilerTarget, "project-drive: capture failed",
              {{"path", path.string()}, {"error", captured->error().message()}});
    co_return ok();
  }
  CapturedFile file = std::move(*captured).value();
  captured.value.reset();

  // 6. Changed while it was read: settle again from what was read.
  if (file.size_bytes != seen.size_bytes || file.mtime_ms != seen.mtime_ms) {
    reconciler.first_seen.insert_or_assign(key, FirstSeen{file.size_bytes, file.mtime_ms, clock.steady_now()});
    co_return ok();
  }

  // 7. The same content as shipped: only the time moved.
  if (const auto it = reconciler.shipped.find(key);
      it != reconciler.shipped.end() && it->second.sha256 == file.sha256) {
    it->second = ShippedRecord{seen.size_bytes, seen.mtime_ms, file.sha256};
    co_return ok();
  }

  // 8. Upload.
  const std::string sha256 = file.sha256;
  auto uploading = upload_file(*context.uploader, root.project_id, root.root_id, name, std::move(file));
  const Result<FinalizeResponse> uploaded = co_await std::move(uploading);
  if (uploaded.ok()) {
    reconciler.first_seen.erase(key);
    reconciler.backoff.erase(key);
    reconciler.shipped.insert_or_assign(key, ShippedRecord{seen.size_bytes, seen.mtime_ms, sha256});
    // A root declared recursive before keeps its walk's view in step.
    if (const auto it = reconciler.settled.find(key.watch()); it != reconciler.settled.end()) {
      it->second.insert_or_assign(name, seen);
    }
    co_return ok();
  }
  const Error& error = uploaded.error();
  if (error.is(UploadErrc::NoLiveParentSession)) co_return error;

  const auto previous = reconciler.backoff.find(key);
  const std::uint32_t attempt = previous == reconciler.backoff.end() ? 0 : previous->second.attempt;
  if (upload_error::is_rejection(error)) {
    const BackoffEntry entry = backoff_after_failure(clock, seen.size_bytes, seen.mtime_ms, attempt);
    log::warn(kReconcilerTarget, "project-drive: upload rejected \xE2\x80\x94 backing off, will retry",
              {{"root_id", root.root_id},
               {"file", name},
               {"error", error.message()},
               {"attempt", entry.attempt},
               {"retry_in_s", retry_in_s(entry, clock)}});
    reconciler.first_seen.erase(key);
    reconciler.backoff.insert_or_assign(key, entry);
  } else if (error.is(UploadErrc::RateLimited)) {
    const auto delay = upload_error::retry_after(error);
    const BackoffEntry entry = delay ? backoff_after_rate_limit(clock, seen.size_bytes, seen.mtime_ms, attempt, *delay)
                                     : backoff_after_failure(clock, seen.size_bytes, seen.mtime_ms, attempt);
    log::warn(kReconcilerTarget, "project-drive: upload rate-limited \xE2\x80\x94 backing off, will retry",
              {{"root_id", root.root_id},
               {"file", name},
               {"error", error.message()},
               {"attempt", entry.attempt},
               {"retry_in_s", retry_in_s(entry, clock)}});
    // The debounce record stays: the retry follows at the first scan after retry_at.
    reconciler.backoff.insert_or_assign(key, entry);
  } else {
    // A failing store, a dropped connection or a failing finalize: backs off
    // like a rejection instead of sending the file again at every scan. The
    // debounce record stays, so the retry follows at the first scan after
    // retry_at.
    const BackoffEntry entry = backoff_after_failure(clock, seen.size_bytes, seen.mtime_ms, attempt);
    log::warn(kReconcilerTarget, "project-drive: transient upload failure, will retry",
              {{"root_id", root.root_id},
               {"file", name},
               {"error", error.message()},
               {"attempt", entry.attempt},
               {"retry_in_s", retry_in_s(entry, clock)}});
    reconciler.backoff.insert_or_assign(key, entry);
  }
  co_return ok();
}

}  // namespace vesk::project_drive
