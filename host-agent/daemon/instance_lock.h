#pragma once
// One agent per state folder. Two daemons on the same folder would each keep
// their own replay memory and overwrite each other's state files, so the
// daemon holds an exclusive lock on a file in the folder for as long as it
// runs; the system drops the lock when the process ends, however it ends.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::daemon {

// The lock file's name inside the state folder.
inline constexpr const char* kInstanceLockName = "agent.lock";

// An entry of the state folder that root owns and the agent must append to
// but may not (the log an earlier unit had the service host write, a log a
// rotation rule of root's made anew, a lock file a run as root left): it is
// moved aside inside its folder, to `to`, and the agent starts a new one.
// A non-empty `error` says why the move failed (the entry then stays).
// `not_a_file`: something else than a file stood at the lock's name.
struct MovedAside {
  std::filesystem::path from;
  std::filesystem::path to;
  std::string error;
  bool not_a_file = false;
};

// Creates `folder` when missing (mode 0700), closes it to every other user
// (group and other bits cleared) when it was open, takes the exclusive lock on its lock file
// without waiting and writes this process's id into it. The lock lasts as
// long as the returned descriptor is open. Errors (DaemonErrc::Startup):
// "another agent (pid N) is running on <folder>" when another process holds
// the lock (N "unknown" when its id cannot be read), "cannot lock the state
// folder <folder>: <reason>" for any other failure. A folder another user
// owns (when the agent is not root) is refused with DaemonErrc::StateFolderRefused,
// a text naming the folder, its owner and the command that hands it over;
// so is a lock file another user than root owns. A lock file root owns that
// the agent may not write and no process holds, and anything but a file at
// the lock's name (root's or the agent's own), is moved aside (listed in
// `moved_aside`, when given) and made anew.
Result<platform::fd::UniqueFd> lock_state_folder(const std::filesystem::path& folder,
                                                 std::vector<MovedAside>* moved_aside = nullptr);

// Closes every file and folder in the locked state folder to other users, as
// the folder itself is: a tree an earlier install left 0644 keeps no readable
// configuration or journal. Links are not followed, and what the walk
// cannot reach stays as it was. An entry another user owns is judged by
// what the agent does with it (own_files.h): an agent that is not root uses
// an entry root owns as long as it may do that (read it, rename over it,
// append to it), moves aside one it must append to but may not (the list
// returned), and refuses one it must read but may not as it refuses a
// folder another user owns. An entry of any other user, and for an agent
// run as root any entry not root's, is refused so: that user could re-point
// it while the agent acts on it.
Result<std::vector<MovedAside>> tighten_state_files(const std::filesystem::path& folder);

}  // namespace vesk::daemon
