#pragma once
// What an alignment does with every file the old or the new base names,
// decided from the three manifests before anything on disk is touched.
// Pure: no file, network or clock access, and no failure of its own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::dev_light::align {

// Relative path -> SHA-256 text. Both are compared byte for byte: no case
// folding, no separator or hex-case normalisation.
using PathHashes = std::map<std::string, std::string>;

enum class PlanAction { Update, Delete, Preserve, Conflict };

struct PlannedPath {
  std::string path;
  std::optional<std::string> write_sha256;  // only on updates: the target's content
  std::optional<std::string> base_sha256;
  std::optional<std::string> local_sha256;
  std::optional<std::string> target_sha256;
  PlanAction action = PlanAction::Update;

  bool operator==(const PlannedPath&) const = default;
};

struct AlignPlan {
  // Every list in ascending byte order of path; a path is in at most one.
  std::vector<PlannedPath> updates;
  std::vector<PlannedPath> deletes;
  std::vector<PlannedPath> preserved;  // local changes the target left alone
  std::vector<PlannedPath> conflicts;  // changed locally and by the target; left as they are locally
  // (earlier path, later path) whose Unicode lower-case forms are equal;
  // each group's pairs all begin with its first path in byte order.
  std::vector<std::pair<std::string, std::string>> case_clashes;
  std::uint64_t already_aligned = 0;
  bool pin_may_advance = true;  // exactly when `conflicts` is empty
  // Paths the target base adds or changes that the walk's secret rule
  // refuses: never written, in no other list and no count; named in the
  // alignment's log.
  std::vector<std::string> secrets_not_written;
};

// `observed` is the live tree; it contributes no paths of its own, so a new
// local file that neither base names is in no list and no count.
//
// A path the walk never measures (snapshot::is_measured_path) has no local
// side to compare: it is never deleted, never preserved and never a
// conflict. When the target adds or changes it, it is an update with no
// local value (the apply step writes it only where nothing stands), unless
// it is a secret; otherwise it counts as already aligned.
AlignPlan plan_alignment(const PathHashes& base, const PathHashes& observed, const PathHashes& target);

}  // namespace vesk::dev_light::align
