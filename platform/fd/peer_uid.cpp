/*
 * Finds which local uid stands behind a loopback TCP connection, and to which share that uid is
 * charged. The first half asks the kernel's socket table over one netlink socket, for a single
 * connection or for a filtered listing of a port; a request's answer has to be read before the
 * next is sent and no lock guards this, so calls on one object must not overlap. The second half
 * turns a uid into a share: remembered judgements first, then the subordinate ranges, then the
 * user database, with the mutex released during file reads and database calls.
 */
#include "platform/fd/peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <pwd.h>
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
  // Without NLM_F_DUMP the kernel looks up the one socket named by the two ends below instead of
  // listing many.
  query.head.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0U;
  // The peer's own socket: its source is the peer's end, its destination ours.
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  query.request.id.idiag_dport = local.sin_port;
  // The socket's cookie is not known here; this value tells the kernel to match by the ends alone.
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
  // The type is tested besides the size: an error message can echo the request and so be long
  // enough to pass the check above.
  if (head.nlmsg_type != SOCK_DIAG_BY_FAMILY || head.nlmsg_len > static_cast<std::uint32_t>(got) ||
      head.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  inet_diag_msg record;
  std::memcpy(&record, answer + NLMSG_HDRLEN, sizeof record);
  // The record must name exactly the two ends asked for, or its uid would be that of some other
  // socket. Both sides are in network byte order, so they compare without conversion.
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
// when the dump failed, or when it had more than `most` records: the rest
// is then left unread.
bool dump_sockets(int netlink, std::uint16_t port, bool source, std::uint32_t states, std::size_t most,
                  const std::function<void(const inet_diag_msg&)>& each) {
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
  // Each op is 4 bytes, and each test is followed by one that only holds the port, in host order.
  // From offset 0 a pass jumps 8, to the second test, and a failure 20, past the 16 bytes of
  // program. From offset 8 a pass jumps 8, to exactly 16, which accepts, and a failure 12, again
  // to 20.
  query.ops[0] = inet_diag_bc_op{ge, 8, 16 + 4};
  query.ops[1] = inet_diag_bc_op{0, 0, port};
  query.ops[2] = inet_diag_bc_op{le, 8, 8 + 4};
  query.ops[3] = inet_diag_bc_op{0, 0, port};
  ssize_t sent;
  while ((sent = ::send(netlink, &query, sizeof query, 0)) < 0 && errno == EINTR) {
  }
  if (sent != static_cast<ssize_t>(sizeof query)) return false;
  // One buffer per thread, kept off the stack because of its size. `each` must not start another
  // dump on the same thread: that would overwrite the messages still being walked.
  alignas(nlmsghdr) static thread_local char answer[64 * 1024];
  std::size_t records = 0;
  for (;;) {
    ssize_t got;
    while ((got = ::recv(netlink, answer, sizeof answer, 0)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return false;
    auto left = static_cast<std::uint32_t>(got);
    // One read may bring many records, and a dump may take many reads; only NLMSG_DONE says that
    // the listing is complete.
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      // With `most` at 4096, the 4096th record is still handed over and the 4097th ends the look.
      // `each` has then already seen records, so after a false the caller has to drop what it
      // gathered.
      if (++records > most) return false;
      inet_diag_msg record;
      std::memcpy(&record, NLMSG_DATA(message), sizeof record);
      each(record);
    }
  }
}

}  // namespace

bool LoopbackPeerUids::dump(std::uint16_t port, bool source, std::uint32_t states,
                            const std::function<void(const inet_diag_msg&)>& each) {
  if (!netlink_) return false;
  if (dump_sockets(netlink_.get(), port, source, states, kMostLookRecords, each)) return true;
  // The failed look is not repeated here; the fresh socket serves the next call.
  netlink_ = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  return false;
}

std::optional<std::vector<LoopbackPeerUids::Client>> LoopbackPeerUids::clients_of(const sockaddr_in& local) {
  std::vector<Client> clients;
  // Filtering on the destination port finds the clients' own sockets, not the listener's side. For
  // a listener at port 8080, a client socket going from 40000 to 8080 is reported as port 40000.
  const bool done = dump(ntohs(local.sin_port), /*source=*/false, (1U << TCP_ESTABLISHED) | (1U << TCP_SYN_SENT),
                         [&](const inet_diag_msg& record) {
                           // Sockets of no process (closed by their owner) charge nobody;
                           // a connection to another host's port of that number is none of ours.
                           if (record.idiag_inode == 0 || record.id.idiag_dst[0] != local.sin_addr.s_addr) return;
                           Client client;
                           client.port = ntohs(record.id.idiag_sport);
                           client.uid = static_cast<uid_t>(record.idiag_uid);
                           client.connecting = record.idiag_state == TCP_SYN_SENT;
                           // The kernel gives the time left on the socket's timer in milliseconds;
                           // it is a connect retry only while `connecting` is true.
                           client.retry_in = std::chrono::milliseconds(record.idiag_expires);
                           clients.push_back(client);
                         });
  if (!done) return std::nullopt;
  return clients;
}

std::optional<std::vector<std::uint16_t>> LoopbackPeerUids::queued_at(const sockaddr_in& local) {
  std::vector<std::uint16_t> ports;
  // The source port now selects the listener's side of each connection. TCP_CLOSE_WAIT is included
  // because a client may close its end while the connection still waits in the queue. The
  // destination port is the client's, so the result can be matched with Client::port.
  const bool done = dump(ntohs(local.sin_port), /*source=*/true, (1U << TCP_ESTABLISHED) | (1U << TCP_CLOSE_WAIT),
                         [&](const inet_diag_msg& record) {
                           // No process holds it yet: it waits to be accepted.
                           if (record.idiag_inode == 0) ports.push_back(ntohs(record.id.idiag_dport));
                         });
  if (!done) return std::nullopt;
  return ports;
}

namespace {

// A subordinate table is small; a larger file is read up to this.
constexpr std::size_t kMostTableBytes = std::size_t{4} << 20;
// Judgements kept at most: past it those out of date go, and if none is,
// all (a user's subordinate range alone holds 65,536 uids).
constexpr std::size_t kMostJudged = 4096;

std::string read_table(const std::string& path) {
  std::string text;
  // O_NONBLOCK keeps the open from waiting if the path is a FIFO. A file that cannot be opened
  // reads as empty text.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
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
  // Empty fields are kept, so a line with two colons always gives three fields. The views point
  // into the caller's text and must not outlive it.
  std::vector<std::string_view> fields;
  for (;;) {
    const auto colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

// A last line without a newline is still handed over, while a newline at the very end adds no
// empty line.
template <typename F>
void for_each_line(std::string_view text, F&& each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The whole text must be decimal digits: a sign, a space, an empty field or a value past 64 bits
// gives nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<char> entry_buffer() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

// The ways a name or id that is not there may be reported, besides 0.
bool not_there(int error) { return error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM; }

}  // namespace

PeerShares::UserDatabase PeerShares::system_users() {
  UserDatabase users;
  users.has_account = [](uid_t uid) -> std::optional<bool> {
    std::vector<char> buffer = entry_buffer();
    passwd entry{};
    passwd* found = nullptr;
    int error;
    // ERANGE means the entry did not fit, so the buffer doubles, from 16384 bytes at most six
    // times to reach 1 MiB. If that is still too small, the result is "could not be asked", not
    // "no account".
    while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
    }
    if (found != nullptr) return true;
    if (not_there(error)) return false;
    return std::nullopt;
  };
  users.uid_named = [](const std::string& name) -> std::optional<uid_t> {
    std::vector<char> buffer = entry_buffer();
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
    }
    // An account with the uid kOthers is refused, since that value marks the common share.
    if (found == nullptr || found->pw_uid == kOthers) return std::nullopt;
    return found->pw_uid;
  };
  return users;
}

PeerShares::PeerShares(std::string subordinates, UserDatabase users)
    : subordinates_path_(std::move(subordinates)), users_(std::move(users)) {}

void PeerShares::reload_if_changed() {
  Seen seen;
  // Taken before the file is read: if the file changes in between, the older stamp is stored and
  // the next call reads again. A failed stat leaves the default Seen, which equals the initial
  // state, so a file missing from the start is not read; one that vanishes later differs once and
  // empties the ranges.
  if (struct stat st{}; ::stat(subordinates_path_.c_str(), &st) == 0) {
    seen.device = st.st_dev;
    seen.inode = st.st_ino;
    seen.size = st.st_size;
    seen.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  {
    const std::lock_guard lock(mu_);
    if (seen == subordinates_seen_) return;
  }
  // Read and judged with the lock released: owners' names are asked of the
  // user database, and the known shares are read meanwhile.
  std::vector<Range> ranges;
  for_each_line(read_table(subordinates_path_), [this, &ranges](std::string_view line) {
    const auto fields = fields_of(line);
    if (fields.size() != 3) return;
    const auto first = number(fields[1]);
    const auto count = number(fields[2]);
    if (!first || !count) return;
    // A name is tried before a number, so an account literally named "1000" wins over uid 1000.
    // The bound on the number keeps out kOthers and larger values, which the cast would wrap.
    std::optional<uid_t> owner = users_.uid_named(std::string(fields[0]));
    if (!owner) {
      if (const auto numeric = number(fields[0]); numeric && *numeric < kOthers) owner = static_cast<uid_t>(*numeric);
    }
    if (owner) ranges.push_back(Range{*first, *count, *owner});
  });
  const std::lock_guard lock(mu_);
  subordinates_seen_ = seen;
  ranges_ = std::move(ranges);
  // A changed range changes whose its uids are.
  judged_.clear();
}

std::optional<uid_t> PeerShares::known_share_of(uid_t uid, std::optional<uid_t> console,
                                                std::chrono::steady_clock::time_point now) {
  // An empty `console` equals no uid. Both cases are answered without the lock or the table.
  if (uid == 0 || uid == console) return uid;
  const std::lock_guard lock(mu_);
  const auto found = judged_.find(uid);
  // A judgement made at second 100 holds from 100 up to, but not including, 160. One stamped later
  // than `now` counts as unknown.
  if (found == judged_.end() || now < found->second.at || now - found->second.at >= kJudgementLife) return std::nullopt;
  return found->second.share;
}

uid_t PeerShares::share_of(uid_t uid, std::optional<uid_t> console, std::chrono::steady_clock::time_point now) {
  if (const auto known = known_share_of(uid, console, now)) return *known;
  // Reached only for a uid not known, so a changed file goes unnoticed while every uid asked about
  // is still remembered.
  reload_if_changed();
  std::optional<uid_t> share;
  {
    const std::lock_guard lock(mu_);
    for (const Range& range : ranges_) {
      // Subtracting avoids the overflow that first + count could have, and the first test keeps
      // the subtraction from wrapping. With first 100000 and count 65536, uid 165535 is inside
      // (65535 < 65536) and 165536 is not. The first matching range wins, even if the uid has an
      // account too.
      if (uid >= range.first && uid - range.first < range.count) {
        share = range.owner;
        break;
      }
    }
  }
  if (!share) {
    const std::optional<bool> account = users_.has_account(uid);
    // Returned without being stored, so the next call asks the database again.
    if (!account) return kOthers;
    share = *account ? uid : kOthers;
  }
  const std::lock_guard lock(mu_);
  if (judged_.size() >= kMostJudged) {
    // Drops exactly the entries that known_share_of would refuse at this `now`.
    std::erase_if(judged_, [now](const auto& entry) { return now < entry.second.at || now - entry.second.at >= kJudgementLife; });
    if (judged_.size() >= kMostJudged) judged_.clear();
  }
  judged_[uid] = Judged{*share, now};
  return *share;
}

}  // namespace vesk::platform::fd
