#pragma once
// Reaching a file of a dev-light workspace by its relative path without ever
// leaving the workspace: no symbolic link is followed on the way or at the
// end, so a link planted after a walk cannot send a read (of a blob about to
// be uploaded) or a write (of a base file) somewhere else. Blocking; callers
// on the runtime hand these to the blocking pool.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::dev_light::lane {

enum class WorkspaceFileErrc { Open, Read };
constexpr std::string_view error_domain(WorkspaceFileErrc) { return "overlay_pusher::workspace_file"; }

// The "/"-separated components of a relative path, without the empty and "."
// ones, which a path join would drop as well.
std::vector<std::string> path_components(std::string_view relative);

// The workspace root, opened as a folder (it may itself be reached through
// links: it is configured, not found in the tree).
Result<platform::fd::UniqueFd> open_workspace_root(const std::filesystem::path& root);

// The whole content of the regular file at `relative` below `root_fd`. A
// link, a folder or anything but a regular file is refused; a FIFO never
// blocks the read. The error's message is the system's short text.
Result<std::string> read_workspace_file(int root_fd, std::string_view relative);

}  // namespace vesk::dev_light::lane
