#pragma once
// What a start began, ended with it whatever session, process group or
// control group it moved to. Every start made here (process.h) but a
// confined one, whose keeper holds its process namespace, is the subreaper
// of its own tree: while its first process lives, all that descends from
// it stays below it, so a start's SIGKILL (Child::kill_group, the end of an
// AsyncChild, a time-out of run()) ends that whole tree, found from the
// first process down. Once this process is the subreaper of its children
// (take_back_orphans()), what a start's first process leaves when it ends
// comes back here: ended with the start when the agent waited for it, kept
// otherwise, and reaped here when it ends.
//
// Only processes this process made or that came back to it are signalled,
// each through a pidfd opened while the process was seen to be a child of
// one already held, never by a number alone that another may have taken.

#include <sys/types.h>

#include <functional>

#include "base/error/result.h"

namespace vesk::platform::process {

// Makes this process the subreaper of its children (see above). Call once,
// at start, before the first start. ProcessErrc::Spawn with the system's
// text when the kernel refuses.
Result<void> take_back_orphans();

}  // namespace vesk::platform::process

// Internal to platform/process: the spawn layer's calls.
namespace vesk::platform::process::detail {

// Runs `fork` (which makes a start's first process and returns its pid, or
// a negative number) so that no look for what came back runs meanwhile,
// and records a new process as a start's first. `attended`: the agent
// waits for it; `confined`: the keeper of a process namespace.
pid_t fork_recorded(bool attended, bool confined, const std::function<pid_t()>& fork);

// A start's first process `pid` has been reaped. Takes what came back to
// this process since it ended, then forgets it: ended (with all below it)
// when the agent waited for the start, else kept and reaped when it ends.
// Where an unattended start has ended meanwhile, what came back cannot be
// told apart and is kept.
void start_reaped(pid_t pid);

// Forgets `pid` without a look: a start that failed before its exec.
void forget_start(pid_t pid);

// Ends the tree below the start's first process `pid` (not reaped yet),
// it included: every process of it stopped, then killed (SIGKILL). What
// their ends hand back to this process is taken when `pid` is reaped
// (start_reaped). Nothing for a confined start's keeper.
void end_start_tree(pid_t pid);

}  // namespace vesk::platform::process::detail
