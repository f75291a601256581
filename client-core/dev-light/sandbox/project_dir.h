#pragma once
// The project's dev-light folder, derived from a lane's workspace root: the
// workspace is "…/.vesk/dev-light/<project>/workspace" and the folder is its
// parent. Files that local tools read (the build receipt) live there.

#include <filesystem>
#include <string_view>

#include "base/error/result.h"

namespace vesk::dev_light::sandbox {

enum class ProjectDirErrc { Refused };
constexpr std::string_view error_domain(ProjectDirErrc) { return "project_dir"; }

// The parent of `workspace_root`, or the refusal text of the first rule it
// breaks. The slug is matched ASCII case-insensitively; "workspace" and
// "dev-light" exactly.
Result<std::filesystem::path> project_dir(const std::filesystem::path& workspace_root, std::string_view project);

}  // namespace vesk::dev_light::sandbox
