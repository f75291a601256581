#pragma once
// A program the agent starts as its own user is only as trustworthy as
// whoever may change its way: a third user who may replace the file, a
// folder above it or a link on the way (or what the kernel loads to run it:
// an ELF program's loader, a script's interpreter) would run their code as
// the agent, which then reads and rewrites the agent's private state. The
// same judgement as for a program started as another user, where the
// agent's own user counts as root does.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace vesk::platform::process {

enum class TrustedProgramErrc {
  Exposed = 0,  // "<entry> may be changed by ...": a third party may change the way
};
constexpr std::string_view error_domain(TrustedProgramErrc) { return "platform::process::trusted_program"; }

// The file `program` runs: a name with "/" as it is, a bare name looked up
// on `search` as execvp looks it up (find_program); absent when there is no
// such file (the start then fails as it always did). Refused
// (Exposed, "<entry> <why>", see fs::open_to_others) when anyone but root
// and the user `self` may change the file, any folder or link on the way to
// it, or what loads it.
Result<std::optional<std::filesystem::path>> trusted_program(std::string_view program,
                                                             std::optional<std::string_view> search, uid_t self);

}  // namespace vesk::platform::process
