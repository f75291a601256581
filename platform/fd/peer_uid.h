#pragma once
// Which local user holds the other end of a TCP connection over loopback.
//
// SO_PEERCRED answers only for local (unix) sockets: on TCP it gives no uid.
// The kernel's socket table does know the owner of the peer's socket, and
// tells it through the socket-diagnostics netlink family to any process, for
// one connection looked up by its two ends.

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

#include "platform/fd/unique_fd.h"

namespace vesk::platform::fd {

class LoopbackPeerUids {
 public:
  // Opens the netlink socket the lookups go through; a failure to open it
  // leaves every lookup unanswered.
  LoopbackPeerUids();

  // The uid owning the socket at `peer` connected to `local` (both as the
  // accepted connection names them). Nothing when no such socket is found,
  // when it no longer belongs to a process (its owner closed it: the kernel
  // then names root, which it is not), or when the lookup failed.
  std::optional<uid_t> uid_of(const sockaddr_in& peer, const sockaddr_in& local) const;

 private:
  UniqueFd netlink_;
};

}  // namespace vesk::platform::fd
