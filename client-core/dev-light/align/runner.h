#pragma once
// The alignment runner: everything between a checked align command and the
// apply step. It refuses plans with case clashes, answers an alignment the
// root's journal already records, sorts out the backup folder an earlier
// alignment left beside the root, checks that the root is a real folder and
// that its volume has room for a second copy of the tree, then runs the
// apply step and removes the staging folder. Synchronous: it runs on the
// align command's blocking thread, reaching the volume's free space only
// through the bridge.
//
// Beside the root R (parent P, canonical parent Pc, name N) it knows:
//   Pc/N.align-staging      disposable: removed before and after every apply;
//   Pc/N.align-backup       the tree from before the last completed swap, or
//                           the live tree of a swap stopped between its two
//                           renames;
//   Pc/N.align-backup-<id>  old trees of completed alignments, one per
//                           earlier id, kept until the operator removes them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client-core/dev-light/align/apply.h"
#include "client-core/dev-light/align/plan.h"

namespace vesk::dev_light::align {

// An aside folder left by an earlier alignment, as the space refusal lists it.
struct StaleBackup {
  std::string path;
  std::uint64_t size = 0;
  bool operator==(const StaleBackup&) const = default;
};

struct CaseClashes {
  std::vector<std::pair<std::string, std::string>> pairs;
  bool operator==(const CaseClashes&) const = default;
};
struct InsufficientSpace {
  std::uint64_t tree_bytes = 0;  // the live tree, without the margin the test adds
  std::uint64_t free_bytes = 0;
  std::vector<StaleBackup> stale_backups;
  bool operator==(const InsufficientSpace&) const = default;
};
struct AlreadyApplied {
  std::string backup;  // as the journal names it
  bool operator==(const AlreadyApplied&) const = default;
};

using AlignRunOutcome = std::variant<outcome::Applied, CaseClashes, outcome::Race, InsufficientSpace, AlreadyApplied,
                                     outcome::SpecialNodes, outcome::RolledBack, outcome::Failed>;

// Room asked beyond the tree's own size: a tenth of it plus 64 MiB.
inline constexpr std::uint64_t kSpaceMarginBytes = 67'108'864;
// The free bytes an alignment of a tree of `tree` bytes asks for,
// saturating at the largest 64-bit value.
std::uint64_t space_needed(std::uint64_t tree);
inline constexpr std::size_t kMaxBackupSuffix = 48;
// What one name in a folder may hold, in bytes, and the fewest characters of
// an alignment's id an aside name keeps: a root whose aside name cannot
// hold them is refused before anything is made beside it, as its aside
// would fail once its first backup has to be set aside.
inline constexpr std::size_t kNameMaxBytes = 255;
inline constexpr std::size_t kMinAsideSuffix = 8;

struct AlignRunRequest {
  // The folder the root lies in, opened by the caller and held until the
  // run returns: held as a places root (held_parent), through whose own
  // methods every sibling of the root is reached by name, judged where it
  // lands and acted on as the folder's owner.
  int parent_fd = -1;
  // The root as the caller opened and judged it, held likewise; -1 when the
  // root was missing then. The run works on this folder only: a root whose
  // name leads elsewhere by the time the run looks is refused.
  int root_fd = -1;
  // The root as configured: what messages and the journal name.
  std::filesystem::path root;
  const AlignPlan* plan = nullptr;
  std::string alignment_id;
  std::string target_base_manifest_hash;
  std::string observed_base_manifest_hash;
  std::string checkpoint_receipt_id;
  std::string observed_tree_hash;
  std::string new_pin;  // the complete bytes of the new base pin
  AlignSyncBridge* bridge = nullptr;
  // Every rename of the runner and of the swap: never over an existing path.
  RenameFn rename = rename_no_replace;
};

AlignRunOutcome run_alignment(const AlignRunRequest& request);

// The folders beside a root, derived the same way by the runner and by the
// handler's recovery before it. Names for messages and the journal: the
// folders themselves are reached below the held parent.
struct AlignPaths {
  std::filesystem::path parent;        // P, as given
  std::filesystem::path canonical;     // Pc: the held parent's own path, P itself when it cannot be read
  std::string name;                    // N
  std::filesystem::path staging;       // Pc/N.align-staging
  std::filesystem::path backup;        // Pc/N.align-backup
  std::filesystem::path aside(std::string_view alignment_id) const;  // Pc/N.align-backup-<suffix>
};

// "la root non ha un genitore" or "nome della root non rappresentabile"
// (no final name, or one that is not valid UTF-8). `parent_fd` is the
// root's folder as held: its path is read from the descriptor, never
// resolved from the name again.
Result<AlignPaths> align_paths(const std::filesystem::path& root, int parent_fd);

// The state a swap stopped between its two renames leaves: the root gone,
// the old tree in the backup folder and the new one, whose journal names
// that backup folder, still in the staging folder. Only then is the backup
// renamed back to the root; a backup folder beside a missing root without
// that journal is the older tree of a completed alignment whose workspace
// was removed since, and putting it back would revive and push a stale
// tree, so it is refused and nothing is touched.
//
// Called when the root is missing and the backup folder exists. true: the
// tree was put back. A failure is the operator's text. The staging journal
// is read and the rename made below the root's folder `parent_fd`.
Result<bool> restore_interrupted_swap(const AlignPaths& paths, int parent_fd, const std::filesystem::path& root,
                                      const RenameFn& rename);

// The characters of the id that are ASCII letters, digits, "-" or "_", in
// order, at most 48 of them.
std::string backup_suffix(std::string_view alignment_id);

// Bytes below the open folder `folder_fd`, as the disk holds them: links
// are never followed nor counted, sub-folders are summed the same way, other
// entries count their allocated blocks (a sparse file what it holds, not
// the size it claims); what cannot be listed or read counts 0. The walk of
// the snapshot's path limits: nothing beyond them, nor on another mount, is
// counted. Saturates at the largest 64-bit value.
std::uint64_t tree_bytes(int folder_fd);

// The aside folders of root name `name` in the open folder `parent_fd` (the
// folder the root lies in, held by the caller) with their sizes, in byte
// order of path, then size. Only real folders are listed: an entry under an
// aside name that is a link or anything else is neither followed nor
// measured. `shown_parent` is the folder as the paths listed name it. Only
// listed, never removed.
std::vector<StaleBackup> stale_backups(int parent_fd, std::string_view name,
                                       const std::filesystem::path& shown_parent);

}  // namespace vesk::dev_light::align
