#include "platform/process/unattended_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error/errno_text.h"
#include "platform/fs/beneath.h"
#include "platform/process/process.h"

namespace vesk::platform::process {
namespace {

Error place_error(const std::string& why) { return Error(ProcessErrc::Spawn, why); }

}  // namespace

Result<bool> hand_unattended_socket(const UnattendedSocketPlace& place) {
  const std::filesystem::path home = place.home();
  const std::filesystem::path door_path = place.door();
  const fd::UniqueFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!home_fd) {
    if (errno == ENOENT) return false;
    return place_error("cannot open " + home.string() + ": " + errno_text(errno));
  }
  struct stat st {};
  if (::fstat(home_fd.get(), &st) != 0) return place_error("cannot look at " + home.string() + ": " + errno_text(errno));
  // Whoever may change the folder could put another socket or door there.
  if (st.st_uid != place.owner || (st.st_mode & 022) != 0) {
    return place_error(home.string() + " is not a folder only its owner (uid " + std::to_string(place.owner) +
                       ") may change");
  }

  // The door, made here so that it lies where the socket does (a link
  // never crosses from one mount to another). What an earlier start left
  // there goes first, whatever follows: the socket's group may put
  // anything at the name while the agent runs (a filled folder, a link),
  // and what it put is removed as itself, never followed.
  const std::string door_name = door_path.filename().string();
  if (::mkdirat(home_fd.get(), door_name.c_str(), 0700) != 0 && errno != EEXIST) {
    return place_error("cannot make the door " + door_path.string() + ": " + errno_text(errno));
  }
  const fd::UniqueFd door(::openat(home_fd.get(), door_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!door) return place_error("cannot open the door " + door_path.string() + ": " + errno_text(errno));
  if (::fstat(door.get(), &st) != 0 || st.st_uid != place.owner) {
    return place_error("the door " + door_path.string() + " is not a folder of uid " + std::to_string(place.owner) +
                       "'s");
  }
  if (const Result<void> emptied = fs::remove_tree_beneath(door.get(), kUnattendedDoorName); !emptied) {
    return place_error("cannot empty the door " + door_path.string() + ": " + emptied.error().message());
  }

  const std::filesystem::path folder = place.socket.parent_path();
  const std::string folder_name = folder.filename().string();
  if (::fstatat(home_fd.get(), folder_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return place_error("cannot look at " + folder.string() + ": " + errno_text(errno));
  }
  // Whoever may enter the folder could connect by the socket's name.
  if (!S_ISDIR(st.st_mode) || st.st_uid != place.owner || (st.st_mode & 077) != 0) {
    return place_error(folder.string() + " is not a folder only its owner (uid " + std::to_string(place.owner) +
                       ") may enter");
  }
  const fd::UniqueFd folder_fd(
      ::openat(home_fd.get(), folder_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder_fd) return place_error("cannot open " + folder.string() + ": " + errno_text(errno));
  const std::string socket_name = place.socket.filename().string();
  if (::fstatat(folder_fd.get(), socket_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return place_error("cannot look at " + place.socket.string() + ": " + errno_text(errno));
  }
  // Only its owner may change who connects.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != place.owner) {
    return place_error(place.socket.string() + " is not a socket of uid " + std::to_string(place.owner) + "'s");
  }
  // The socket's group, the one that may connect, alone passes through to
  // the door, and may remove the name there once it took the socket.
  const gid_t group = st.st_gid;
  if (::fchown(home_fd.get(), static_cast<uid_t>(-1), group) != 0 || ::fchmod(home_fd.get(), 0710) != 0 ||
      ::fchown(door.get(), static_cast<uid_t>(-1), group) != 0 || ::fchmod(door.get(), 0730) != 0) {
    return place_error("cannot open " + home.string() + " and its door to the socket's group (gid " +
                       std::to_string(group) + "): " + errno_text(errno));
  }
  if (::linkat(folder_fd.get(), socket_name.c_str(), door.get(), kUnattendedDoorName, 0) != 0) {
    return place_error("cannot link " + place.socket.string() + " into the door " + door_path.string() + ": " +
                       errno_text(errno));
  }
  return true;
}

std::optional<HeldUnattendedSocket> HeldUnattendedSocket::take(const UnattendedSocketPlace& place) {
  const auto refused = [&](const std::string& why) {
    return HeldUnattendedSocket(fd::UniqueFd(), place.socket, why);
  };
  const std::filesystem::path door_path = place.door();
  const fd::UniqueFd door(::open(door_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!door) {
    if (errno == ENOENT) return std::nullopt;
    return refused("the door " + door_path.string() + " cannot be opened: " + errno_text(errno));
  }
  fd::UniqueFd socket(::openat(door.get(), kUnattendedDoorName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!socket) {
    if (errno == ENOENT) return std::nullopt;
    return refused("the socket handed in " + door_path.string() + " cannot be opened: " + errno_text(errno));
  }
  // Its name goes before anything else runs as this user: from here on
  // only what this process holds leads to the socket.
  if (::unlinkat(door.get(), kUnattendedDoorName, 0) != 0) {
    return refused("the socket's name in " + door_path.string() + " cannot be removed: " + errno_text(errno));
  }
  struct stat st {};
  if (::fstat(socket.get(), &st) != 0) return refused("the socket handed cannot be looked at: " + errno_text(errno));
  // A socket bound by the agent's user is that user's: only root's is the
  // one root handed.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != place.owner) {
    return refused("what " + door_path.string() + " held is not a socket of uid " + std::to_string(place.owner) +
                   "'s");
  }
  return HeldUnattendedSocket(std::move(socket), place.socket, "");
}

Result<fd::UniqueFd> HeldUnattendedSocket::connect() const {
  if (!refused_.empty()) return place_error(refused_);
  // The held socket by this process's own descriptor table: the kernel
  // follows the link straight to the socket and checks its rights alone.
  const std::string through = "/proc/self/fd/" + std::to_string(socket_.get());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, through.c_str(), through.size());
  fd::UniqueFd connection(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!connection) return place_error(errno_text(errno));
  int connected;
  while ((connected = ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address)) < 0 &&
         errno == EINTR) {
  }
  if (connected == 0) return connection;
  const int err = errno;
  // The socket's state, as the refusal names it.
  if (err == ENOENT) return place_error("the socket is absent (" + errno_text(err) + ")");
  if (err == ECONNREFUSED) {
    return place_error(
        "the socket is not listening: its unit is stopped or failed, or was started again after the agent (" +
        errno_text(err) + ")");
  }
  if (err == EAGAIN) return place_error("the socket is full (" + errno_text(err) + ")");
  return place_error(errno_text(err));
}

}  // namespace vesk::platform::process
