#pragma once
// A program that holds rights must be one nobody but root may replace. The
// service host starts the agent's program with the rights a drop-in grants;
// were the program (or a folder above it) the agent's user's, any program
// the agent starts as that user could put another file in its place, and
// the next start would hand that file the rights. So an agent started with
// rights refuses to run from such a place at all.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "base/error/result.h"

namespace vesk::daemon {

// The capabilities this process may raise (its permitted set), read before
// the start keeps only those it uses (identity/rights.h): what the service
// host granted.
std::uint64_t rights_granted();

// For an agent that is not root (`self`) and was granted any right
// (`granted`): the program (its file, each folder above it, and what loads
// it: an ELF program's loader, a script's interpreter) must be root's and
// closed to writes by group and others (a sticky folder of root's is fine).
// Otherwise DaemonErrc::ProgramExposed with a text that names the entry and
// the two ways out: a program folder only root may change, or no drop-in
// that grants rights. Nothing is checked for root (what it starts runs as
// root anyway) or for an agent without rights.
Result<void> check_program_owner(const std::filesystem::path& program, uid_t self, std::uint64_t granted);

// The program as the kernel started it and the name the service host
// started it by (check_program_owner for each), for a process granted
// `rights_granted`: the agent, and the first process of an unattended
// start's unit.
Result<void> check_started_program(std::uint64_t rights_granted);

}  // namespace vesk::daemon
