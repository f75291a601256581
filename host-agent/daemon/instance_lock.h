#pragma once
// One agent per state folder. Two daemons on the same folder would each keep
// their own replay memory and overwrite each other's state files, so the
// daemon holds an exclusive lock on a file in the folder for as long as it
// runs; the system drops the lock when the process ends, however it ends.

#include <filesystem>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::daemon {

// The lock file's name inside the state folder.
inline constexpr const char* kInstanceLockName = "agent.lock";

// Creates `folder` when missing (mode 0700), closes it to every other user
// (group and other bits cleared) when it was open, takes the exclusive lock on its lock file
// without waiting and writes this process's id into it. The lock lasts as
// long as the returned descriptor is open. Errors (DaemonErrc::Startup):
// "another agent (pid N) is running on <folder>" when another process holds
// the lock (N "unknown" when its id cannot be read), "cannot lock the state
// folder <folder>: <reason>" for any other failure. A folder another user
// owns (when the agent is not root) is refused with DaemonErrc::StateFolderRefused,
// a text naming the folder, its owner and the command that hands it over.
Result<platform::fd::UniqueFd> lock_state_folder(const std::filesystem::path& folder);

// Closes every file and folder in the locked state folder to other users, as
// the folder itself is: a tree an earlier install left 0644 keeps no readable
// configuration or journal. Links are not followed, and what the walk
// cannot reach stays as it was. A file or folder in it that another user
// owns (when the agent is not root) is refused as lock_state_folder refuses
// the folder.
Result<void> tighten_state_files(const std::filesystem::path& folder);

}  // namespace vesk::daemon
