#pragma once
// A program the agent starts as its own user is only as trustworthy as
// whoever may change its way: a third user who may replace the file, a
// folder above it or a link on the way (or what the kernel loads to run it:
// an ELF program's loader, a script's interpreter) would run their code as
// the agent, which then reads and rewrites the agent's private state. The
// same judgement as for a program started as another user, where the
// agent's own user counts as root does. Whatever is judged is opened once
// and started from that descriptor, never looked up again by its name.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::platform::process {

enum class TrustedProgramErrc {
  Exposed = 0,  // "<entry> may be changed by ...": a third party may change the way
};
constexpr std::string_view error_domain(TrustedProgramErrc) { return "platform::process::trusted_program"; }

// A program opened for its start: SpawnOptions::executable_fd takes `file`.
struct HeldProgram {
  // Where it was found: the child's argv[0] and the name in messages.
  std::filesystem::path path;
  // Open for reading, close-on-exec: a regular file.
  fd::UniqueFd file;
};

// Opens `path` to be started from the descriptor. Never waits: a named
// pipe (or a device) put at a program's name is refused at once instead of
// holding the caller until someone writes to it. ProcessErrc::Spawn with the
// system's text ("No such file or directory"), or "not a regular file".
Result<fd::UniqueFd> open_program(const std::filesystem::path& path);

// The file `program` runs, held open: a name with "/" as it is, a bare name
// looked up on `search` (PATH's value; absent: PATH unset) as execvp looks
// it up (find_program); absent when there is no such file. Refused
// (Exposed, "<entry> <why>", see fs::open_to_others) when anyone but root
// and the user `self` may change the file, any folder or link on the way to
// it, or what loads it; ProcessErrc::Spawn when it is no regular file or the
// file held is no longer the one the name leads to.
Result<std::optional<HeldProgram>> trusted_program(std::string_view program, std::optional<std::string_view> search,
                                                   uid_t self);

}  // namespace vesk::platform::process
