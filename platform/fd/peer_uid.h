#pragma once
// Which local user holds the other end of a TCP connection over loopback.
//
// SO_PEERCRED answers only for local (unix) sockets: on TCP it gives no uid.
// The kernel's socket table does know the owner of the peer's socket, and
// tells it through the socket-diagnostics netlink family to any process, for
// one connection looked up by its two ends.

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

  // A local program's socket connecting or connected to `local`'s port.
  struct Client {
    std::uint16_t port = 0;  // its own port, in host order
    uid_t uid = 0;
    // Its connect not answered yet: the listener's queue was full and its
    // SYN was dropped. It is sent again in `retry_in`.
    bool connecting = false;
    std::chrono::milliseconds retry_in{0};
  };
  // Every local socket connecting or connected to `local`'s port, in one
  // look at the kernel's table; nothing when the look failed.
  std::optional<std::vector<Client>> clients_of(const sockaddr_in& local) const;
  // The ports of the clients whose connections wait in the queue of the
  // listener on `local` (made, not accepted yet); nothing when the look
  // failed.
  std::optional<std::vector<std::uint16_t>> queued_at(const sockaddr_in& local) const;

 private:
  UniqueFd netlink_;
};

}  // namespace vesk::platform::fd

namespace vesk::platform::fd {

// To whom the cost of a local peer is charged: its uid's account, so that a
// user cannot multiply what it may hold by using more uids. Root and every
// login account (an account of /etc/passwd whose shell is not nologin or
// false) are charged to themselves; a uid of another account's subordinate
// range (/etc/subuid, what user namespaces map to) to that account; every
// other uid (no account, or a service account) to one share they all have
// in common.
class PeerShares {
 public:
  // The share every uid without a login account of its own is charged to.
  static constexpr uid_t kOthers = static_cast<uid_t>(-1);

  explicit PeerShares(std::string accounts = "/etc/passwd", std::string subordinates = "/etc/subuid");

  // The share `uid` is charged to: a login account's uid, or kOthers. Both
  // files are read again whenever they changed; a file that cannot be read
  // counts as empty.
  uid_t share_of(uid_t uid);

 private:
  struct Seen {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t modified_ns = -1;
    bool operator==(const Seen&) const = default;
  };
  void reload_if_changed();

  std::string accounts_path_;
  std::string subordinates_path_;
  Seen accounts_seen_;
  Seen subordinates_seen_;
  std::unordered_set<uid_t> login_;
  std::unordered_map<std::string, uid_t> uid_by_name_;
  // Subordinate ranges: first uid, count, owner's uid.
  struct Range {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    uid_t owner = 0;
  };
  std::vector<Range> ranges_;
};

}  // namespace vesk::platform::fd
