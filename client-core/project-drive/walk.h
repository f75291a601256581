#pragma once
// The walk of a recursive watch root: a bounded, ordered batch of image files
// that are new or changed since they were last shipped, and a cursor from
// which the next walk resumes when this one met its entry cap.
//
// The tree is listed by the platform's walk (platform/fs/walk.h) with
// lstat-style metadata: entries are visited in bytewise name order, links
// are counted but never followed, no folder on another mount than the
// root's and none of the agent's own places is entered, only regular files
// are candidates, and every problem met on the way (a folder that cannot be
// listed, an entry that cannot be read) skips that entry or folder
// silently. Blocking; the recursive pass runs it on the blocking pool.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "client-core/project-drive/keys.h"

namespace vesk::project_drive {

inline constexpr std::size_t WALK_MAX_DEPTH = 32;        // folder levels below the root that are listed
inline constexpr std::uint64_t WALK_MAX_ENTRIES = 20000;  // entries counted per walk
inline constexpr std::size_t PASS_MAX_FILES = 50;         // files per batch
inline constexpr std::uint64_t PASS_MAX_BYTES = 268435456;  // total size of a batch (256 MiB)

// The names from the root down to one entry; empty means "from the start".
using ResumeCursor = std::vector<std::string>;

struct WalkCandidate {
  std::string relative_path;   // names joined with "/"
  std::filesystem::path path;  // the watch root joined with the names
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_ms = 0;

  friend bool operator==(const WalkCandidate&, const WalkCandidate&) = default;
};

struct WalkOutcome {
  std::vector<WalkCandidate> candidates;  // the batch, in bytewise relative-path order
  std::uint64_t visited = 0;              // entries counted by this walk
  bool truncated = false;                 // a bound was met; more work remains
  ResumeCursor resume_cursor;             // the last counted entry when the entry cap stopped the walk, else empty
  // An image file with more than one name was met: it can change through a
  // name outside the tree, which no event inside the tree reports.
  bool linked_files = false;
  // Part of the tree was not listed: a folder below the depth bound, one
  // that could not be opened or listed (the root included), one on another
  // mount, or one of the agent's own places.
  bool listing_gaps = false;
  // Those of the skips' `recorded` paths that the walk met as regular image
  // files it did not leave out as shipped.
  std::unordered_set<std::string> recorded_met;
};

// The shipped files of a root in the compact form the drive keeps between
// passes when the root's whole watch state does not fit its share: the
// first 16 bytes of one SHA-256 per file of its relative path, size and
// last-write time, sorted (128 bits: no two stamps meet short of some 2^64
// tries, and it is what the agent holds for good). It answers what a
// SkipMap of the same files answers (a file is held at exactly the stamp
// it was shipped at; a new path, size or time is not), in 16 bytes a file
// where the map and the state it comes from take some 470 and the path
// three times.
class SettledDigests {
 public:
  SettledDigests() = default;
  explicit SettledDigests(const SkipMap& settled);

  bool holds(std::string_view relative_path, const FileStamp& stamp) const;
  std::size_t size() const { return digests_.size(); }
  // What it takes from the allocator.
  std::uint64_t bytes() const;

 private:
  using Digest = std::array<std::uint8_t, 16>;
  std::vector<Digest> digests_;
};

// What the walk leaves out. A file whose relative path one of the maps holds
// with its present size and time is no candidate; another size or time
// brings it back.
struct WalkSkips {
  // Shipped files (by this process, or according to the root's state
  // file), as a map or in their compact form (at most one of the two);
  // none: nothing counts as shipped. Read while the walk runs: the owner
  // must not change them meanwhile.
  const SkipMap* shipped = nullptr;
  const SettledDigests* shipped_digests = nullptr;
  // Files the caller holds back for now (an unexpired back-off), left out so
  // they cannot fill the batch and starve the rest of the tree.
  SkipMap held_back;
  // Paths the caller keeps a debounce or back-off record for; the walk
  // reports which of them it met (WalkOutcome::recorded_met).
  std::unordered_set<std::string> recorded;
};

// Walks `watch_root` from `cursor`. Candidates are regular files whose name
// ends in .jpg, .jpeg, .png, .gif, .webp or .avif (any ASCII letter case) and
// whose size is at most CAPTURE_MAX_BYTES. Folders deeper than
// WALK_MAX_DEPTH are not listed; after WALK_MAX_ENTRIES counted entries the
// walk stops; the batch takes candidates in order while it stays within
// PASS_MAX_FILES and PASS_MAX_BYTES. Any of these sets `truncated`. Never fails.
WalkOutcome walk_root(const std::filesystem::path& watch_root, const ResumeCursor& cursor, const WalkSkips& skips);

}  // namespace vesk::project_drive
