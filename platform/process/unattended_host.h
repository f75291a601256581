#pragma once
// The service host's side of starts nobody waits for: the agent hands such
// a start, with its descriptors, to a socket whose unit of its own becomes
// the program, so that it outlives the agent's unit. Built on the spawn
// layer (process.h), which knows nothing of it.

#include <filesystem>
#include <optional>

#include "platform/process/process.h"
#include "platform/process/proven_asker.h"
#include "platform/process/unattended_socket.h"

namespace vesk::platform::process {

// Under a service host an unattended start leaves the agent's unit, which
// the host ends as a whole at every stop and restart: it is handed, with
// its descriptors, to `socket` (held by this process alone,
// HeldUnattendedSocket), where the service host starts a unit of its
// own for each start whose first process takes it (serve_unattended_start)
// and becomes the program; spawn_unattended() then returns that process's
// id once its exec succeeded, or the step that failed. Absent (the default,
// and where no service host runs the agent): an unattended start is made by
// this process, with no parent-death signal and in no group of the agent's.
// A start handed over that cannot reach the socket is refused, never made
// here instead. Call once, at start.
void use_unattended_host(std::optional<HeldUnattendedSocket> socket);

// The first process of such a unit: says it is ready on `connection`, then
// reads one start from it (at most 64 KiB, the program, its three streams
// and the report pipe beside it), answers its own pid and becomes the
// program as spawn() would make it (no parent-death signal). Only the
// agent's main process may ask, proven by `asker_record` (ProvenAsker):
// what the agent starts runs as its user and could reach the socket too.
// Another user's identity is taken only for an asker that holds the rights
// to take it itself (its permitted set), so the unit grants no one more
// than they hold. Returns only when the request is refused before that (a
// text on standard error): the exit status.
int serve_unattended_start(int connection, const MainProcessRecord& asker_record);

}  // namespace vesk::platform::process
