#pragma once
// The rules the dev-light workspace commands apply before touching a
// developer's workspace folder:
//
// - the workspace root of a project comes only from the live assignment of
//   the dev-light watch module to that project (its moduleConfig's
//   `workspaceRoot`), never from a command;
// - a root that overlaps a protected folder (those listed in
//   VESK_VLLM_PROTECTED_DIRS, and the folder of the agent's own program) is
//   refused;
// - a delivery path naming a credential file, or carrying a secret marker in
//   any segment, is refused.
//
// Nothing here writes anything or keeps anything between calls: each
// command resolves its root and rebuilds the protected list afresh, from the
// environment values its caller read at that moment.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "client-core/records/desired_module.h"
#include "client-core/session/state.h"

namespace vesk::dev_light_workspace_deliver {

inline constexpr std::string_view kWatchModuleId = "vesk.dev_light_watch";

enum class WorkspaceErrc {
  AssignmentMissing = 0,  // "authorized dev-light-watch module assignment missing"
  Ambiguous = 1,          // "ambiguous dev-light-watch module assignments"
  Malformed = 2,          // "malformed dev-light-watch moduleConfig"
  Empty = 3,              // "workspaceRoot is empty"
  Nul = 4,                // "workspaceRoot contains NUL"
  NoHome = 5,             // "home dir unavailable"
  NotAbsolute = 6,        // "resolved workspaceRoot is not absolute"
  ProtectedOverlap = 7,   // "protected-overlap: <root> vs <entry>"
};
constexpr std::string_view error_domain(WorkspaceErrc) { return "dev_light_workspace"; }

// The workspace root of `project_id` in `modules` (the live module set),
// expanded against `home` (the user's home folder; absent or empty when
// unknown, which fails only a root that needs it). "~" is the home folder,
// "~/x" is x below it, a path with a leading "/" stands as it is, anything
// else is relative to the home folder.
Result<std::filesystem::path> workspace_root_in(const std::vector<records::DesiredModule>& modules,
                                                std::string_view project_id, const std::optional<std::string>& home);

// The same over the shared live module set: its read lock is held for the
// scan and the expansion, and released before this returns.
boost::asio::awaitable<Result<std::filesystem::path>> resolve_workspace_root(
    const session::SharedDevicePolicyState& live, std::string project_id, std::optional<std::string> home);

// What the protected list is built from, read by the caller at the moment
// of the check.
struct ProtectedSources {
  std::optional<std::string> protected_dirs;     // VESK_VLLM_PROTECTED_DIRS; absent when unset
  std::optional<std::filesystem::path> program;  // the running program's path; absent when unknown
};

// The list separated by ";", where a double quote switches a quoted stretch
// (in which ";" does not separate) on or off; the quotes are dropped.
std::vector<std::string> split_path_list(std::string_view text);

// The absolute entries of the variable in their order, then the folder that
// holds the program.
std::vector<std::string> protected_list(const ProtectedSources& sources);

// The text a path is compared by: the path with links resolved on its
// nearest existing ancestor (the missing rest appended), else its lexical
// form; then lower-cased with full Unicode case mapping. Never shown.
std::string comparison_form(const std::filesystem::path& path);

// Whether the root overlaps the protected entry, both in comparison form:
// equal, the root inside the entry, or the entry inside the root (judged by
// path components, so the root "/" holds every entry).
bool overlaps(std::string_view root_form, std::string_view entry_form);

// Refuses a root overlapping a protected entry with "protected-overlap:
// <root> vs <entry>" (the root as given, the entry as listed).
Result<void> check_protected_roots(const std::filesystem::path& root, const ProtectedSources& sources);

// Nothing when the relative path may be delivered; otherwise the reason:
// "segment `<segment>` matches a secret marker" or "segment `<segment>` is a
// credential file".
std::optional<std::string> is_secret_path(std::string_view relative_path);

}  // namespace vesk::dev_light_workspace_deliver
