/*
 * Derives the floor file's path from the policy cache path by lexical steps alone, without
 * touching the disk.
 */
#include "client-core/decision-gate/floor_store.h"

namespace vesk::decision_gate {

Result<std::filesystem::path> floor_path_for(const std::filesystem::path& policy_cache_path) {
  std::filesystem::path file = policy_cache_path;
  if (!file.empty() && !file.has_filename()) file = file.parent_path();  // "dir/" names "dir"
  // A bare root such as "/" is its own parent, so the empty relative part is what reveals it.
  if (file.empty() || file.relative_path().empty()) {
    return Error(AdmissionErrc::NoFloorFolder,
                 "policy cache path '" + policy_cache_path.string() +
                     "' names no folder to hold " + kFloorFileName);
  }
  const std::filesystem::path folder = file.parent_path();
  if (folder.empty()) return std::filesystem::path(kFloorFileName);
  return folder / kFloorFileName;
}

}  // namespace vesk::decision_gate
