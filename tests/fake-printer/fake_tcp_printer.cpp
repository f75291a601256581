#include "tests/fake-printer/fake_tcp_printer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/fd/unique_fd.h"

namespace vesk::testing {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("fake printer: ") + what + ": " + std::strerror(errno));
}

// A loopback listener on an ephemeral port.
platform::UniqueFd listen_loopback(int backlog, int receive_buffer, std::uint16_t& port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) fail("socket");
  // Accepted connections inherit it; a small buffer makes a stalled reader
  // stall the writer after little data.
  if (receive_buffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(fd.get(), backlog) != 0) fail("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

struct FakeTcpPrinter::State {
  Behaviour behaviour;
  platform::UniqueFd listener;
  platform::UniqueFd wake;  // eventfd: stop the thread
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::size_t accepted = 0;
  std::vector<std::string> jobs;

  void run() {
    std::map<int, std::string> open;  // connection -> bytes so far
    std::vector<platform::UniqueFd> held;
    while (true) {
      std::vector<pollfd> fds{{wake.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
      for (const auto& [fd, bytes] : open) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        platform::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn) {
          {
            std::lock_guard lock(mu);
            ++accepted;
          }
          changed.notify_all();
          if (behaviour == Behaviour::NeverRead) {
            held.push_back(std::move(conn));
          } else {
            open.emplace(conn.release(), std::string());
          }
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[65536];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          open[fds[i].fd].append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        {
          std::lock_guard lock(mu);
          jobs.push_back(std::move(open[fds[i].fd]));
        }
        changed.notify_all();
        ::close(fds[i].fd);
        open.erase(fds[i].fd);
      }
    }
    for (const auto& [fd, bytes] : open) ::close(fd);
  }
};

FakeTcpPrinter::FakeTcpPrinter(Behaviour behaviour) : state_(std::make_unique<State>()) {
  state_->behaviour = behaviour;
  state_->listener = listen_loopback(16, behaviour == Behaviour::NeverRead ? 4096 : 0, state_->port);
  state_->wake.reset(::eventfd(0, EFD_CLOEXEC));
  if (!state_->wake) fail("eventfd");
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

FakeTcpPrinter::~FakeTcpPrinter() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(state_->wake.get(), &one, sizeof one);
  state_->thread.join();
}

std::uint16_t FakeTcpPrinter::port() const { return state_->port; }

std::size_t FakeTcpPrinter::accepted() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

std::vector<std::string> FakeTcpPrinter::jobs() const {
  std::lock_guard lock(state_->mu);
  return state_->jobs;
}

bool FakeTcpPrinter::wait_for_jobs(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->jobs.size() >= count; });
}

UnansweringPort::UnansweringPort() {
  // A backlog of 0 leaves room for one queued connection; the filler takes
  // it and is never accepted, so every later connection request is dropped.
  platform::UniqueFd listener = listen_loopback(0, 0, port_);
  platform::UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!filler) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  listener_ = listener.release();
  filler_ = filler.release();
}

UnansweringPort::~UnansweringPort() {
  ::close(filler_);
  ::close(listener_);
}

}  // namespace vesk::testing
