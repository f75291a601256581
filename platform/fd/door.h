#pragma once
// A door: a local (unix) stream socket in a folder, reached only by those
// the folder lets through, whose caller the kernel names (SO_PEERCRED), and
// through which connections are handed over whole (SCM_RIGHTS). A flood of
// another user's connects to a TCP port never reaches it: the kernel turns
// away at the folder whoever may not enter it, at no cost to the listener.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::platform::fd {

// Open: the door could not be made (its text the system's); Knock: nothing
// listens at it, or it may not be reached (the system's text).
enum class DoorErrc { Open, Knock };
constexpr std::string_view error_domain(DoorErrc) { return "platform::fd::door"; }

// A door at `name` in the folder `folder` (a descriptor of it): listening,
// non-blocking, close-on-exec. A socket an earlier run left at that name is
// replaced; anything else there is left alone and makes this fail. Only
// its owner and root may connect to it.
Result<UniqueFd> open_door(int folder, const std::string& name);

// A connection to the door at `name` in `folder`, close-on-exec, blocking.
Result<UniqueFd> knock(int folder, const std::string& name);

// Who holds the other end of a local socket, as the kernel saw it connect.
struct DoorPeer {
  pid_t pid = 0;
  uid_t uid = 0;
};
std::optional<DoorPeer> door_peer(int socket);

// Hands `connection` over through `door`, with one byte; false when the
// door is closed or full (nothing waits).
bool hand_over(int door, int connection);

// What one look at a door brings: a connection handed over, nothing yet, or
// the end (the other side closed the door, sent a message without a
// connection, or the door failed).
struct Handed {
  UniqueFd connection;
  bool ended = false;
};
// One message of the door, never waiting; every descriptor beyond the first
// one a message carries is closed, and a message that carries none, or more
// than one message carries here (receive_with_descriptors), ends the door.
Handed take_handed(int door);

}  // namespace vesk::platform::fd
