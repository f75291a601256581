#pragma once
// One message of a local socket with the descriptors it carries
// (SCM_RIGHTS) and, on a socket that asks for them (SO_PASSCRED), the
// sender's credentials as the kernel stamps them (SCM_CREDENTIALS). The
// control data is laid out and read here alone: every descriptor that
// comes is owned at once and those beyond what the receiver takes are
// closed, never left open in the process unseen; control data the kernel
// had to cut (descriptors dropped, the credentials perhaps among them) is
// refused, never read in part.
//
// No allocation and no lock: a start's keeper, a copy of the agent made by
// clone(2) while other threads may hold the allocator's lock, reads its
// channel with it.

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "platform/fd/unique_fd.h"

namespace vesk::platform::fd {

// The most descriptors one message carries here.
inline constexpr std::size_t kMostMessageDescriptors = 8;

// Sends `data` (one message on a packet socket) with `descriptors` (at most
// kMostMessageDescriptors; none sends the data alone) on `socket`, retried
// after an interruption, never raising SIGPIPE. The bytes sent, or -1 with
// errno (EINVAL: more descriptors than one message carries here).
ssize_t send_with_descriptors(int socket, std::span<const char> data, std::span<const int> descriptors);

struct ReceivedMessage {
  // The errno of the failed read (EAGAIN: nothing waits, when asked not to
  // wait); 0 otherwise.
  int error_number = 0;
  // Refused: the kernel cut the control data, more descriptors came than
  // this side had room for. Nothing of it is given, whatever came closed.
  bool control_cut = false;
  // The bytes read into the buffer (0: the other end closed a stream).
  std::size_t size = 0;
  // The message was more than was asked for: its data went past the buffer
  // (a packet socket's, the rest dropped), or descriptors came beyond the
  // room (closed).
  bool cut = false;
  // The first `count` hold the descriptors that came, close-on-exec, in the
  // order sent.
  std::array<UniqueFd, kMostMessageDescriptors> descriptors;
  std::size_t count = 0;
  // The sender, as the kernel stamped it; absent on a socket that does not
  // ask for it.
  std::optional<ucred> sender;

  bool ok() const { return error_number == 0 && !control_cut; }
};

// One message of `socket` into `data`, with at most `room` descriptors
// (beyond kMostMessageDescriptors counts as that), retried after an
// interruption. `flags` as recvmsg(2)'s (MSG_DONTWAIT).
ReceivedMessage receive_with_descriptors(int socket, std::span<char> data, std::size_t room, int flags = 0);

}  // namespace vesk::platform::fd
