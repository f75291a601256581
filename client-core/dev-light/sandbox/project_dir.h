#pragma once
// The project's dev-light folder, derived from a lane's workspace root: the
// workspace is "…/.vesk/dev-light/<project>/workspace" and the folder is its
// parent. Files that local tools read (the attach handoff, the build
// receipt) live there. The folder is part of the workspace's way: it is
// reached by the same trusted walk and used as the user it belongs to.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error/result.h"
#include "client-core/dev-light/rules/held_root.h"

namespace vesk::dev_light::sandbox {

enum class ProjectDirErrc { Refused };
constexpr std::string_view error_domain(ProjectDirErrc) { return "project_dir"; }

// The parent of `workspace_root`, or the refusal text of the first rule it
// breaks. The slug is matched ASCII case-insensitively; "workspace" and
// "dev-light" exactly.
Result<std::filesystem::path> project_dir(const std::filesystem::path& workspace_root, std::string_view project);

// The project folder `folder` reached by the trusted way
// (rules::hold_workspace_root: a step someone else could re-point is
// refused with its text, nothing being made or touched), held open with the
// user it belongs to. `make`: made where missing, as the owner of the folder
// it is made in; otherwise a missing folder (or a missing folder above it)
// is nothing.
Result<std::optional<rules::OwnedFolder>> hold_project_folder(const std::filesystem::path& folder, bool make);

}  // namespace vesk::dev_light::sandbox
