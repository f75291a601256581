#pragma once
// The rules the dev-light workspace commands apply before touching a
// developer's workspace folder:
//
// - the workspace root of a project comes only from the live assignment of
//   the dev-light watch module to that project (its moduleConfig's
//   `workspaceRoot`), never from a command;
// - a root that overlaps a protected folder (those listed in
//   VESK_VLLM_PROTECTED_DIRS, and the folder of the agent's own program) or
//   lies in a key folder is refused;
// - a delivery path the secret deny-list refuses is refused.
//
// The last two are the dev-light rules the workspace walk and the lanes
// share, a floor below (client-core/dev-light/rules/); the commands call
// them by their own names there (rules::check_protected_roots with
// rules::ProtectedSources, rules::is_secret_path).
//
// Nothing here writes anything or keeps anything between calls: each
// command resolves its root and rebuilds the protected list afresh, from the
// environment values its caller read at that moment.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/result.h"
#include "base/runtime/blocking_pool.h"
#include "client-core/dev-light/rules/protected_roots.h"
#include "client-core/records/desired_module.h"
#include "client-core/session/state.h"

namespace vesk::dev_light::workspace {

enum class WorkspaceErrc {
  AssignmentMissing = 0,  // "authorized dev-light-watch module assignment missing"
  Ambiguous = 1,          // "ambiguous dev-light-watch module assignments"
  Malformed = 2,          // "malformed dev-light-watch moduleConfig"
  Empty = 3,              // "workspaceRoot is empty"
  Nul = 4,                // "workspaceRoot contains NUL"
  NoHome = 5,             // "home dir unavailable"
  NotAbsolute = 6,        // "resolved workspaceRoot is not absolute"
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

// Why a workspace command gets no root to work in.
struct RootRefusal {
  // False: no root is assigned to the project; true: the root overlaps a
  // protected folder.
  bool protected_overlap = false;
  // The resolve error's text, or the overlap's.
  std::string reason;

  // What the command `kind` answers: "<kind> root is not authorized by the
  // live module set", or "<kind> root overlaps a drovane protected root
  // (<reason>)".
  std::string denial(std::string_view kind) const;
};

// Which form of the resolved root is checked and handed back.
enum class RootForm {
  AsResolved,
  // Its UTF-8 text, invalid sequences replaced: the form the delivery writes
  // under.
  Utf8,
};

// The workspace root of `project_id` (resolve_workspace_root) in `form`,
// checked against `sources` on `blocking` (rules::check_protected_roots) before a
// command may work in it.
boost::asio::awaitable<std::variant<std::filesystem::path, RootRefusal>> resolve_unprotected_root(
    const session::SharedDevicePolicyState& live, std::string project_id, std::optional<std::string> home,
    rules::ProtectedSources sources, runtime::BlockingPool& blocking, RootForm form);

}  // namespace vesk::dev_light::workspace
