#include "client-core/project-drive/reconciler_state.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace vesk::project_drive {
namespace {

std::uint32_t next_attempt(std::uint32_t previous) {
  return previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1;
}

BackoffEntry entry_after(const Clock& clock, std::chrono::seconds delay, std::uint64_t size_bytes,
                         std::int64_t mtime_ms, std::uint32_t previous_attempt) {
  return BackoffEntry{clock.steady_now() + delay, size_bytes, mtime_ms, next_attempt(previous_attempt)};
}

// A block of `n` bytes as the allocator hands it out: a header of one
// word, rounded up to 16 bytes, 32 at least.
std::uint64_t block_of(std::uint64_t n) { return std::max<std::uint64_t>(32, (n + 8 + 15) / 16 * 16); }

// A string's own block; none while it fits in place.
std::uint64_t text_block(const std::string& text) {
  return text.capacity() > std::string().capacity() ? block_of(text.capacity() + 1) : 0;
}

// A node of an ordered map: its colour and three links beside the value.
constexpr std::uint64_t kStateNode = 4 * sizeof(void*) + sizeof(std::pair<const std::string, ShippedEntry>);
// A node of a hashed map of strings: its link, the value and the kept hash.
constexpr std::uint64_t kStampNode = sizeof(void*) + sizeof(std::pair<const std::string, FileStamp>) + sizeof(std::size_t);

}  // namespace

std::uint64_t kept_state_bytes(const WatchState& state, const SkipMap* settled) {
  std::uint64_t bytes = 0;
  for (const auto& [name, entry] : state.shipped) {
    bytes += block_of(kStateNode) + text_block(name) + text_block(entry.relative_path) + text_block(entry.sha256);
  }
  if (settled != nullptr) {
    bytes += block_of(settled->bucket_count() * sizeof(void*));
    for (const auto& [name, stamp] : *settled) bytes += block_of(kStampNode) + text_block(name);
  }
  return bytes;
}

void record_shipment(ProjectDriveReconciler& reconciler, const FileKey& key, FileStamp stamp, std::string sha256,
                     bool in_state) {
  reconciler.shipped.insert_or_assign(
      key, ShippedRecord{stamp.size_bytes, stamp.mtime_ms, std::move(sha256), ++reconciler.shipped_order, in_state});
  const std::size_t bound = std::max<std::size_t>(reconciler.shipped_bound, 1);
  if (reconciler.shipped.size() <= bound) return;
  // Down to seven eighths of the bound at once, so that the records are
  // ordered once per eighth of the bound shipped, not at every shipment.
  const std::size_t keep = bound - bound / 8;
  using Record = std::unordered_map<FileKey, ShippedRecord>::iterator;
  std::vector<Record> records;
  records.reserve(reconciler.shipped.size());
  for (auto it = reconciler.shipped.begin(); it != reconciler.shipped.end(); ++it) records.push_back(it);
  const std::size_t drop = records.size() - keep;
  const auto first_to_drop = [](const Record& a, const Record& b) {
    // Held by a watch state before not held; older before newer.
    if (a->second.in_state != b->second.in_state) return a->second.in_state;
    return a->second.order < b->second.order;
  };
  std::nth_element(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(drop - 1), records.end(),
                   first_to_drop);
  for (std::size_t i = 0; i < drop; ++i) reconciler.shipped.erase(records[i]);
}

void forget_left_roots(ProjectDriveReconciler& reconciler, std::span<const WatchRoot> roots) {
  std::unordered_set<WatchKey> named;
  for (const WatchRoot& root : roots) named.insert(root.key());
  const auto left_file = [&](const auto& entry) { return !named.contains(entry.first.watch()); };
  std::erase_if(reconciler.shipped, left_file);
  std::erase_if(reconciler.first_seen, left_file);
  std::erase_if(reconciler.backoff, left_file);
  // A state that changed and could not be stored stays until a store
  // succeeds, named or not: it holds shipments its file does not.
  const auto left = [&](const WatchKey& key) { return !named.contains(key) && !reconciler.unsaved_states.contains(key); };
  const auto left_entry = [&](const auto& entry) { return left(entry.first); };
  std::erase_if(reconciler.journals, left_entry);
  std::erase_if(reconciler.settled, left_entry);
  std::erase_if(reconciler.settled_digests, left_entry);
  std::erase_if(reconciler.kept_state_bytes, left_entry);
  std::erase_if(reconciler.resume_cursors, left_entry);
  std::erase_if(reconciler.walk_cycles, left_entry);
  std::erase_if(reconciler.dropped_states, left);
  std::erase_if(reconciler.state_size_warned, left);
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
