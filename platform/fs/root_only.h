#pragma once
// Whether anyone but root could change a file a process starts with rights
// or as another user: the file itself, or any folder or link the system
// goes through on the way to it (each link, and the folders it leads
// through, however many links follow). Whoever may change one of them may
// put another program in its place.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::platform::fs {

// The first entry on the way to `file` that someone other than root could
// change, and why: "may be changed by <user> (uid N), its owner", "... by
// the members of its group (gid N)", "... by every user", or "cannot be
// checked (<system text>)". A folder of root's with the sticky bit is fine
// (nobody else may replace root's entries in it). Absent when only root
// can change any of them.
struct OpenToOthers {
  std::filesystem::path entry;
  std::string why;
};
std::optional<OpenToOthers> open_to_others(const std::filesystem::path& file);

// The same for a file a process starts as its own user `also`: entries that
// user owns count as root's (they are that user's to change anyway, and
// what the file runs as is that user), so the first entry a third user, a
// group or every user could change is the answer.
std::optional<OpenToOthers> open_to_others(const std::filesystem::path& file, uid_t also);

// The name the system lists for the user `uid`, else the number (which
// chown takes as well), for texts that name an owner.
std::string account_name(uid_t uid);

}  // namespace vesk::platform::fs
