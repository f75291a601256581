/*
 * Plays a network printer on a loopback port, with one background thread doing all the socket work
 * and a behaviour fixed at construction. The constructor opens the listener and a wake descriptor
 * and then starts State::run(), which polls both along with the connections, gathers each
 * connection's bytes and hands them to finish() as a job. Jobs and counters are shared with the
 * test's thread under one mutex, and a condition variable announces changes. The destructor
 * signals the wake descriptor and joins the thread before the state is freed. UnansweringPort
 * needs no thread: it just holds two sockets that fill an accept queue.
 */
#include "tests/fake-printer/fake_tcp_printer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// Reads errno, so it has to be called directly after the call that failed.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("fake printer: ") + what + ": " + std::strerror(errno));
}

// A loopback listener on an ephemeral port.
platform::fd::UniqueFd listen_loopback(int backlog, int receive_buffer, std::uint16_t& port) {
  platform::fd::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) fail("socket");
  // Accepted connections inherit it; a small buffer makes a stalled reader
  // stall the writer after little data.
  if (receive_buffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // The port is left at 0, which makes the kernel choose a free one at bind; getsockname then
  // reads it back in network byte order.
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
  platform::fd::UniqueFd listener;
  platform::fd::UniqueFd wake;  // eventfd: stop the thread
  std::uint16_t port = 0;
  std::thread thread;

  // Guards `accepted`, `jobs` and `sent`, which the thread writes and the test reads. The
  // behaviour, descriptors and port above are set before the thread starts and don't change while
  // it runs, so they are read without it.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::size_t accepted = 0;
  std::vector<std::string> jobs;
  std::uint64_t sent = 0;

  // An open connection: the bytes so far, and when reading may start.
  struct Connection {
    std::string bytes;
    std::chrono::steady_clock::time_point reads_from;
  };

  // Records the connection's job and closes it, or with `keep` holds it
  // open, unread, until the end.
  void finish(std::map<int, Connection>& open, int fd, bool reset, std::vector<platform::fd::UniqueFd>* keep = nullptr) {
    if (reset) {
      // A zero linger time turns the close into a reset.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(open[fd].bytes));
    }
    changed.notify_all();
    // Ownership of the descriptor moves into `keep` or ends with the close.
    if (keep != nullptr) {
      keep->emplace_back(fd);
    } else {
      ::close(fd);
    }
    // The entry must go in the same step as the close: the kernel may give the next connection the
    // same number, and emplace() would then leave the old entry in place.
    open.erase(fd);
  }

  // Sends what the connection takes now, without waiting; false once the
  // sender has gone.
  bool flood(int fd) {
    static const std::string chunk(65536, '\x14');
    const std::size_t size = behaviour == Behaviour::Trickles ? 1 : chunk.size();
    const ssize_t n = ::send(fd, chunk.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A full send buffer or an interrupted call means that the sender is still there; nothing was
    // sent, and a later round tries again. MSG_NOSIGNAL turns a closed connection into an error
    // here instead of a SIGPIPE.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    std::lock_guard lock(mu);
    sent += static_cast<std::uint64_t>(n);
    return true;
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    // The keys are owned descriptors that nothing closes by itself: finish() or the loop at the
    // end of run() must do it. Those in `held` close with the vector.
    std::map<int, Connection> open;
    std::vector<platform::fd::UniqueFd> held;
    const bool floods = behaviour == Behaviour::Floods || behaviour == Behaviour::Trickles;
    const short flooding = behaviour == Behaviour::Floods ? POLLOUT : 0;
    // Trickles: when the held connections get their next byte.
    auto next_byte = Clock::now();
    while (true) {
      const auto now = Clock::now();
      int timeout_ms = -1;
      // Rounding up keeps poll from returning just before the byte is due: 0.4 ms ahead gives 1
      // ms, and a moment already past gives 0. With nothing due the timeout stays -1, which waits
      // without limit.
      if (behaviour == Behaviour::Trickles && !held.empty()) {
        timeout_ms = static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(next_byte - now).count()));
      }
      // Rebuilt each round in a fixed order: wake, listener, held connections when flooding, open
      // ones. With two held and one open, `first_held` is 2 and `first_open` is 4.
      std::vector<pollfd> fds{{wake.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
      // Floods: the connections whose jobs have ended, sent to until the sender goes.
      const std::size_t first_held = fds.size();
      if (flooding != 0) {
        for (const auto& fd : held) fds.push_back({fd.get(), POLLOUT, 0});
      }
      const std::size_t first_open = fds.size();
      for (const auto& [fd, conn] : open) {
        // A connection not yet due is left out of the poll, as its waiting data would make poll
        // return at once, over and over. The earliest start time shortens the timeout instead: a
        // Slow connection 500 ms old allows at most 1500 ms.
        if (conn.reads_from <= now) {
          fds.push_back({fd, static_cast<short>(POLLIN | flooding), 0});
          continue;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(conn.reads_from - now).count();
        if (timeout_ms < 0 || wait < timeout_ms) timeout_ms = static_cast<int>(wait);
      }
      if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) break;
      if (behaviour == Behaviour::Trickles && Clock::now() >= next_byte) {
        std::erase_if(held, [this](const platform::fd::UniqueFd& fd) { return !flood(fd.get()); });
        // Counted from now and not from the planned time, so a late round is not followed by a
        // burst of missed bytes.
        next_byte = Clock::now() + std::chrono::milliseconds(1);
      }
      if (fds[1].revents & POLLIN) {
        platform::fd::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn) {
          if (behaviour == Behaviour::Trickles) {
            // Each byte its own packet: no coalescing of small writes.
            const int on = 1;
            ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          }
          {
            std::lock_guard lock(mu);
            ++accepted;
          }
          changed.notify_all();
          if (behaviour == Behaviour::NeverRead) {
            held.push_back(std::move(conn));
          } else {
            Connection c{std::string(), Clock::now()};
            if (behaviour == Behaviour::Talkative) {
              const char status = 0x14;
              // This local `sent` hides the counter of the same name, so the status byte is not
              // included in sent().
              [[maybe_unused]] const ssize_t sent = ::write(conn.get(), &status, 1);
              c.reads_from += std::chrono::milliseconds(50);
            }
            if (behaviour == Behaviour::Slow) c.reads_from += std::chrono::seconds(2);
            open.emplace(conn.release(), std::move(c));
          }
        }
      }
      // `fds` holds copies of the descriptors, so erasing from `held` doesn't shift these indexes.
      // A connection accepted in this round has no entry yet and is served from the next one.
      for (std::size_t i = first_held; i < first_open; ++i) {
        if (fds[i].revents != 0 && !flood(fds[i].fd)) {
          std::erase_if(held, [&](const platform::fd::UniqueFd& fd) { return fd.get() == fds[i].fd; });
        }
      }
      for (std::size_t i = first_open; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if ((fds[i].revents & POLLOUT) != 0) {
          (void)flood(fds[i].fd);
          // The sockets are blocking, so reading without input would stall the whole thread. A
          // hang-up or error does go on to the read, which reports how the connection ended.
          if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        }
        char buf[65536];
        const std::size_t want = behaviour == Behaviour::Talkative ? 512 : sizeof buf;
        const ssize_t n = ::read(fds[i].fd, buf, want);
        if (n > 0) {
          open[fds[i].fd].bytes.append(buf, static_cast<std::size_t>(n));
          // The recorded job is what this first read returned, at most 65536 bytes.
          if (behaviour == Behaviour::ResetOnData) finish(open, fds[i].fd, true);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means that the sender ended its side, and only then is the connection kept;
        // after a read error it is closed for every behaviour.
        const bool keep = n == 0 && (behaviour == Behaviour::KeepOpen || floods);
        finish(open, fds[i].fd, false, keep ? &held : nullptr);
      }
    }
    // Connections still open at the stop are closed without being recorded as jobs.
    for (const auto& [fd, conn] : open) ::close(fd);
  }
};

FakeTcpPrinter::FakeTcpPrinter(Behaviour behaviour) : state_(std::make_unique<State>()) {
  state_->behaviour = behaviour;
  int receive_buffer = 0;
  if (behaviour == Behaviour::NeverRead) receive_buffer = 4096;
  if (behaviour == Behaviour::Talkative) receive_buffer = 2048;
  state_->listener = listen_loopback(16, receive_buffer, state_->port);
  state_->wake.reset(::eventfd(0, EFD_CLOEXEC));
  if (!state_->wake) fail("eventfd");
  // Started last, since a throw while a joinable thread existed would end the program. The raw
  // pointer stays valid because the destructor joins before `state_` goes.
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

FakeTcpPrinter::~FakeTcpPrinter() {
  // An eventfd takes 8-byte writes; a nonzero value makes it readable, which ends the poll in
  // run() and then its loop.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(state_->wake.get(), &one, sizeof one);
  state_->thread.join();
}

std::uint16_t FakeTcpPrinter::port() const { return state_->port; }

std::size_t FakeTcpPrinter::accepted() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

std::uint64_t FakeTcpPrinter::sent() const {
  std::lock_guard lock(state_->mu);
  return state_->sent;
}

std::vector<std::string> FakeTcpPrinter::jobs() const {
  std::lock_guard lock(state_->mu);
  return state_->jobs;
}

bool FakeTcpPrinter::wait_for_jobs(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The condition is tested before waiting, so jobs already complete count at once, and wake-ups
  // for a mere accept don't end the wait.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->jobs.size() >= count; });
}

UnansweringPort::UnansweringPort() {
  // A backlog of 0 leaves room for one queued connection; the filler takes
  // it and is never accepted, so every later connection request is dropped.
  platform::fd::UniqueFd listener = listen_loopback(0, 0, port_);
  platform::fd::UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!filler) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  // Succeeds although nobody accepts, because the kernel completes the connection and queues it.
  if (::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  // Released only after the last step that can throw: until then the local owners close both
  // sockets, as the destructor doesn't run for a constructor that throws.
  listener_ = listener.release();
  filler_ = filler.release();
}

UnansweringPort::~UnansweringPort() {
  ::close(filler_);
  ::close(listener_);
}

}  // namespace vesk::testing
