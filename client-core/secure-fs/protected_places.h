#pragma once
// Places the agent keeps for itself (its state folder, configuration file,
// audit log, own log) judged by what the file system says they are, not by
// how a path spells them: a second path to one of them (a link, a bind
// mount, a hard link to a file) is the same place.
//
// Blocking: it asks the file system about every folder of both paths.

#include <filesystem>
#include <span>
#include <string>

namespace vesk::secure_fs {

// Whether `target` (an absolute path) is one of `places` or lies below one.
// Each part of the target's chain that exists is compared by device and
// inode, links followed, with the place's deepest existing part, and the
// names that do not exist yet must follow on from the place's; so a place
// need not exist yet, nor the target. A place whose own chain cannot be
// read is compared by its final path text. When where the target lands
// cannot be told, the answer is yes. Empty places protect nothing.
bool lands_in_any(const std::filesystem::path& target, std::span<const std::filesystem::path> places);

// The same for the target `rest` names below the held folder `folder`
// (whose path, as the walk that reached it resolved it, is `folder_path`):
// the folders the target lies in are the held folder, those above it found
// by climbing its ".." and those below it opened from the descriptor
// without following a link, so the judgement is of exactly the folder a
// write through the descriptor lands in, not of what a name leads to by
// then. A link below the folder ends the chain (the write refuses it).
bool lands_in_any_at(int folder, const std::filesystem::path& folder_path, std::span<const std::string> rest,
                     std::span<const std::filesystem::path> places);

}  // namespace vesk::secure_fs
