#pragma once
// The one walk over a tree on disk that someone else may own and change
// while it is walked: a workspace, its staging copy, a leftover to remove,
// a watch root the drive scans.
// Every caller that goes through such a tree (measuring, copying, stamping,
// removing, sizing) goes through here, so none of them recurses per level.
//
// Depth first, pre-order, names in byte order, with an explicit stack: one
// frame per folder on the way down (its listing, read whole before the walk
// goes deeper), but only the descriptor of the folder the walk is in, plus
// briefly one listing or child. Going back up opens ".." and checks it is
// the folder that was left (device and inode): a folder moved meanwhile
// would otherwise lead the rest of the walk somewhere else. No link is
// followed, no folder on another mount than the root's is entered, and a
// folder whose entries would lie beyond the limits is not entered either:
// the walk's cost in stack, descriptors and time is bounded by the limits,
// never by what stands on disk.
//
// Nor does it enter or read the agent's own places (own_places.h, the list
// installed at start, as they stand when the walk begins): a folder that is
// a folder place is not entered, a file that is a file place or a file
// inside a folder place (by identity: another name for it, a hard link met
// outside the place, included) is not handed to visit(); both go to
// left_out() as OwnPlace. A workspace that is a home holds the agent's
// credential store and the coding tool's login: whatever walks it (a
// measure, a copy, a removal) passes them by.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::platform::fs {

enum class WalkErrc {
  Open,   // a folder could not be opened to be walked (gone, a link or a file by then, refused)
  List,   // a folder could not be listed
  Entry,  // reading the next entry of a listing failed
  Stat,   // the kind of an entry the listing did not give could not be asked
  Moved,  // the folder the walk came back up to is not the one it left
};
constexpr std::string_view error_domain(WalkErrc) { return "platform::fs::walk"; }

// Where a walk failed, the error's detail: the relative path of the folder
// (Open, List, Entry, Moved: the folder returned to) or of the entry
// (Stat), "" for the root, and the errno (0 for Moved). The error's message
// is the system's text, or "the folder was moved during the walk".
struct WalkFailure {
  std::string path;
  int error_number = 0;
};

// How far a walk goes, counted on an entry's relative path ("a/b/c" is 3
// components and 5 bytes). Unlimited by default.
struct WalkLimits {
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  std::size_t max_path_bytes = std::numeric_limits<std::size_t>::max();
  // A folder this process may not open (EACCES) is handed to left_out() as
  // Unreadable instead of ending the walk: for a walk made with another
  // user's identity, where what that user cannot read is simply not theirs
  // to walk.
  bool leave_out_unreadable = false;
  // A folder that cannot be opened or listed for any reason (gone, a link
  // or a file by then, refused) is handed to left_out() as Unreadable, and
  // an entry whose kind cannot be asked (gone since the listing) to visit()
  // as Other, instead of ending the walk: for a walk that goes on past what
  // changes under it and reports the gap (the drive's scan).
  bool leave_out_failures = false;
};

enum class EntryKind { File, Folder, Link, Other };

// One entry, valid during the call that hands it over.
struct WalkEntry {
  int folder_fd = -1;     // the open folder holding the entry
  std::string_view name;  // as listed
  std::string_view path;  // relative to the walk's root, "/"-separated
  std::size_t depth = 0;  // components of `path`: 1 for the root's own entries
  EntryKind kind = EntryKind::Other;  // from the listing; a listing that cannot tell costs one query
  bool within_limits = true;          // `path` itself lies within the walk's limits
  // Only in entered(): the folder the entry names, opened by the walk; -1
  // everywhere else.
  int inside_fd = -1;

  // What the entry is, as lstat shows it (a link as itself), asked in the
  // folder the walk holds, never by a path; the system's text with the
  // errno as detail (int).
  Result<struct stat> look() const;

  // The entry opened for reading in the folder the walk holds, never by a
  // path: a link at its name is refused (ELOOP), and a named pipe or a
  // device never holds the open (O_NONBLOCK). What was opened is for the
  // caller to judge (fstat). The system's text with the errno as detail
  // (int).
  Result<fd::UniqueFd> open_file() const;

  // Only in entered(): the entry `name` of the folder entered, as lstat
  // shows it, asked in that folder as the walk holds it; EBADF elsewhere.
  // The system's text with the errno as detail (int).
  Result<struct stat> look_inside(std::string_view name) const;
};

enum class WalkStep {
  Continue,  // go on; for a folder from visit(): enter it
  Skip,      // for a folder from visit() or entered(): do not go below it
  Stop,      // end the walk here, with no error (the visitor keeps its own)
};

enum class LeftOut {
  BeyondLimits,  // an entry below the folder would lie deeper or longer than the limits allow
  OtherMount,    // the folder is on another mount than the walk's root
  Unreadable,    // the folder may not be opened (only with leave_out_unreadable), or could not be opened or
                 // listed (only with leave_out_failures)
  OwnPlace,      // the folder, or the file, is one of the agent's own places
};

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // Each entry of the folder the walk is in.
  virtual WalkStep visit(const WalkEntry& entry) = 0;
  // A folder visit() asked to enter, opened (read-only, no link followed)
  // and listed, before its first entry; `folder_fd` is the folder itself,
  // as is `entry.inside_fd`.
  virtual WalkStep entered(const WalkEntry& /*entry*/, int /*folder_fd*/) { return WalkStep::Continue; }
  // A folder after its last entry, once the walk is back in its parent
  // (`entry.folder_fd`).
  virtual WalkStep left(const WalkEntry& /*entry*/) { return WalkStep::Continue; }
  // A folder visit() asked to enter that the walk does not enter; and, for
  // OwnPlace only, a file the walk does not hand to visit().
  virtual WalkStep left_out(const WalkEntry& /*entry*/, LeftOut /*why*/) { return WalkStep::Continue; }
};

// Walks everything below the open folder `root_fd` (any descriptor of a
// folder, O_PATH included; it is neither moved nor closed). Ok when the
// walk ended or a visitor stopped it; a failure of the walk itself as
// WalkErrc with a WalkFailure detail.
Result<void> walk_tree(int root_fd, WalkVisitor& visitor, const WalkLimits& limits = {});

// The path and errno a walk_tree error carries ("" and EIO when it carries
// none).
WalkFailure walk_failure(const Error& error);

}  // namespace vesk::platform::fs
