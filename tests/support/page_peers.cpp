#include "tests/support/page_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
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
        if (first.size() < 12) first.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), 12));
      }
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
  if (port == nullptr || !port->get_int64(out) || out <= 0 || out > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(out);
}

ConnectFlood::ConnectFlood(uid_t uid, std::uint16_t port) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  stop_ = ends[1];
  const int until = ends[0];
  thread_ = std::thread([uid, port, until, stop = stop_] {
    run_as_user(uid, uid, [&] {
      ::close(stop);
      const sockaddr_in addr = loopback_address(port);
      std::deque<int> waiting;
      for (std::uint64_t n = 0;; ++n) {
        if (n % 256 == 0) {
          pollfd p{until, POLLIN, 0};
          if (::poll(&p, 1, 0) != 0) break;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
          ::close(fd);
          continue;
        }
        waiting.push_back(fd);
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
  if (stop_ >= 0) ::close(stop_);
  if (thread_.joinable()) thread_.join();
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
        if (t.at >= head.size() || ::send(t.fd, &head[t.at], 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
          open(t);
          continue;
        }
        ++t.at;
        ++sent_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& t : trickles) ::close(t.fd);
  });
}

TrickledHeads::~TrickledHeads() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace vesk::testing
