#pragma once
// The Landlock ruleset of a confined start, built before the fork so that
// the child only has to apply it (two system calls) before its exec.

#include <linux/filter.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"
#include "platform/process/confinement.h"
#include "platform/process/trusted_program.h"

namespace vesk::platform::process::detail {

// `executables` with what the kernel opens to run each of them: the loader
// an ELF program names, the interpreter a "#!" line names, and so on down
// (as deep as the kernel goes); each name once.
std::vector<std::filesystem::path> with_loaders(const std::vector<std::filesystem::path>& executables);

// The descriptor number a confined program is started from. The child's
// descriptor limit ends just below it, so once the program runs nothing can
// place another file there: the one start the program filter lets through
// (an execveat of this number) cannot happen twice.
inline constexpr int kExecDescriptor = 1023;

// A ruleset that handles executing and every kind of write Landlock
// version `abi` knows (Confinement), granting execution of
// `confinement.executables`, each as the one judge holds it with its
// loaders (only root may change any of it; a name the judge refuses is
// left out, and nothing is opened before it is judged), and writing beneath the
// folders `confinement.writable_folders` holds and to /dev/null; from
// version 6 on it also keeps signals and abstract unix sockets inside the
// confined processes. `abi` is at most the kernel's version; below
// kMinConfinementAbi, ProcessErrc::Confine with kNoLandlockText.
Result<fd::UniqueFd> build_ruleset(const Confinement& confinement, int abi);

// Refuses a held program (and what loads it, as held) that anyone but root
// could change while it is allowed to run: a file beneath one of the
// writable folders, a file not owned by root or writable by group or
// others, or a folder above it that someone else could change (a sticky
// folder of root's is fine: no one else can replace root's entry in it).
// ProcessErrc::Exposed.
Result<void> check_unchangeable(const HeldProgram& program, const Confinement& confinement);

// The program filter of a confined program: memory the per-process bound
// does not count (memfd_create, shmget, msgget, a shared anonymous mmap) is
// refused with EPERM, and so are a set-user-id or set-group-id mode (chmod
// and its kin, a file created with such a mode; openat2 answers ENOSYS, and
// io_uring is refused) and the kernel's key store (add_key, request_key,
// keyctl), and so is any namespace of its own (unshare, setns and a clone
// with a namespace flag: EPERM; clone3, whose flags it cannot see, ENOSYS).
// With `single_start` (a program that is no script) also the
// one start from kExecDescriptor (execveat with AT_EMPTY_PATH) goes
// through, every other execve and execveat fails with EPERM.
Result<std::vector<sock_filter>> program_filter(bool single_start);

// In the forked child: no new privileges, then the ruleset. Plain system
// calls only; the errno of a failure.
int apply_ruleset(int ruleset_fd);

// In the forked child, after apply_ruleset: the program filter. The errno of
// a failure.
int apply_filter(const sock_fprog& filter);

}  // namespace vesk::platform::process::detail
