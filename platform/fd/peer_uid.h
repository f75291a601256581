#pragma once
// Which local user holds the other end of a TCP connection over loopback.
//
// SO_PEERCRED answers only for local (unix) sockets: on TCP it gives no uid.
// The kernel's socket table does know the owner of the peer's socket, and
// tells it through the socket-diagnostics netlink family to any process, for
// one connection looked up by its two ends, or as a listing of the sockets
// at one port. A listing costs what the peers at that port choose (a user
// holds connects by the hundred thousand), so each is bounded: past
// kMostLookRecords records it is abandoned and counted as a failed look.

#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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

  // Records one listing reads at most; past them the look has failed.
  static constexpr std::size_t kMostLookRecords = 4096;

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
  // look at the kernel's table; nothing when the look failed or passed
  // kMostLookRecords.
  std::optional<std::vector<Client>> clients_of(const sockaddr_in& local);
  // The ports of the clients whose connections wait in the queue of the
  // listener on `local` (made, not accepted yet); nothing when the look
  // failed or passed kMostLookRecords.
  std::optional<std::vector<std::uint16_t>> queued_at(const sockaddr_in& local);

 private:
  // One listing of the sockets at `port` in `states`, each record handed to
  // `each`; false when it failed or was abandoned, the netlink socket then
  // replaced by a fresh one: the rest of a dump left unread would be what
  // the next lookup reads (and the kernel builds a dump only as it is read).
  bool dump(std::uint16_t port, bool source, std::uint32_t states,
            const std::function<void(const inet_diag_msg&)>& each);

  UniqueFd netlink_;
};

}  // namespace vesk::platform::fd

namespace vesk::platform::fd {

// To whom the cost of a local peer is charged: its uid's account, so that a
// user cannot multiply what it may hold by using more uids. Root, the user
// at the console (whatever its account: see platform::identity::
// console_user) and every uid the system's user database knows (whatever its
// shell, wherever the account is kept: /etc/passwd, a directory service, a
// home of its own) are charged to themselves; a uid of an account's
// subordinate range (/etc/subuid, what user namespaces map to) to that
// account; every other uid to one share they all have in common. Root's
// share and the console user's are the operator's.
class PeerShares {
 public:
  // The share every uid without an account of its own is charged to.
  static constexpr uid_t kOthers = static_cast<uid_t>(-1);
  // How long a judgement of the user database is kept: an account made or
  // removed is seen within this.
  static constexpr std::chrono::seconds kJudgementLife{60};

  // The system's user database; its answers may wait on a directory
  // service.
  struct UserDatabase {
    // Whether `uid` has an account; nothing when the database could not
    // be asked (which is then asked again next time).
    std::function<std::optional<bool>(uid_t)> has_account;
    // The uid of the account named `name`; nothing when there is none.
    std::function<std::optional<uid_t>(const std::string&)> uid_named;
  };
  // getpwuid_r and getpwnam_r.
  static UserDatabase system_users();

  explicit PeerShares(std::string subordinates = "/etc/subuid", UserDatabase users = system_users());

  // The share `uid` is charged to when it is known without asking the user
  // database: root's, the console user's (`console`), or one judged within
  // kJudgementLife before `now`. Never waits.
  std::optional<uid_t> known_share_of(uid_t uid, std::optional<uid_t> console,
                                      std::chrono::steady_clock::time_point now);
  // The share `uid` is charged to, judged through the subordinate ranges
  // (read again whenever their file changed; one that cannot be read counts
  // as empty) and the user database when it is not known: may wait, so it
  // is for a thread that serves nobody else. A uid the database could not
  // be asked about is charged to the others' share this time.
  uid_t share_of(uid_t uid, std::optional<uid_t> console, std::chrono::steady_clock::time_point now);

  // Whether `share` is the operator's: root's or the console user's.
  static bool operators(uid_t share, std::optional<uid_t> console) { return share == 0 || share == console; }

 private:
  struct Seen {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t modified_ns = -1;
    bool operator==(const Seen&) const = default;
  };
  // Subordinate ranges: first uid, count, owner's uid.
  struct Range {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    uid_t owner = 0;
  };
  struct Judged {
    uid_t share = kOthers;
    std::chrono::steady_clock::time_point at;
  };
  void reload_if_changed();

  const std::string subordinates_path_;
  const UserDatabase users_;
  std::mutex mu_;
  // Under mu_.
  Seen subordinates_seen_;
  std::vector<Range> ranges_;
  std::unordered_map<uid_t, Judged> judged_;
};

}  // namespace vesk::platform::fd
