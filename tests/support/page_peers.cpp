/*
 * Plays local clients against a page on the loopback interface, most of them as another user. Each
 * such peer runs its loop inside run_as_user on a thread of its own, and its only stop signal is a
 * pipe: the destructor closes the write end, the loop's poll of the read end then reports a
 * hang-up, and the thread can be joined. This works only while no other process keeps a copy of
 * that write end, so the children close inherited descriptors before they begin. Results come back
 * from those children through pipes too; TrickledHeads stays in this process and uses atomics.
 */
#include "tests/support/page_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <vector>

#include "json/core/reader.h"
#include "json/core/value.h"
#include "tests/support/as_user.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int one_page_request(std::uint16_t port, const std::string& target, std::chrono::seconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The limit holds for each blocking call by itself; on Linux the send timeout also bounds the
  // connect.
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const sockaddr_in addr = loopback_address(port);
  int status = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      // Only the status line is kept: the page's body is read to its end
      // and dropped.
      std::string first;
      char buf[16384];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        // "HTTP/1.1 200" is 12 characters, so 12 are enough. Pieces add up: 5 bytes and then a
        // large read leave 17, and later reads are dropped.
        if (first.size() < 12) first.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), 12));
      }
      // Characters 9 to 11 are the code, so "HTTP/1.1 404" gives 404. A status that arrived still
      // counts if the body later breaks off or times out.
      if (first.starts_with("HTTP/1.1 ") && first.size() >= 12) status = std::atoi(first.substr(9, 3).c_str());
    }
  }
  ::close(fd);
  return status;
}

std::optional<std::uint16_t> page_port_in(const std::filesystem::path& tree) {
  const auto text = TempDir::read(tree / "doctor-endpoint.json");
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v.ok()) return std::nullopt;
  const json::Value* port = v->find("port");
  std::int64_t out = 0;
  // The range is checked before the cast to 16 bits, which would turn 65537 into port 1.
  if (port == nullptr || !port->get_int64(out) || out <= 0 || out > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(out);
}

namespace {

// In a program's child that runs as another user: closes every descriptor
// but the standard ones and `kept`. A child inherits the write ends of the
// other children's stop pipes, which would otherwise keep them from ever
// seeing their own closed.
void keep_only(int kept) {
  // With `kept` 7 this closes 3 to 6, and the next call closes 8 and up. With 3 there is nothing
  // in between.
  if (kept > 3) ::close_range(3, static_cast<unsigned>(kept) - 1, 0);
  ::close_range(static_cast<unsigned>(kept) + 1, ~0U, 0);
}

}  // namespace

ConnectFlood::ConnectFlood(uid_t uid, std::uint16_t port) {
  int ends[2];
  // Without a pipe there is no way to stop a flood, so none is started; stop_ stays -1 and the
  // destructor has nothing to do.
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  stop_ = ends[1];
  const int until = ends[0];
  thread_ = std::thread([uid, port, until] {
    run_as_user(uid, uid, [&] {
      // The child also inherits the write end of its own stop pipe. Left open here, it would keep
      // the poll below from ever seeing the hang-up.
      keep_only(until);
      const sockaddr_in addr = loopback_address(port);
      std::deque<int> waiting;
      for (std::uint64_t n = 0;; ++n) {
        // The stop is looked at once in 256 attempts, so that the polling hardly slows the flood.
        // Failed sockets count as attempts, so the loop still stops when no descriptor is left.
        if (n % 256 == 0) {
          pollfd p{until, POLLIN, 0};
          if (::poll(&p, 1, 0) != 0) break;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        // Zero means the handshake was completed at once; a socket with any other result is parked
        // in `waiting`, whatever the error.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
          ::close(fd);
          continue;
        }
        waiting.push_back(fd);
        // The 257th parked socket pushes out the oldest, so at most 256 stay open between
        // attempts.
        if (waiting.size() > 256) {
          ::close(waiting.front());
          waiting.pop_front();
        }
      }
      for (int fd : waiting) ::close(fd);
      return true;
    });
    ::close(until);
  });
}

ConnectFlood::~ConnectFlood() {
  // The close has to come before the join: it is what ends the loop the thread is waiting for.
  if (stop_ >= 0) ::close(stop_);
  if (thread_.joinable()) thread_.join();
}

namespace {

// Runs `steps` as `uid` on a thread of its own until the write end of the
// pipe whose read end is `until` is closed; `stopped` tells the steps when.
std::thread as_user_until(uid_t uid, int until, std::function<void(const std::function<bool()>&)> steps) {
  return std::thread([uid, until, steps = std::move(steps)] {
    run_as_user(uid, uid, [&] {
      keep_only(until);
      const auto stopped = [until] {
        pollfd p{until, POLLIN, 0};
        // Nothing is ever written to the pipe, so an event here means that the write end was
        // closed.
        return ::poll(&p, 1, 0) != 0;
      };
      steps(stopped);
      return true;
    });
    ::close(until);
  });
}

// On success the caller owns both ends: the read end returned and the write end in `stop`. On
// failure `stop` is left as it was.
int until_pipe(int& stop) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  stop = ends[1];
  return ends[0];
}

}  // namespace

HeldConnections::HeldConnections(uid_t uid, std::uint16_t port, std::size_t count) {
  const int until = until_pipe(stop_);
  if (until < 0) return;
  thread_ = as_user_until(uid, until, [port, count](const std::function<bool()>& stopped) {
    const sockaddr_in addr = loopback_address(port);
    const auto open = [&addr] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd >= 0) (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      return fd;
    };
    std::vector<pollfd> held(count);
    for (auto& p : held) p = pollfd{open(), POLLIN, 0};
    while (!stopped()) {
      // The 50 ms bound lets a quiet round come back to the stop check.
      if (::poll(held.data(), held.size(), 50) <= 0) continue;
      for (auto& p : held) {
        if (p.revents == 0) continue;
        char sink[256];
        // Bytes the page sends are thrown away. An end of stream or an error, a failed connect
        // included, replaces the connection in the same slot.
        if (p.fd < 0 || ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) {
          if (p.fd >= 0) ::close(p.fd);
          p.fd = open();
        }
        p.revents = 0;
      }
    }
    for (auto& p : held) ::close(p.fd);
  });
}

HeldConnections::~HeldConnections() {
  if (stop_ >= 0) ::close(stop_);
  if (thread_.joinable()) thread_.join();
}

HeldConnects::HeldConnects(uid_t uid, std::uint16_t port, std::size_t count) {
  const int until = until_pipe(stop_);
  if (until < 0) return;
  for (std::size_t process = 0; process * kHeldConnectsPerProcess < count; ++process) {
    // A `count` of 40000 gives three processes with 15000, 15000 and 10000 connects.
    const std::size_t mine = std::min(kHeldConnectsPerProcess, count - process * kHeldConnectsPerProcess);
    int report[2];
    // Non-blocking at both ends: held() can drain the pipe without waiting, and a child whose pipe
    // is full drops a count instead of hanging.
    if (::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) break;
    counts_.push_back(report[0]);
    const int written = report[1];
    // Each thread closes its own duplicate of the read end when its process is done, so the
    // constructor can close `until` without waiting for them.
    const int kept = ::fcntl(until, F_DUPFD_CLOEXEC, 0);
    threads_.push_back(std::thread([uid, port, mine, process, kept, written] {
      run_as_user(uid, uid, [&] {
        // The stop's pipe and the count's: every other descriptor goes.
        const auto low = static_cast<unsigned>(std::min(kept, written));
        const auto high = static_cast<unsigned>(std::max(kept, written));
        // The two kept descriptors can come in either order. With 7 and 9 the calls close 3 to 6,
        // then 8, then 10 and up.
        if (low > 3) ::close_range(3, low - 1, 0);
        if (high > low + 1) ::close_range(low + 1, high - 1, 0);
        ::close_range(high + 1, ~0U, 0);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // The soft limit is often far below 15000 descriptors; a process may raise it to its hard
        // limit without privilege.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + static_cast<std::uint32_t>(process));
        const sockaddr_in to = loopback_address(port);
        const auto open = [&] {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
          if (fd < 0) return fd;
          // Puts off the choice of a local port from the bind to the connect, when the destination
          // is known and a port need only be unique for that pair of addresses.
          const int one = 1;
          ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
          if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
              (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            ::close(fd);
            return -1;
          }
          return fd;
        };
        std::vector<pollfd> held(mine);
        for (auto& p : held) p = pollfd{open(), 0, 0};
        for (;;) {
          pollfd stop{kept, POLLIN, 0};
          if (::poll(&stop, 1, 0) != 0) break;
          // Only failures and closes are reported (no event asked for).
          (void)::poll(held.data(), held.size(), 200);
          std::uint64_t open_now = 0;
          for (auto& p : held) {
            // A slot whose open failed holds -1, which poll ignores, so it is tested here and
            // tried again each round.
            if (p.fd < 0 || (p.revents & (POLLERR | POLLHUP)) != 0) {
              if (p.fd >= 0) ::close(p.fd);
              p.fd = open();
            }
            p.revents = 0;
            // Counts open sockets, whether or not their connect has been answered.
            if (p.fd >= 0) ++open_now;
          }
          (void)::write(written, &open_now, sizeof open_now);
        }
        for (auto& p : held) ::close(p.fd);
        return true;
      });
      ::close(kept);
      ::close(written);
    }));
  }
  ::close(until);
}

// Drains every pipe and keeps the newest count of each process in last_, so a process with no new
// report still adds its previous one. It changes last_ without a lock although it is const: call
// it from one thread at a time.
std::size_t HeldConnects::held() const {
  std::size_t total = 0;
  last_.resize(counts_.size());
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    std::uint64_t got = 0;
    while (::read(counts_[i], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) last_[i] = got;
    total += last_[i];
  }
  return total;
}

HeldConnects::~HeldConnects() {
  if (stop_ >= 0) ::close(stop_);
  // The read ends are closed only after the joins, since a child writing to a pipe without a
  // reader would get SIGPIPE.
  for (auto& thread : threads_) thread.join();
  for (const int fd : counts_) ::close(fd);
}

PageLoads::PageLoads(uid_t uid, std::uint16_t port) {
  const int until = until_pipe(stop_);
  if (until < 0) return;
  // The stop is seen only between loads, so dropping this waits for the load under way.
  thread_ = as_user_until(uid, until, [port](const std::function<bool()>& stopped) {
    while (!stopped()) (void)one_page_request(port, "/doctor", std::chrono::seconds(2));
  });
}

PageLoads::~PageLoads() {
  if (stop_ >= 0) ::close(stop_);
  if (thread_.joinable()) thread_.join();
}

std::vector<int> page_requests_as(uid_t uid, std::uint16_t port, const std::string& target, int count) {
  int results[2];
  if (::pipe2(results, O_CLOEXEC) != 0) return {};
  // The statuses travel through the pipe because the child's memory is not this process's.
  run_as_user(uid, uid, [&] {
    ::close(results[0]);
    for (int i = 0; i < count; ++i) {
      const int status = one_page_request(port, target);
      (void)::write(results[1], &status, sizeof status);
    }
    return true;
  });
  ::close(results[1]);
  // With this process's write end closed, the reads end once the child's copy is gone too. The
  // result is shorter than `count` if the child stopped early, and empty if there was no pipe.
  std::vector<int> statuses;
  int status = 0;
  while (::read(results[0], &status, sizeof status) == static_cast<ssize_t>(sizeof status)) statuses.push_back(status);
  ::close(results[0]);
  return statuses;
}

TrickledHeads::TrickledHeads(std::uint16_t port, std::string head) {
  thread_ = std::thread([this, port, head = std::move(head)] {
    struct Trickle {
      int fd = -1;
      std::size_t at = 0;
    };
    const auto open = [port](Trickle& t) {
      if (t.fd >= 0) ::close(t.fd);
      t.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Without this the kernel could gather several single bytes into one packet.
      const int one = 1;
      ::setsockopt(t.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const sockaddr_in addr = loopback_address(port);
      (void)::connect(t.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      t.at = 0;
    };
    std::vector<Trickle> trickles(60);
    for (auto& t : trickles) open(t);
    while (!stop_) {
      for (auto& t : trickles) {
        // A send that would block counts as a failure too, so one stuck connection never holds up
        // the others. A reopened connection sends its first byte in the next round.
        if (t.at >= head.size() || ::send(t.fd, &head[t.at], 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
          open(t);
          continue;
        }
        ++t.at;
        ++sent_;
      }
      // At most 200 rounds a second, so 60 connections send no more than 12000 bytes a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& t : trickles) ::close(t.fd);
  });
}

TrickledHeads::~TrickledHeads() {
  // The thread uses this object's members, so it must be joined before they go.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace vesk::testing
