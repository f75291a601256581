#pragma once
// What a start began, ended with it whatever session, process group or
// control group it moved to. An attended start that is not confined has a
// keeper of its own as its first process (keep_start in process.cpp): the
// subreaper of all the program starts, never the program itself, so that
// all that descends from the program stays below the keeper, which reaps
// it and ends it as a whole when the program ends, when the start is
// killed (Child::kill_group, the end of an AsyncChild, a time-out of
// run()) and when the agent goes. A confined start's keeper holds its
// process namespace. An unattended start has neither: once this process is
// the subreaper of its children (take_back_orphans()), what such a start
// leaves comes back here, is kept, as nobody waits for it, and is reaped
// here when it ends. Nothing that comes back is ended by whichever start
// ends next.
//
// A keeper is signalled through a pidfd of this process's own unreaped
// child, never by a number alone that another may have taken.

#include <signal.h>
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

// What asks a keeper to end its tree, from this process alone (the keeper
// takes it only with the kernel's stamp of its parent as the sender); also
// the keeper's parent-death signal.
inline constexpr int kKeeperEndSignal = SIGUSR1;

// Runs `fork` (which makes a start's first process and returns its pid, or
// a negative number) so that no look for what came back runs meanwhile,
// and records a new process as a start's first; `keeper`: it keeps the
// program's tree (keep_start).
pid_t fork_recorded(bool keeper, const std::function<pid_t()>& fork);

// Whether this process takes back what starts leave (take_back_orphans()):
// then an attended start's keeper ends what its program leaves when the
// program ends; otherwise that goes on to this process's own subreaper, as
// any orphan does.
bool takes_back_orphans();

// A start's first process `pid` has been reaped: takes what came back to
// this process meanwhile (kept, and reaped when it ends), then forgets it.
void start_reaped(pid_t pid);

// Forgets `pid` without a look: a start that failed before its exec.
void forget_start(pid_t pid);

// Has the keeper `pid` (a start's first process, not reaped yet) end its
// tree, and waits a moment for it to have ended, the program and all below
// it killed and reaped. Nothing for a start without a keeper.
void end_start_tree(pid_t pid);

}  // namespace vesk::platform::process::detail
