#pragma once
// The Landlock ruleset of a confined start, built before the fork so that
// the child only has to apply it (two system calls) before its exec.

#include <filesystem>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"
#include "platform/process/process.h"

namespace vesk::platform::process::detail {

// `executables` with what the kernel opens to run each of them: the loader
// an ELF program names, the interpreter a "#!" line names, and so on down
// (as deep as the kernel goes); each name once.
std::vector<std::filesystem::path> with_loaders(const std::vector<std::filesystem::path>& executables);

// A ruleset that handles executing and every kind of write, granting
// execution of `confinement.executables` (with their loaders) and writing
// beneath `confinement.writable_folders` and to /dev/null. `abi` is the
// kernel's version (at least kMinConfinementAbi).
Result<fd::UniqueFd> build_ruleset(const Confinement& confinement, int abi);

// In the forked child: no new privileges, then the ruleset. Plain system
// calls only; the errno of a failure.
int apply_ruleset(int ruleset_fd);

}  // namespace vesk::platform::process::detail
