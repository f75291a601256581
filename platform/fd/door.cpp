#include "platform/fd/door.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fd/message.h"

namespace vesk::platform::fd {
namespace {

// The door's address through the folder's descriptor: the folder held,
// not its name walked again, and no bound on the folder's path length.
std::optional<sockaddr_un> address_in(int folder, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  if (name.empty() || name.find('/') != std::string::npos || path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

Result<UniqueFd> open_door(int folder, const std::string& name) {
  const auto address = address_in(folder, name);
  if (!address) return Error(DoorErrc::Open, std::strerror(ENAMETOOLONG));
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
    (void)::unlinkat(folder, name.c_str(), 0);
  }
  UniqueFd door(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!door) return Error(DoorErrc::Open, std::strerror(errno));
  // Only the owner (and root) may knock, whatever the umask and the folder:
  // another user's knocks are turned away by the kernel, at no cost here.
  if (::bind(door.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::fchmodat(folder, name.c_str(), 0600, 0) != 0 || ::listen(door.get(), 16) != 0) {
    return Error(DoorErrc::Open, std::strerror(errno));
  }
  return door;
}

Result<UniqueFd> knock(int folder, const std::string& name) {
  const auto address = address_in(folder, name);
  if (!address) return Error(DoorErrc::Knock, std::strerror(ENAMETOOLONG));
  UniqueFd door(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!door) return Error(DoorErrc::Knock, std::strerror(errno));
  int result;
  while ((result = ::connect(door.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address)) != 0 &&
         errno == EINTR) {
  }
  if (result != 0) return Error(DoorErrc::Knock, std::strerror(errno));
  return door;
}

std::optional<DoorPeer> door_peer(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return DoorPeer{credentials.pid, credentials.uid};
}

bool hand_over(int door, int connection) {
  const char byte = 'c';
  return send_with_descriptors(door, {&byte, 1}, {&connection, 1}) == 1;
}

Handed take_handed(int door) {
  Handed out;
  char byte = 0;
  // Whatever comes beyond the first descriptor is closed, never left open
  // in this process.
  ReceivedMessage message = receive_with_descriptors(door, {&byte, 1}, 1, MSG_DONTWAIT);
  if (message.error_number == EAGAIN || message.error_number == EWOULDBLOCK) return out;
  // Every message of the door hands a connection over: a byte without one
  // is no caller's of this door, and would otherwise be read at whatever
  // rate it is sent, outside any budget of connections handed over.
  if (!message.ok() || message.size == 0 || message.count == 0) {
    out.ended = true;
    return out;
  }
  out.connection = std::move(message.descriptors[0]);
  return out;
}

}  // namespace vesk::platform::fd
