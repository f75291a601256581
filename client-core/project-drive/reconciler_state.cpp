#include "client-core/project-drive/reconciler_state.h"

#include <algorithm>
#include <limits>

namespace vesk::project_drive {
namespace {

std::uint32_t next_attempt(std::uint32_t previous) {
  return previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1;
}

BackoffEntry entry_after(const Clock& clock, std::chrono::seconds delay, std::uint64_t size_bytes,
                         std::int64_t mtime_ms, std::uint32_t previous_attempt) {
  return BackoffEntry{clock.steady_now() + delay, size_bytes, mtime_ms, next_attempt(previous_attempt)};
}

// The nodes of both maps, the entry's fields and its digest's block, as
// measured at short paths.
constexpr std::uint64_t kKeptEntryBytes = 320;

}  // namespace

std::uint64_t kept_state_bytes(const WatchState& state, const SkipMap* settled) {
  std::uint64_t bytes = 0;
  for (const auto& [name, entry] : state.shipped) bytes += kKeptEntryBytes + 2 * name.size();
  if (settled != nullptr) {
    for (const auto& [name, stamp] : *settled) bytes += name.size();
    // Stamps of files this process shipped that the state file did not list.
    if (settled->size() > state.shipped.size()) bytes += (settled->size() - state.shipped.size()) * kKeptEntryBytes;
  }
  return bytes;
}

ProjectDriveReconciler new_reconciler() { return ProjectDriveReconciler{}; }

ProjectDriveReconciler set_journal_dir(ProjectDriveReconciler reconciler, platform::fs::HeldFolder dir) {
  reconciler.journal_dir = std::move(dir);
  return reconciler;
}

BackoffEntry backoff_after_failure(const Clock& clock, std::uint64_t size_bytes, std::int64_t mtime_ms,
                                   std::uint32_t previous_attempt) {
  const std::chrono::seconds delay = previous_attempt < 4 ? BACKOFF_BASE * (1 << previous_attempt) : BACKOFF_CAP;
  return entry_after(clock, delay, size_bytes, mtime_ms, previous_attempt);
}

BackoffEntry backoff_after_rate_limit(const Clock& clock, std::uint64_t size_bytes, std::int64_t mtime_ms,
                                      std::uint32_t previous_attempt, std::uint64_t retry_after_s) {
  const auto capped = std::min<std::uint64_t>(retry_after_s, static_cast<std::uint64_t>(BACKOFF_CAP.count()));
  const std::chrono::seconds delay(static_cast<std::int64_t>(capped));
  return entry_after(clock, delay, size_bytes, mtime_ms, previous_attempt);
}

std::uint64_t retry_in_s(const BackoffEntry& entry, const Clock& clock) {
  const auto left = entry.retry_at - clock.steady_now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
}

}  // namespace vesk::project_drive
