/*
 * Serves a Unix stream socket from one background thread and answers each client as a scripted
 * responder decides. The constructor binds and listens before it starts the thread, so a client
 * can connect as soon as it returns. For each connection the thread reads a line, records it under
 * the mutex, passes it to the responder and carries out the returned action. Waits for input also
 * watch an eventfd, which the destructor makes readable before it joins the thread and closes the
 * descriptors.
 */
#include "tests/fake-tray/fake_tray.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vesk::testing {
namespace {

// Reads errno, so call it straight after the failing call, or put the saved value back first.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("fake tray: " + what + ": " + std::strerror(errno));
}

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, which keeps a zero byte after the path: with a 108-byte
  // sun_path, 107 bytes fit and 108 throw.
  if (path.native().size() >= sizeof addr.sun_path) throw std::runtime_error("fake tray: socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return addr;
}

// Waits until `fd` is readable or the tray stops; false when stopping.
bool wait_readable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    // Checked before the other descriptor, so stopping wins when both are ready.
    if (fds[1].revents != 0) return false;
    // A hangup or an error counts as readable too; the caller's next read or accept then reports
    // it.
    if (fds[0].revents != 0) return true;
  }
}

// Escapes quotes, backslashes and line feeds: a"b becomes a\"b. A raw line feed would end the
// one-line reply early.
std::string json_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

FakeTray::FakeTray(std::filesystem::path socket_path, Responder responder)
    : FakeTray(std::move(socket_path), std::move(responder), Options{}) {}

FakeTray::FakeTray(std::filesystem::path socket_path, Responder responder, Options options)
    : path_(std::move(socket_path)), responder_(std::move(responder)), options_(options) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  sockaddr_un addr = address_of(path_);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (options_.listen_uid) {
    // The kernel records the listener's credentials at listen(): let a child
    // running as the other user make that call on our socket, then serve it
    // here as usual.
    pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      uid_t uid = *options_.listen_uid;
      // The group goes first, because once the user id is given up the process may no longer
      // change its group.
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      ::_exit(::listen(listen_fd_, options_.backlog) == 0 ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("fake tray: listen as other user failed");
  } else if (::listen(listen_fd_, options_.backlog) != 0) {
    fail("listen");
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) fail("eventfd");
  // Started last, since the thread uses both descriptors as soon as it runs.
  if (options_.accept) thread_ = std::thread([this] { serve(); });
}

FakeTray::~FakeTray() {
  uint64_t one = 1;
  // Nothing reads the eventfd back, so it stays readable and ends a wait inside handle() as well
  // as the one in serve().
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  for (int fd : queued_clients_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_fd_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::vector<std::string> FakeTray::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeTray::fill_accept_queue() {
  sockaddr_un addr = address_of(path_);
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      ::close(fd);
      // A non-blocking connect to a Unix socket gives EAGAIN when the backlog is full, which is
      // the state wanted here.
      if (e == EAGAIN) return;
      // close() may have changed errno, which fail() reports.
      errno = e;
      fail("connect");
    }
    queued_clients_.push_back(fd);
  }
}

bool FakeTray::can_listen_as_other_user() { return ::geteuid() == 0; }

void FakeTray::serve() {
  while (wait_readable(listen_fd_, stop_fd_)) {
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Counted before anything is read, so a client that leaves without writing still counts.
    connections_.fetch_add(1);
    handle(conn);
    ::close(conn);
  }
}

void FakeTray::handle(int conn) {
  std::string line;
  if (!options_.skip_request) {
    char buf[4096];
    while (line.find('\n') == std::string::npos) {
      if (!wait_readable(conn, stop_fd_)) return;
      ssize_t n = ::read(conn, buf, sizeof buf);
      // At end of input an unfinished line is kept and handled as a request.
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    if (line.empty()) return;  // the client left without writing
    if (auto lf = line.find('\n'); lf != std::string::npos) line.resize(lf);
    // The lock ends with this block, before the responder runs, so a responder may itself call
    // requests().
    std::lock_guard lock(mu_);
    requests_.push_back(line);
  }
  Action action = responder_(line);
  switch (action.kind) {
    case Action::Kind::Reply: {
      std::string_view rest = action.bytes;
      while (!rest.empty()) {
        // The pause comes before every byte, the first included: 5 bytes at 100 microseconds take
        // at least 500.
        if (action.apart.count() > 0) std::this_thread::sleep_for(action.apart);
        const std::size_t piece = action.apart.count() > 0 ? 1 : rest.size();
        // send() may take less than it was given, hence the loop. MSG_NOSIGNAL turns a departed
        // client into an error instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(conn, rest.data(), piece, MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      break;
    }
    case Action::Kind::CloseWithoutWriting:
      break;
    case Action::Kind::StaySilent: {
      char buf[256];
      while (wait_readable(conn, stop_fd_)) {
        // Input is read and dropped, otherwise the next poll would return at once for the same
        // bytes.
        if (::read(conn, buf, sizeof buf) <= 0) break;  // the client left
      }
      break;
    }
  }
}

// Finds the id by plain text search: in {"request_id":"a1"} the key is at 1, the value starts at
// 15 and ends before 17, giving a1. A blank after the colon hides the key and gives an empty
// string.
std::string FakeTray::request_id_of(std::string_view request_line) {
  constexpr std::string_view key = "\"request_id\":\"";
  size_t at = request_line.find(key);
  if (at == std::string_view::npos) return {};
  size_t start = at + key.size();
  size_t end = request_line.find('"', start);
  return std::string(request_line.substr(start, end - start));
}

std::string FakeTray::decision_line(std::string_view request_id, std::string_view decision) {
  return R"({"kind":"consent.decision","payload":{"request_id":")" + json_escape(request_id) +
         R"(","decision":")" + json_escape(decision) +
         R"(","decided_at":"2025-03-03T10:00:00+00:00","decided_by":"op-1"}})" + "\n";
}

FakeTray::Action FakeTray::password_reply(std::string_view request_id, std::string_view password,
                                          std::string_view tail, std::size_t padding,
                                          std::string_view decided_at) {
  const std::string id = json_escape(request_id);
  const std::string_view parts[] = {R"({"kind":"consent.password_response","payload":{"password_plain":")",
                                    password, R"(","request_id":")", id, R"(","decided_at":")", decided_at, "\"", tail,
                                    "}}"};
  Action reply = Action::reply({});
  // The extra one is the line feed. Any part added below must be counted here, or an append could
  // outgrow the reservation and free a block unwiped.
  std::size_t size = padding + 1;
  for (std::string_view part : parts) size += part.size();
  reply.bytes.reserve(size);
  for (std::string_view part : parts) reply.bytes.append(part);
  reply.bytes.append(padding, ' ');
  reply.bytes.push_back('\n');
  return reply;
}

FakeTray::Responder FakeTray::answer_decision(std::string decision) {
  return [decision](std::string_view request) {
    return Action::reply(decision_line(request_id_of(request), decision));
  };
}

// Request a1 is answered with the id a1-other, a well-formed decision that does not match.
FakeTray::Responder FakeTray::answer_decision_for_other_request(std::string decision) {
  return [decision](std::string_view request) {
    return Action::reply(decision_line(request_id_of(request) + "-other", decision));
  };
}

FakeTray::Responder FakeTray::answer_password(std::string password, std::optional<bool> cancelled) {
  // Held by an action, so that the responder's copies are wiped as well.
  return [held = Action::reply(std::move(password)), cancelled](std::string_view request) {
    const std::string_view tail = !cancelled ? "" : *cancelled ? R"(,"cancelled":true)" : R"(,"cancelled":false)";
    return password_reply(request_id_of(request), held.bytes, tail);
  };
}

FakeTray::Action::~Action() {
  // Growing to the capacity does not reallocate, and it brings bytes left beyond the current size
  // into the wipe.
  bytes.resize(bytes.capacity());
  ::explicit_bzero(bytes.data(), bytes.size());
}

FakeTray::Responder FakeTray::fixed(Action action) {
  return [action](std::string_view) { return action; };
}

}  // namespace vesk::testing
