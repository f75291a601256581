#pragma once
// The tool is handed folders by name (its start folder, each "--add-dir"),
// and it looks each name up again itself, later. A name only stays where
// it was judged when nobody but the agent's own user or root can change any
// step of it: every folder on the way, and every link followed. The project
// folder and every granted folder are judged by the one trusted walk of
// platform/fs, acting for the agent's own user.

#include <filesystem>

#include "base/error/result.h"
#include "platform/fs/trusted_walk.h"

namespace vesk::llm_agentic {

enum class FolderWalkErrc {
  Untrusted,  // a step another user could change, or one that cannot be examined
};
constexpr std::string_view error_domain(FolderWalkErrc) { return "llm_agentic::folder_walk"; }

// How a folder met on the way is named in a refusal ("folder", "projects
// folder", ...), and whether it may be open to writes when it is sticky
// (/tmp): there nobody but an entry's owner can rename or remove it.
using FolderRole = platform::fs::WalkRole;
// `folder` is the resolved path of a folder met; `last` says it is the one
// the walk ends at.
using FolderRoles = platform::fs::WalkRoles;

// Resolves the absolute `path` once with platform::fs::walk_trusted_folder
// acting for the agent's own user, and returns where it leads, with no link
// left in it, held open. Every folder met must belong to the agent's user
// or root and be closed to writes by group and others (unless sticky where
// its role allows); a link is followed only when it belongs to the agent's
// user or root. The error's message is the reason, naming the step by its
// resolved path: "{what} {folder} is not a folder", "... is not owned by the
// agent's user or root", "... is writable by group or others", "... cannot
// be examined: {system text}", "link {path} is not owned by the agent's user
// or root".
// With `allow_missing`, missing names at the end of the path are no
// refusal (TrustedWalkOptions::allow_missing).
Result<platform::fs::TrustedFolder> walk_owned_folder(const std::filesystem::path& path, const FolderRoles& roles,
                                                      bool allow_missing = false);

}  // namespace vesk::llm_agentic
