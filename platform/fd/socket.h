#pragma once
// Sockets for Boost.Asio objects, opened close-on-exec in the same call.
// Asio opens and accepts without it, and a descriptor without it goes to
// every program the agent starts (and on to whatever that program leaves
// running): a listener held that way keeps its port after the agent ends.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>

#include <cerrno>

namespace vesk::platform::fd {

// (Re)opens `socket` for `protocol`; open_cloexec(socket, tcp::v4()).
template <class Socket, class Protocol>
boost::system::error_code open_cloexec(Socket& socket, const Protocol& protocol) {
  boost::system::error_code ec;
  if (socket.is_open()) socket.close(ec);
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  ec.clear();
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// One pending connection of a listening socket, close-on-exec and
// non-blocking, or -1 with errno set (EAGAIN: none pending).
inline int accept_cloexec(int listener) {
  int fd;
  while ((fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) < 0 && errno == EINTR) {
  }
  return fd;
}

}  // namespace vesk::platform::fd
