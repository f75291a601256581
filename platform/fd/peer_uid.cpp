#include "platform/fd/peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vesk::platform::fd {

LoopbackPeerUids::LoopbackPeerUids()
    : netlink_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

std::optional<uid_t> LoopbackPeerUids::uid_of(const sockaddr_in& peer, const sockaddr_in& local) const {
  if (!netlink_) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 request;
  } query{};
  query.head.nlmsg_len = sizeof query;
  query.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.head.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0U;
  // The peer's own socket: its source is the peer's end, its destination ours.
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  ssize_t sent;
  while ((sent = ::send(netlink_.get(), &query, sizeof query, 0)) < 0 && errno == EINTR) {
  }
  if (sent != static_cast<ssize_t>(sizeof query)) return std::nullopt;
  // One answer: the socket's record, or an error message when there is none.
  alignas(nlmsghdr) char answer[1024];
  ssize_t got;
  while ((got = ::recv(netlink_.get(), answer, sizeof answer, 0)) < 0 && errno == EINTR) {
  }
  if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return std::nullopt;
  nlmsghdr head;
  std::memcpy(&head, answer, sizeof head);
  if (head.nlmsg_type != SOCK_DIAG_BY_FAMILY || head.nlmsg_len > static_cast<std::uint32_t>(got) ||
      head.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  inet_diag_msg record;
  std::memcpy(&record, answer + NLMSG_HDRLEN, sizeof record);
  if (record.id.idiag_sport != peer.sin_port || record.id.idiag_dport != local.sin_port ||
      record.id.idiag_src[0] != peer.sin_addr.s_addr || record.id.idiag_dst[0] != local.sin_addr.s_addr) {
    return std::nullopt;
  }
  // No inode: no process holds the socket any more (closed, orphaned).
  if (record.idiag_inode == 0) return std::nullopt;
  return static_cast<uid_t>(record.idiag_uid);
}

}  // namespace vesk::platform::fd
