#include "platform/fd/peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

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

namespace {

// Sends one dump request of the IPv4 TCP sockets in `states` whose source
// (or destination) port is `port`, and hands each record to `each`. False
// when the dump failed.
template <typename F>
bool dump_sockets(int netlink, std::uint16_t port, bool source, std::uint32_t states, F&& each) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 request;
    nlattr bytecode;
    inet_diag_bc_op ops[4];
  } query{};
  query.head.nlmsg_len = sizeof query;
  query.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = states;
  query.bytecode.nla_len = static_cast<std::uint16_t>(sizeof query.bytecode + sizeof query.ops);
  query.bytecode.nla_type = INET_DIAG_REQ_BYTECODE;
  // port <= p and port >= p: a failed test jumps past the end, which rejects.
  const auto ge = static_cast<unsigned char>(source ? INET_DIAG_BC_S_GE : INET_DIAG_BC_D_GE);
  const auto le = static_cast<unsigned char>(source ? INET_DIAG_BC_S_LE : INET_DIAG_BC_D_LE);
  query.ops[0] = inet_diag_bc_op{ge, 8, 16 + 4};
  query.ops[1] = inet_diag_bc_op{0, 0, port};
  query.ops[2] = inet_diag_bc_op{le, 8, 8 + 4};
  query.ops[3] = inet_diag_bc_op{0, 0, port};
  ssize_t sent;
  while ((sent = ::send(netlink, &query, sizeof query, 0)) < 0 && errno == EINTR) {
  }
  if (sent != static_cast<ssize_t>(sizeof query)) return false;
  alignas(nlmsghdr) static thread_local char answer[64 * 1024];
  for (;;) {
    ssize_t got;
    while ((got = ::recv(netlink, answer, sizeof answer, 0)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return false;
    auto left = static_cast<std::uint32_t>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      inet_diag_msg record;
      std::memcpy(&record, NLMSG_DATA(message), sizeof record);
      each(record);
    }
  }
}

}  // namespace

std::optional<std::vector<LoopbackPeerUids::Client>> LoopbackPeerUids::clients_of(const sockaddr_in& local) const {
  if (!netlink_) return std::nullopt;
  std::vector<Client> clients;
  const bool done = dump_sockets(netlink_.get(), ntohs(local.sin_port), /*source=*/false,
                                 (1U << TCP_ESTABLISHED) | (1U << TCP_SYN_SENT), [&](const inet_diag_msg& record) {
                                   // Sockets of no process (closed by their owner) charge nobody;
                                   // a connection to another host's port of that number is none of ours.
                                   if (record.idiag_inode == 0 || record.id.idiag_dst[0] != local.sin_addr.s_addr) return;
                                   Client client;
                                   client.port = ntohs(record.id.idiag_sport);
                                   client.uid = static_cast<uid_t>(record.idiag_uid);
                                   client.connecting = record.idiag_state == TCP_SYN_SENT;
                                   client.retry_in = std::chrono::milliseconds(record.idiag_expires);
                                   clients.push_back(client);
                                 });
  if (!done) return std::nullopt;
  return clients;
}

std::optional<std::vector<std::uint16_t>> LoopbackPeerUids::queued_at(const sockaddr_in& local) const {
  if (!netlink_) return std::nullopt;
  std::vector<std::uint16_t> ports;
  const bool done = dump_sockets(netlink_.get(), ntohs(local.sin_port), /*source=*/true,
                                 (1U << TCP_ESTABLISHED) | (1U << TCP_CLOSE_WAIT), [&](const inet_diag_msg& record) {
                                   // No process holds it yet: it waits to be accepted.
                                   if (record.idiag_inode == 0) ports.push_back(ntohs(record.id.idiag_dport));
                                 });
  if (!done) return std::nullopt;
  return ports;
}

namespace {

// Account tables are small; a larger file is read up to this.
constexpr std::size_t kMostTableBytes = std::size_t{4} << 20;

std::string read_table(const std::string& path) {
  std::string text;
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) return text;
  char piece[16384];
  while (text.size() < kMostTableBytes) {
    const ssize_t got = ::read(file.get(), piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(piece, static_cast<std::size_t>(got));
  }
  return text;
}

// The fields of one line of a colon-separated table.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

template <typename F>
void for_each_line(std::string_view text, F&& each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool login_shell(std::string_view shell) {
  return !shell.ends_with("/nologin") && !shell.ends_with("/false") && shell != "nologin" && shell != "false";
}

}  // namespace

PeerShares::PeerShares(std::string accounts, std::string subordinates)
    : accounts_path_(std::move(accounts)), subordinates_path_(std::move(subordinates)) {}

void PeerShares::reload_if_changed() {
  const auto seen = [](const std::string& path) {
    Seen out;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return out;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.size = st.st_size;
    out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return out;
  };
  const Seen accounts = seen(accounts_path_);
  const Seen subordinates = seen(subordinates_path_);
  if (accounts == accounts_seen_ && subordinates == subordinates_seen_) return;
  accounts_seen_ = accounts;
  subordinates_seen_ = subordinates;
  login_.clear();
  uid_by_name_.clear();
  ranges_.clear();
  for_each_line(read_table(accounts_path_), [this](std::string_view line) {
    const auto fields = fields_of(line);
    if (fields.size() < 7) return;
    const auto uid = number(fields[2]);
    if (!uid || *uid >= kOthers) return;
    uid_by_name_.emplace(std::string(fields[0]), static_cast<uid_t>(*uid));
    if (login_shell(fields[6])) login_.insert(static_cast<uid_t>(*uid));
  });
  for_each_line(read_table(subordinates_path_), [this](std::string_view line) {
    const auto fields = fields_of(line);
    if (fields.size() != 3) return;
    const auto first = number(fields[1]);
    const auto count = number(fields[2]);
    if (!first || !count) return;
    std::optional<uid_t> owner;
    if (const auto named = uid_by_name_.find(std::string(fields[0])); named != uid_by_name_.end()) {
      owner = named->second;
    } else if (const auto numeric = number(fields[0]); numeric && *numeric < kOthers) {
      owner = static_cast<uid_t>(*numeric);
    }
    if (owner) ranges_.push_back(Range{*first, *count, *owner});
  });
}

uid_t PeerShares::share_of(uid_t uid) {
  reload_if_changed();
  const auto own = [this](uid_t u) { return u == 0 || login_.contains(u) ? u : kOthers; };
  if (uid == 0 || login_.contains(uid)) return uid;
  for (const Range& range : ranges_) {
    if (uid >= range.first && uid - range.first < range.count) return own(range.owner);
  }
  return kOthers;
}

}  // namespace vesk::platform::fd
