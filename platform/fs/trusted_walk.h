#pragma once
// The one trusted way to a folder named by an absolute path. Whoever can
// change a step of a path (rename a folder on it, put a link in its place)
// decides where the name leads by the time it is used; so a folder is worth
// acting in, as the agent's own user or as someone it works for, only when
// nobody but root and that one user can change any step of the way.
//
// The walk goes from "/" on descriptors, one name at a time, each folder
// held open while the next name is looked up in it (no name is looked up
// again), and:
// - accepts a folder on the way only where root owns it or the one user the
//   walk acts for owns it; where the caller did not name that user, the
//   first folder of a user decides it only when it lies in a folder closed
//   to writes by group and others (sticky or not: in a shared folder anyone
//   may make the name first);
// - refuses a folder writable by group or others, unless it is sticky and
//   root's (or the acting user's, where the caller named that user: the
//   shared /tmp, where nobody but an entry's owner can move the entry);
// - follows a link only where root owns it (or the acting user the caller
//   named), and judges the way through its target the same way.
// It hands back the folder held open, the folder it was found in, the path
// as resolved (no link left in it) and the user it belongs to.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::platform::fs {

enum class TrustedWalkErrc {
  Untrusted,  // a step someone else could change: theirs, open to their writes, their link, or made where they may write
  Unusable,   // a step that is no folder or cannot be examined, or a path that is not absolute or holds a NUL
};
constexpr std::string_view error_domain(TrustedWalkErrc) { return "platform::fs::trusted_walk"; }

// How a folder met on the way is named in a refusal ("folder", "projects
// folder", ...), and whether it may be open to writes when it is sticky.
struct WalkRole {
  std::string what = "folder";
  bool sticky_ok = true;
};
// `folder` is the resolved path of a folder met; `last` says it is the one
// the walk ends at.
using WalkRoles = std::function<WalkRole(const std::filesystem::path& folder, bool last)>;

struct TrustedWalkOptions {
  // The user the walk acts for besides root. Absent: the first folder on the
  // way that root does not own decides it (whoever owns that folder), and
  // from there on only root's and that user's folders are accepted; a walk
  // through root's folders alone acts for root. Where the caller names the
  // user, links and sticky folders of that user are trusted like root's.
  std::optional<uid_t> user;
  // How the caller names the accepted owners in a refusal when it named the
  // user ("the agent's user or root").
  std::string owners_text = "root or the user the walk acts for";
  // Empty: every folder is a "folder", sticky allowed.
  WalkRoles roles;
  // A path whose last names do not exist yet is no refusal: the walk ends at
  // the deepest folder that exists and hands back the names below it. A
  // ".." after a missing name is refused, as the system finds nothing there.
  bool allow_missing = false;
  // False: the way is resolved as the walk resolves it (links followed
  // where they stand, a ".." after a link climbing from where it led, a
  // link to a missing folder ending where it leads), but no step is judged
  // by its owner or mode: for the agent's own places, which are held
  // wherever their settings say, not worked in for someone. Each step must
  // still be a folder.
  bool judge = true;
};

struct TrustedFolder {
  // The deepest folder of the path that exists (the path itself unless
  // `missing` holds names), and the folder it was found in ("/" for "/").
  // Both O_PATH descriptors: use them as folders of *at calls, or open them
  // again to list or change (open_beneath with no components).
  fd::UniqueFd folder;
  fd::UniqueFd parent;
  std::filesystem::path path;  // of `folder`, resolved: no link, ".", ".." in it
  // The names below `folder` that do not exist yet, nearest first (only with
  // allow_missing).
  std::vector<std::string> missing;
  uid_t user = 0;   // whom the way belongs to: 0 when root owns every step
  uid_t owner = 0;  // who owns `folder`
  gid_t group = 0;  // its group
};

// Resolves the absolute `path` once, as above. The refusal's message is
// the reason, naming the step by its resolved path: "{what} {folder} is not
// a folder", "{what} {folder} is not owned by {owners}" (a named user), "{what}
// {folder} is owned by user {uid}, not by root or user {user} who owns
// {first}" (a user the walk found), "{what} {folder} lies in a folder others
// may write: anyone could have made it" (the folder that would decide the
// user), "{what} {folder} is writable by group or others", "{what} {folder}
// cannot be examined: {system text}", "link {path} is not owned by {owners}"
// / "... is not owned by root", "{path} is not absolute", "{path} holds a
// NUL".
Result<TrustedFolder> walk_trusted_folder(const std::filesystem::path& path, const TrustedWalkOptions& options = {});

// One name the walk looks up on the way to a path: the folder it is looked
// up in (resolved: no link, ".", ".." in it) and the name.
struct WayStep {
  std::filesystem::path folder;
  std::string name;
};

// The names the walk above looks up to resolve the absolute `path`, in
// order, judging none of them: each link is followed to where it leads,
// whoever owns it, and a ".." climbs from where the walk stands, the last
// link's target, as the system takes it (not as the text reads). Ends after
// the first name that leads nowhere further (missing, no folder, a link
// that cannot be read or one past the system's bound on links), that name
// included. Nothing for a path that is not absolute. For whoever watches a
// way for changes: what it names decides nothing.
std::vector<WayStep> way_steps(const std::filesystem::path& path);

// One entry the walk meets on a way, as the system shows it without
// following it (lstat): its resolved path, or `error` (an errno) where it
// could not be looked at or leads nowhere further.
struct WayEntry {
  std::filesystem::path path;
  struct stat st {};
  int error = 0;
};
// True: the judge has seen enough, the walk stops.
using WayJudge = std::function<bool(const WayEntry&)>;

// Resolves the absolute `path` as the walk above does, judging nothing
// itself, and hands `judge` each entry the system goes through, in order:
// "/" first, each folder entered, each link before it is followed (and the
// way through its target after it), and the last entry, which may be of any
// kind. The way ends where the judge says so, at the last entry, or at the
// first entry that leads nowhere further, handed over with its error: a name
// that cannot be looked at, a name below one that is no folder (ENOTDIR), a
// link past the system's bound (ELOOP), a path that is not absolute or
// holds a NUL (EINVAL, the path itself). For rules that judge a way by each
// of its entries rather than by the folders the trusted walk accepts.
void judge_way(const std::filesystem::path& path, const WayJudge& judge);

}  // namespace vesk::platform::fs
