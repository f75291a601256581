#include "client-core/project-drive/scan.h"

#include <boost/asio/post.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/runtime/memory.h"
#include "client-core/project-drive/capture.h"
#include "client-core/project-drive/change_watch.h"
#include "client-core/project-drive/errors.h"
#include "client-core/project-drive/journal.h"
#include "client-core/project-drive/upload.h"
#include "platform/fs/held_folder.h"
#include "platform/identity/identity.h"

namespace vesk::project_drive {
ScanPlan plan_scan(std::span<const records::DesiredModule> modules, std::uint64_t revision,
                   const log::PeerLog& log) {
  const std::set<WatchKey> refused = refused_root_keys(modules, log);
  return ScanPlan{read_watch_roots(modules, refused, log), revision};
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
  auto storing = store_left_states(reconciler, plan.roots, context);
  const bool stored = co_await std::move(storing);
  forget_left_roots(reconciler, plan.roots);
  // A stored state was forgotten: its entries were many small blocks the
  // allocator would otherwise keep for good.
  if (stored) boost::asio::post(context.blocking, [] { runtime::hand_back_memory(); });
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
  // The root by the trusted way, held (a way someone changed is refused,
  // nothing looked at below it); the file's name looked up in it as the
  // root's owner. A link at the file's name is no file to upload (its
  // capture refuses it): absent, not followed, so it neither settles nor
  // warns.
  VESK_ASSIGN_OR_RETURN(platform::fs::HeldRoot held,
                        hold_watch_root(path.parent_path(), platform::fs::AbsentRoot::Report));
  if (!held.folder) return std::optional<FileStamp>();
  const platform::fs::HeldFolder folder(std::move(held.folder), held.path);
  const std::string name = path.filename().string();
  Result<Result<std::optional<FileStamp>>> done =
      platform::identity::run_as_owner(held.owner, [&]() -> Result<std::optional<FileStamp>> {
        Result<struct stat> st = folder.look(name);
        if (!st.ok()) {
          const int* detail = st.error().detail<int>();
          const int err = detail != nullptr ? *detail : EIO;
          // Not there: absent, not an error.
          if (err == ENOENT || err == ENOTDIR) return std::optional<FileStamp>();
          return os_error(err);
        }
        if (!S_ISREG(st->st_mode)) return std::optional<FileStamp>();
        return std::optional<FileStamp>(FileStamp{static_cast<std::uint64_t>(st->st_size), mtime_ms(st->st_mtim)});
      });
  if (!done) return Error(ProjectDriveErrc::PermissionDenied, "watch root owner's identity: " + done.error().message());
  return std::move(*done);
}

namespace {

// One allowed file, step by step. Each step either leaves what the next one
// needs in the members or says the scan of this file ends here.
class FileScan {
 public:
  FileScan(ProjectDriveReconciler& reconciler, const WatchRoot& root, std::string name, const DriveContext& context)
      : reconciler_(reconciler),
        root_(root),
        name_(std::move(name)),
        context_(context),
        clock_(context.clock),
        key_{root.project_id, root.root_id, name_},
        path_(root.path / name_) {}

  boost::asio::awaitable<Result<void>> run() {
    auto stating = read_stamp();
    if (!co_await std::move(stating)) co_return ok();
    if (unchanged_since_shipped()) co_return ok();
    now_ = clock_.steady_now();
    if (backing_off()) co_return ok();
    if (still_settling()) co_return ok();
    auto capturing = capture();
    if (!co_await std::move(capturing)) co_return ok();
    if (changed_while_read()) co_return ok();
    if (only_time_moved()) co_return ok();
    auto uploading = upload_and_record();
    co_return co_await std::move(uploading);
  }

 private:
  // Metadata; false when there is no file to go on with.
  boost::asio::awaitable<bool> read_stamp() {
    auto read = [path = path_] { return stat_watched_file(path); };
    auto reading = runtime::run_blocking_caught(context_.blocking, std::move(read));
    runtime::Caught<Result<std::optional<FileStamp>>> stat = co_await std::move(reading);
    if (!stat.ok()) {
      log::warn(kReconcilerTarget, "project-drive: stat task panicked",
                {{"path", path_.string()}, {"error", stat.failure}});
      co_return false;
    }
    if (!stat->ok()) {
      log::warn(kReconcilerTarget, "project-drive: cannot stat watched file",
                {{"path", path_.string()}, {"error", stat->error().message()}});
      co_return false;
    }
    if (!stat->value()) {
      reconciler_.first_seen.erase(key_);
      reconciler_.backoff.erase(key_);
      co_return false;
    }
    seen_ = *stat->value();
    co_return true;
  }

  bool unchanged_since_shipped() const {
    const auto it = reconciler_.shipped.find(key_);
    return it != reconciler_.shipped.end() && it->second.stamp() == seen_;
  }

  // A back-off for another stamp is dropped; one for this stamp holds the
  // file until its retry time.
  bool backing_off() {
    if (const auto it = reconciler_.backoff.find(key_); it != reconciler_.backoff.end()) {
      if (it->second.stamp() != seen_) {
        reconciler_.backoff.erase(it);
      } else if (now_ < it->second.retry_at) {
        return true;
      }
    }
    return false;
  }

  // Debounce: a new stamp starts the wait, the same stamp waits it out.
  bool still_settling() {
    const auto first = reconciler_.first_seen.find(key_);
    if (first == reconciler_.first_seen.end() || first->second.stamp() != seen_) {
      reconciler_.first_seen.insert_or_assign(key_, FirstSeen{seen_.size_bytes, seen_.mtime_ms, now_});
      return true;
    }
    return now_ - first->second.seen_at < root_.debounce;
  }

  // The content and its hash; false when it could not be read.
  boost::asio::awaitable<bool> capture() {
    auto capture = [root_path = root_.path, path = path_] { return read_capture(root_path, path); };
    auto capturing = runtime::run_blocking_caught(context_.blocking, std::move(capture));
    runtime::Caught<Result<CapturedFile>> captured = co_await std::move(capturing);
    if (!captured.ok()) {
      log::warn(kReconcilerTarget, "project-drive: capture task panicked",
                {{"path", path_.string()}, {"error", captured.failure}});
      co_return false;
    }
    if (!captured->ok()) {
      log::warn(kReconcilerTarget, "project-drive: capture failed",
                {{"path", path_.string()}, {"error", captured->error().message()}});
      co_return false;
    }
    file_ = std::move(*captured).value();
    captured.value.reset();
    co_return true;
  }

  // Changed while it was read: settle again from what was read.
  bool changed_while_read() {
    if (file_.size_bytes != seen_.size_bytes || file_.mtime_ms != seen_.mtime_ms) {
      reconciler_.first_seen.insert_or_assign(key_, FirstSeen{file_.size_bytes, file_.mtime_ms, clock_.steady_now()});
      return true;
    }
    return false;
  }

  // The same content as shipped: only the time moved.
  bool only_time_moved() {
    if (const auto it = reconciler_.shipped.find(key_);
        it != reconciler_.shipped.end() && it->second.sha256 == file_.sha256) {
      record_shipment(reconciler_, key_, seen_, file_.sha256, false);
      return true;
    }
    return false;
  }

  boost::asio::awaitable<Result<void>> upload_and_record() {
    const std::string sha256 = file_.sha256;
    auto uploading = upload_file(*context_.uploader, root_.project_id, root_.root_id, name_, std::move(file_));
    const Result<FinalizeResponse> uploaded = co_await std::move(uploading);
    if (uploaded.ok()) {
      record_shipped(sha256);
      co_return ok();
    }
    const Error& error = uploaded.error();
    if (error.is(UploadErrc::NoLiveParentSession)) co_return error;
    back_off_after(error);
    co_return ok();
  }

  void record_shipped(const std::string& sha256) {
    reconciler_.first_seen.erase(key_);
    reconciler_.backoff.erase(key_);
    record_shipment(reconciler_, key_, seen_, sha256, false);
    // A root declared recursive before keeps its walk's view in step; one
    // whose state is kept as digests only has its state read again, with
    // this record, when it is next walked as recursive.
    if (const auto it = reconciler_.settled.find(key_.watch()); it != reconciler_.settled.end()) {
      it->second.insert_or_assign(name_, seen_);
    }
    if (reconciler_.settled_digests.erase(key_.watch()) > 0) reconciler_.kept_state_bytes.erase(key_.watch());
  }

  void back_off_after(const Error& error) {
    const auto previous = reconciler_.backoff.find(key_);
    const std::uint32_t attempt = previous == reconciler_.backoff.end() ? 0 : previous->second.attempt;
    if (upload_error::is_rejection(error)) {
      const BackoffEntry entry = backoff_after_failure(clock_, seen_.size_bytes, seen_.mtime_ms, attempt);
      log::warn(kReconcilerTarget, "project-drive: upload rejected \xE2\x80\x94 backing off, will retry",
                {{"root_id", root_.root_id},
                 {"file", name_},
                 {"error", error.message()},
                 {"attempt", entry.attempt},
                 {"retry_in_s", retry_in_s(entry, clock_)}});
      reconciler_.first_seen.erase(key_);
      reconciler_.backoff.insert_or_assign(key_, entry);
    } else if (error.is(UploadErrc::RateLimited)) {
      const auto delay = upload_error::retry_after(error);
      const BackoffEntry entry = delay
                                     ? backoff_after_rate_limit(clock_, seen_.size_bytes, seen_.mtime_ms, attempt, *delay)
                                     : backoff_after_failure(clock_, seen_.size_bytes, seen_.mtime_ms, attempt);
      log::warn(kReconcilerTarget, "project-drive: upload rate-limited \xE2\x80\x94 backing off, will retry",
                {{"root_id", root_.root_id},
                 {"file", name_},
                 {"error", error.message()},
                 {"attempt", entry.attempt},
                 {"retry_in_s", retry_in_s(entry, clock_)}});
      // The debounce record stays: the retry follows at the first scan after retry_at.
      reconciler_.backoff.insert_or_assign(key_, entry);
    } else {
      // A failing store, a dropped connection or a failing finalize: backs off
      // like a rejection instead of sending the file again at every scan. The
      // debounce record stays, so the retry follows at the first scan after
      // retry_at.
      const BackoffEntry entry = backoff_after_failure(clock_, seen_.size_bytes, seen_.mtime_ms, attempt);
      log::warn(kReconcilerTarget, "project-drive: transient upload failure, will retry",
                {{"root_id", root_.root_id},
                 {"file", name_},
                 {"error", error.message()},
                 {"attempt", entry.attempt},
                 {"retry_in_s", retry_in_s(entry, clock_)}});
      reconciler_.backoff.insert_or_assign(key_, entry);
    }
  }

  ProjectDriveReconciler& reconciler_;
  const WatchRoot& root_;
  const std::string name_;
  const DriveContext& context_;
  const Clock& clock_;
  const FileKey key_;
  const std::filesystem::path path_;
  FileStamp seen_{};
  std::chrono::steady_clock::time_point now_{};
  CapturedFile file_;
};

}  // namespace

boost::asio::awaitable<Result<void>> scan_file(ProjectDriveReconciler& reconciler, const WatchRoot& root,
                                               std::string name, const DriveContext& context) {
  FileScan scan(reconciler, root, std::move(name), context);
  auto scanning = scan.run();
  co_return co_await std::move(scanning);
}

}  // namespace vesk::project_drive
