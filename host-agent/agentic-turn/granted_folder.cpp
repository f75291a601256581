#include "host-agent/agentic-turn/granted_folder.h"

#include <optional>
#include <vector>

#include "base/text/utf8.h"
#include "client-core/dev-light/rules/protected_roots.h"
#include "host-agent/agentic-turn/folder_walk.h"
#include "host-agent/agentic-turn/plan.h"
#include "platform/fs/own_places.h"

namespace vesk::llm_agentic {

Error grant_refused(std::string text) {
  return Error(TurnErrc::Refused, "llm.agentic_turn additionalAllowedDirs: " + std::move(text));
}

namespace {

// `path` lies below `dir`. A `dir` that already ends in "/" (the root
// above all) needs no further separator, so "/" holds "/etc".
bool starts_with_dir(std::string_view path, std::string_view dir) {
  if (path.size() <= dir.size() || path.substr(0, dir.size()) != dir) return false;
  return dir.back() == '/' || path[dir.size()] == '/';
}

// The tests on the names as written, before anything is looked up.
Result<void> check_as_written(const coding_agent::AgenticTurnConfig& config, const std::string& d,
                              const std::string& root) {
  const std::string nd = normalize_path(d);
  for (const auto& p : config.protected_dirs) {
    if (p.empty()) continue;
    const std::string np = normalize_path(p);
    if (nd == np || starts_with_dir(nd, np) || starts_with_dir(np, nd)) {
      return grant_refused("protected-overlap: " + d + " vs " + p);
    }
  }
  const std::string nr = normalize_path(root);
  if (!root.empty() && (nd == nr || starts_with_dir(nr, nd))) {
    return grant_refused("container-grant: " + d + " vs " + root);
  }
  return ok();
}

// The same tests on where the names lead: the granted folder as resolved,
// each protected folder and the workspace root with the links on their way
// resolved (see rules::comparison_form), so that no second name for a
// protected folder or the workspace gets through.
Result<void> check_resolved(const coding_agent::AgenticTurnConfig& config, const std::string& d,
                            const std::filesystem::path& resolved, const std::string& root) {
  namespace rules = dev_light::rules;
  const std::string granted = rules::comparison_form(resolved);
  for (const auto& p : config.protected_dirs) {
    if (p.empty()) continue;
    if (rules::overlaps(granted, rules::comparison_form(p))) {
      return grant_refused("protected-overlap: " + d + " vs " + p);
    }
  }
  if (root.empty()) return ok();
  // Overlapping forms are one inside the other: the workspace is in the
  // grant when its form is the longer or equal one.
  const std::string workspace = rules::comparison_form(config.workspace_root);
  if (rules::overlaps(granted, workspace) && workspace.size() >= granted.size()) {
    return grant_refused("container-grant: " + d + " vs " + root);
  }
  return ok();
}

// The same tests by identity, on the folder the walk holds: a second name
// that no link reveals (a bind mount of a protected folder, or of the
// workspace) is the same folder, and so is every folder above it.
Result<void> check_identity(const coding_agent::AgenticTurnConfig& config, const std::string& d, int held,
                            const std::string& root) {
  namespace rules = dev_light::rules;
  const Result<std::optional<rules::IdentityOverlap>> protected_overlap =
      rules::overlap_by_identity(held, config.protected_dirs);
  if (!protected_overlap) return grant_refused("untrusted-grant: " + d + ": " + protected_overlap.error().message());
  if (*protected_overlap) return grant_refused("protected-overlap: " + d + " vs " + (*protected_overlap)->entry);
  if (const platform::fs::SharedOwnPlaces own = platform::fs::installed_own_places()) {
    if (Result<void> checked = own->check(held, d); !checked.ok()) return grant_refused(checked.error().message());
  }
  if (root.empty()) return ok();
  const std::vector<std::string> workspace{config.workspace_root.string()};
  const Result<std::optional<rules::IdentityOverlap>> container = rules::overlap_by_identity(held, workspace);
  if (!container) return grant_refused("untrusted-grant: " + d + ": " + container.error().message());
  // A folder inside the workspace may be granted; the workspace itself, or
  // a folder holding it, may not.
  if (*container && (*container)->nesting != rules::Nesting::Inside) {
    return grant_refused("container-grant: " + d + " vs " + root);
  }
  return ok();
}

}  // namespace

Result<GrantedFolder> GrantedFolder::judge(const coding_agent::AgenticTurnConfig& config,
                                           const std::string& requested) {
  const std::string root = text::to_utf8_lossy(config.workspace_root.string());
  VESK_TRY(check_as_written(config, requested, root));
  // The granted folder itself is closed to others; the folders above it may
  // be sticky (a shared /tmp): nobody else can move what is in them.
  const FolderRoles roles = [](const std::filesystem::path&, bool last) {
    return last ? FolderRole{"granted folder", false} : FolderRole{"folder", true};
  };
  Result<platform::fs::TrustedFolder> resolved = walk_owned_folder(requested, roles);
  if (!resolved.ok()) return grant_refused("untrusted-grant: " + requested + ": " + resolved.error().message());
  VESK_TRY(check_resolved(config, requested, resolved->path, root));
  VESK_TRY(check_identity(config, requested, resolved->folder.get(), root));
  return GrantedFolder(requested, std::move(resolved->path));
}

}  // namespace vesk::llm_agentic
