#pragma once
// Who may change what a module start runs. The start verifies the signed
// manifest and the binary's digest, but a file or folder that another
// account can write could be swapped between two starts, or between the
// agent's checks and a later start; so the entrypoint and every folder from
// the install folder up to the modules root must belong to the agent's own
// user (or root) and must not be writable by group or others. Anything else
// is quarantined.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace vesk::module_supervisor {

// Why `info` (of the file or folder named `what` in the message) makes the
// module unsafe to start, or nothing when it is owned by `agent_uid` or root
// and not writable by group or others.
std::optional<std::string> unsafe_ownership(const struct stat& info, std::string_view what, uid_t agent_uid);

}  // namespace vesk::module_supervisor
