/*
 * Moves data and open descriptors over a socket in one sendmsg or recvmsg call. The sending side
 * packs the descriptors into a single SCM_RIGHTS block; the receiving side walks the control
 * blocks that came, takes ownership of descriptors up to the caller's room, closes the rest, and
 * only then decides whether the message must be refused. Buffers live on the stack and nothing is
 * kept between calls.
 */
#include "platform/fd/message.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vesk::platform::fd {

ssize_t send_with_descriptors(int socket, std::span<const char> data, std::span<const int> descriptors) {
  if (descriptors.size() > kMostMessageDescriptors) {
    errno = EINVAL;
    return -1;
  }
  iovec part{const_cast<char*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostMessageDescriptors)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (!descriptors.empty()) {
    message.msg_control = control;
    // The length covers just the block in use: the zeroed rest of the buffer could be read as a
    // malformed header. With 3 descriptors on a 64-bit system CMSG_SPACE gives 32 bytes, padding
    // included, while cmsg_len below is the exact 28.
    message.msg_controllen = CMSG_SPACE(descriptors.size_bytes());
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(descriptors.size_bytes());
    std::memcpy(CMSG_DATA(rights), descriptors.data(), descriptors.size_bytes());
  }
  ssize_t sent;
  while ((sent = ::sendmsg(socket, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent;
}

ReceivedMessage receive_with_descriptors(int socket, std::span<char> data, std::size_t room, int flags) {
  ReceivedMessage out;
  room = std::min(room, kMostMessageDescriptors);
  iovec part{data.data(), data.size()};
  // Room for as many descriptors as one message carries here, whatever the
  // caller takes, and the credentials: a few too many are closed below,
  // only more than that are cut by the kernel.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostMessageDescriptors) + CMSG_SPACE(sizeof(ucred))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  while ((got = ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (got < 0) {
    out.error_number = errno;
    return out;
  }
  out.size = static_cast<std::size_t>(got);
  out.cut = (message.msg_flags & MSG_TRUNC) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred stamped{};
      std::memcpy(&stamped, CMSG_DATA(c), sizeof stamped);
      out.sender = stamped;
      continue;
    }
    if (c->cmsg_type != SCM_RIGHTS) continue;
    // What is left after the header is descriptors: a cmsg_len of 28 gives (28 - 16) / 4 = 3 on a
    // 64-bit system.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (out.count < room) {
        out.descriptors[out.count++].reset(fd);
      } else {
        ::close(fd);
        out.cut = true;
      }
    }
  }
  // Tested after the walk, so that the descriptors that did arrive are already owned and the
  // resets here close them.
  if ((message.msg_flags & MSG_CTRUNC) != 0) {
    for (std::size_t i = 0; i < out.count; ++i) out.descriptors[i].reset();
    out.count = 0;
    out.size = 0;
    out.sender.reset();
    out.control_cut = true;
  }
  return out;
}

}  // namespace vesk::platform::fd
