#pragma once
// The socket of the service host's starts nobody waits for, held by the
// agent's main process alone. Whatever the agent starts runs as its user:
// a socket that user may reach by name could be connected to over and over
// until each unit the socket may start at once is taken, and a socket that
// user owns could be opened to every user. So the socket is root's, in a
// folder only root may enter, and reachable through one name only for the
// moment of the agent's start: root links it into the door, a folder
// beside the socket's that only the socket's group (the agent's) may enter
// and that no start nobody waits for can see, before the agent's main
// process runs; that process opens the link before it starts anything,
// removes it, and connects through what it holds from then on (the kernel
// checks the socket's own rights, not the folder's). The door lies in the
// same folder as the socket's own, so that the link never crosses from one
// mount to another, however the service host lays out the agent's unit.
//
//   <home>/          the owner's; its group (the socket's) may pass through
//   <home>/socket/   the owner's alone: the socket
//   <home>/door/     the owner's; its group may pass through and remove names

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::platform::process {

// Where the socket lies, and who must own the socket and its folders (root;
// a test names its own user). The agent's main process takes it from the
// door, the folder `door` beside the socket's folder.
struct UnattendedSocketPlace {
  std::filesystem::path socket;
  uid_t owner = 0;

  std::filesystem::path home() const { return socket.parent_path().parent_path(); }
  std::filesystem::path door() const { return home() / "door"; }
};

// The name the socket has in the door while it waits for the agent.
inline constexpr const char* kUnattendedDoorName = "unattended.socket";

// Root's step before each start of the agent: the door is made (or kept)
// the owner's, entered by the socket's group, whatever is left at the
// socket's name in it goes (a folder with all it holds, a link as itself,
// never followed), then the socket is linked into it. The socket must be a socket of
// `owner`'s in a folder of `owner`'s no one else may enter, below a folder
// of `owner`'s (else nothing is linked: the error says why); that folder
// is opened to the socket's group for passing through. No socket (its unit
// stopped or not installed): false, and the door stays empty.
Result<bool> hand_unattended_socket(const UnattendedSocketPlace& place);

class HeldUnattendedSocket {
 public:
  // The agent's main process, before it starts anything: the socket root
  // linked into the door, held, and its name there removed. Absent when
  // the door holds none (no socket was handed). A name that is no socket
  // of `place.owner`'s, or one that cannot be removed, gives a socket
  // every connection to which is refused with that reason: what was found
  // is never used, and no start is made elsewhere instead.
  static std::optional<HeldUnattendedSocket> take(const UnattendedSocketPlace& place);

  // A new connection to the socket, through the socket held. Refused, the
  // error names the socket's state: "the socket is absent", "the socket is
  // not listening: ..." (its unit stopped, or started again since the
  // agent's start), "the socket is full (...)".
  Result<fd::UniqueFd> connect() const;

  // The socket's path, for the texts that name it.
  const std::filesystem::path& shown() const { return shown_; }

 private:
  HeldUnattendedSocket(fd::UniqueFd socket, std::filesystem::path shown, std::string refused)
      : socket_(std::move(socket)), shown_(std::move(shown)), refused_(std::move(refused)) {}
  fd::UniqueFd socket_;
  std::filesystem::path shown_;
  // Why no connection is made; empty when the socket is held.
  std::string refused_;
};

}  // namespace vesk::platform::process
