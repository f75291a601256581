#include "client-core/project-drive/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "base/digest/digest.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "client-core/project-drive/capture.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/walk.h"
#include "platform/identity/identity.h"

namespace vesk::project_drive {
namespace {

// The state of one walk.
struct RecursiveWalker {
  const std::filesystem::path& root;
  const WalkSkips& skips;
  std::vector<WalkCandidate> candidates;
  std::vector<std::string> names;         // from the root to the folder being listed
  std::vector<std::string> last_visited;  // the last entry counted
  std::vector<std::string_view> scratch;  // names of the entry being looked at
  std::uint64_t visited = 0;
  bool stopped = false;
  bool too_deep = false;
  bool linked_files = false;
  bool listing_gaps = false;
  std::unordered_set<std::string> recorded_met;
};

bool is_image_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A name whose only '.' is its first character has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext) || ext.size() > 4) return false;
  const std::string lower = text::ascii_lower(ext);
  static constexpr std::array<std::string_view, 6> kImages = {"jpg", "jpeg", "png", "gif", "webp", "avif"};
  return std::find(kImages.begin(), kImages.end(), lower) != kImages.end();
}

bool held_in(const SkipMap& map, const std::string& relative_path, const FileStamp& stamp) {
  const auto it = map.find(relative_path);
  return it != map.end() && it->second == stamp;
}

// The path, a NUL (which no name holds) and the stamp's two numbers, eight
// bytes each, least significant first.
std::array<std::uint8_t, 16> settled_digest(std::string_view relative_path, const FileStamp& stamp, std::string& scratch) {
  scratch.assign(relative_path);
  scratch.push_back('\0');
  const auto put = [&](std::uint64_t value) {
    for (int i = 0; i < 8; ++i) scratch.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(stamp.size_bytes);
  put(static_cast<std::uint64_t>(stamp.mtime_ms));
  const Sha256Digest whole = sha256(std::string_view(scratch));
  std::array<std::uint8_t, 16> first{};
  std::copy_n(whole.begin(), first.size(), first.begin());
  return first;
}

void consider_file(RecursiveWalker& w, const std::string& name, const struct stat& st) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > CAPTURE_MAX_BYTES) return;
  w.scratch.assign(w.names.begin(), w.names.end());
  w.scratch.push_back(name);
  // The names come from the listing, so this is what check_capture_path
  // gives for the root joined with them.
  Result<std::string> relative = relative_path_of(w.scratch);
  if (!relative.ok()) return;
  const FileStamp stamp{size, mtime_ms(st.st_mtim)};
  if (w.skips.shipped != nullptr && held_in(*w.skips.shipped, *relative, stamp)) return;
  if (w.skips.shipped_digests != nullptr && w.skips.shipped_digests->holds(*relative, stamp)) return;
  if (!w.skips.recorded.empty() && w.skips.recorded.contains(*relative)) w.recorded_met.insert(*relative);
  if (held_in(w.skips.held_back, *relative, stamp)) return;
  std::filesystem::path full = w.root;
  for (const std::string& n : w.names) full /= n;
  full /= name;
  w.candidates.push_back(WalkCandidate{std::move(relative).value(), std::move(full), stamp.size_bytes, stamp.mtime_ms});
}

// The platform's walk below the held watch root, which follows no link,
// enters no other mount and none of the agent's own places; names in byte
// order. Until the walk has passed the resume cursor, the entries before it
// on each level of its way are left alone and the folders on its way are
// entered without being counted again.
class DriveVisitor : public platform::fs::WalkVisitor {
 public:
  DriveVisitor(RecursiveWalker& w, const ResumeCursor& cursor) : w_(w), cursor_(cursor) {}

  platform::fs::WalkStep visit(const platform::fs::WalkEntry& entry) override {
    using platform::fs::EntryKind;
    using platform::fs::WalkStep;
    const std::string name(entry.name);
    // The walk is in the folder the cursor names down to `matched_`.
    if (entry.depth == matched_ + 1 && matched_ < cursor_.size()) {
      const auto order = name <=> cursor_[matched_];
      if (order < 0) return WalkStep::Skip;  // visited by an earlier walk
      if (order == 0) {
        // On the way to where the last walk stopped: not counted again.
        if (entry.kind != EntryKind::Folder) return WalkStep::Skip;
        return enter(entry, true);
      }
    }
    if (w_.visited >= WALK_MAX_ENTRIES) {
      w_.stopped = true;
      return WalkStep::Stop;
    }
    ++w_.visited;
    // Reuses the strings' storage: this runs for every entry of the tree.
    w_.last_visited.resize(w_.names.size() + 1);
    for (std::size_t i = 0; i < w_.names.size(); ++i) w_.last_visited[i].assign(w_.names[i]);
    w_.last_visited.back().assign(name);

    if (entry.kind == EntryKind::Folder) return enter(entry, false);
    // Only a file whose name is an image's can be a candidate: nothing
    // else needs its metadata. Links, FIFOs, sockets and devices are
    // counted and left alone.
    if (entry.kind != EntryKind::File || !is_image_name(name)) return WalkStep::Skip;
    Result<struct stat> st = entry.look();
    if (!st.ok() || !S_ISREG(st->st_mode)) return WalkStep::Skip;
    if (st->st_nlink > 1) w_.linked_files = true;
    consider_file(w_, name, *st);
    return WalkStep::Skip;
  }

  platform::fs::WalkStep entered(const platform::fs::WalkEntry& entry, int /*folder_fd*/) override {
    w_.names.emplace_back(entry.name);
    if (entering_on_cursor_) ++matched_;
    on_cursor_.push_back(entering_on_cursor_);
    entering_on_cursor_ = false;
    return platform::fs::WalkStep::Continue;
  }

  platform::fs::WalkStep left(const platform::fs::WalkEntry& /*entry*/) override {
    w_.names.pop_back();
    if (on_cursor_.back()) --matched_;
    on_cursor_.pop_back();
    return platform::fs::WalkStep::Continue;
  }

  platform::fs::WalkStep left_out(const platform::fs::WalkEntry& entry, platform::fs::LeftOut why) override {
    entering_on_cursor_ = false;
    if (why == platform::fs::LeftOut::BeyondLimits) {
      w_.too_deep = true;
    } else if (entry.kind == platform::fs::EntryKind::Folder) {
      // Not listed: a folder that could not be opened or listed, one on
      // another mount, one of the agent's own places.
      w_.listing_gaps = true;
    }
    return platform::fs::WalkStep::Continue;
  }

 private:
  platform::fs::WalkStep enter(const platform::fs::WalkEntry& /*entry*/, bool on_cursor) {
    entering_on_cursor_ = on_cursor;
    return platform::fs::WalkStep::Continue;
  }

  RecursiveWalker& w_;
  const ResumeCursor& cursor_;
  std::size_t matched_ = 0;           // cursor names the folder the walk is in lies on
  std::vector<bool> on_cursor_;       // per folder entered: one of the cursor's
  bool entering_on_cursor_ = false;   // the folder visit() let in is the cursor's
};

}  // namespace

SettledDigests::SettledDigests(const SkipMap& settled) {
  digests_.reserve(settled.size());
  std::string scratch;
  for (const auto& [path, stamp] : settled) digests_.push_back(settled_digest(path, stamp, scratch));
  std::sort(digests_.begin(), digests_.end());
}

bool SettledDigests::holds(std::string_view relative_path, const FileStamp& stamp) const {
  std::string scratch;
  return std::binary_search(digests_.begin(), digests_.end(), settled_digest(relative_path, stamp, scratch));
}

std::uint64_t SettledDigests::bytes() const { return digests_.capacity() * sizeof(Digest); }

WalkOutcome walk_root(const std::filesystem::path& watch_root, const ResumeCursor& cursor, const WalkSkips& skips) {
  RecursiveWalker w{watch_root, skips, {}, {}, {}, {}, 0, false, false, false, false, {}};
  WalkOutcome out;
  // The root as the trusted way reaches it (a folder on the way that
  // someone re-pointed lists nothing). A root that is itself root's link is
  // listed through it; the capture refuses its files later, because the
  // root descriptor is then no plain folder.
  // Listed as the root's owner: a folder below it that user may not read
  // is a gap, never listed with root's rights.
  Result<platform::fs::HeldRoot> held = hold_watch_root(watch_root);
  Result<void> listed = held ? platform::identity::run_as(held->owner, [&] {
                                 DriveVisitor visitor(w, cursor);
                                 platform::fs::WalkLimits limits;
                                 limits.max_depth = WALK_MAX_DEPTH + 1;
                                 limits.leave_out_failures = true;
                                 if (!platform::fs::walk_tree(held->folder.get(), visitor, limits)) {
                                   w.listing_gaps = true;
                                 }
                               })
                             : Result<void>(std::move(held).error());
  if (!listed) w.listing_gaps = true;

  std::sort(w.candidates.begin(), w.candidates.end(),
            [](const WalkCandidate& a, const WalkCandidate& b) { return a.relative_path < b.relative_path; });
  std::uint64_t bytes = 0;
  std::size_t taken = 0;
  for (; taken < w.candidates.size(); ++taken) {
    const std::uint64_t size = w.candidates[taken].size_bytes;
    if (taken >= PASS_MAX_FILES || bytes + size > PASS_MAX_BYTES) break;
    bytes += size;
  }
  const bool cut = taken < w.candidates.size();
  w.candidates.resize(taken);

  out.candidates = std::move(w.candidates);
  out.visited = w.visited;
  out.truncated = w.stopped || w.too_deep || cut;
  out.linked_files = w.linked_files;
  out.listing_gaps = w.listing_gaps || w.too_deep;
  out.recorded_met = std::move(w.recorded_met);
  if (w.stopped) out.resume_cursor = std::move(w.last_visited);
  return out;
}

}  // namespace vesk::project_drive
