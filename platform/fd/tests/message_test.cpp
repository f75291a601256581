#include "platform/fd/message.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform::fd {
namespace {

struct Pair {
  UniqueFd sender;
  UniqueFd receiver;
};

// A packet socket pair whose receiving end asks for the sender's
// credentials when `credentials`.
Pair packet_pair(bool credentials) {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  Pair pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
  const int on = 1;
  if (credentials) EXPECT_EQ(::setsockopt(ends[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  return pair;
}

// Pipes whose write ends travel: once the sender's copies are closed, a
// read end sees the end of its pipe exactly when the copy that travelled
// was closed too.
struct Pipes {
  explicit Pipes(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      int ends[2] = {-1, -1};
      EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
      reads.emplace_back(ends[0]);
      writes.emplace_back(ends[1]);
      raw.push_back(ends[1]);
    }
  }
  void close_writes() { writes.clear(); }
  bool ended(std::size_t i) const {
    char byte;
    return ::read(reads[i].get(), &byte, 1) == 0;
  }
  std::vector<UniqueFd> reads;
  std::vector<UniqueFd> writes;
  std::vector<int> raw;
};

// Descriptors and data arrive together, close-on-exec and usable, with the
// sender as the kernel stamped it where the receiver asked for that.
TEST(Message, DescriptorsArriveWithTheSendersCredentials) {
  for (const bool credentials : {true, false}) {
    SCOPED_TRACE(credentials ? "credentials asked for" : "credentials not asked for");
    Pair pair = packet_pair(credentials);
    Pipes pipes(2);
    const std::string data = "request";
    ASSERT_EQ(send_with_descriptors(pair.sender.get(), data, pipes.raw), static_cast<ssize_t>(data.size()));
    pipes.close_writes();

    char buffer[16] = {};
    ReceivedMessage got = receive_with_descriptors(pair.receiver.get(), buffer, 2);
    ASSERT_TRUE(got.ok()) << got.error_number;
    EXPECT_EQ(std::string(buffer, got.size), data);
    EXPECT_FALSE(got.cut);
    ASSERT_EQ(got.count, 2u);
    for (std::size_t i = 0; i < got.count; ++i) {
      EXPECT_EQ(::fcntl(got.descriptors[i].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      EXPECT_EQ(::write(got.descriptors[i].get(), "x", 1), 1) << "the pipe's write end, in the order sent";
      char byte = 0;
      EXPECT_EQ(::read(pipes.reads[i].get(), &byte, 1), 1);
    }
    if (credentials) {
      ASSERT_TRUE(got.sender);
      EXPECT_EQ(got.sender->pid, ::getpid());
      EXPECT_EQ(got.sender->uid, ::geteuid());
    } else {
      EXPECT_FALSE(got.sender);
    }
  }
}

// More than the receiver takes: the descriptors beyond its room are closed
// and the message is marked as more than asked for; data past the buffer
// likewise. Nothing waiting is told from a failure.
TEST(Message, WhatGoesBeyondTheRoomIsClosedAndMarked) {
  Pair pair = packet_pair(true);
  Pipes pipes(5);
  ASSERT_EQ(send_with_descriptors(pair.sender.get(), std::string_view("abcdef"), pipes.raw), 6);
  pipes.close_writes();
  char buffer[3] = {};
  ReceivedMessage got = receive_with_descriptors(pair.receiver.get(), buffer, 2);
  ASSERT_TRUE(got.ok()) << got.error_number;
  EXPECT_TRUE(got.cut);
  EXPECT_EQ(got.size, 3u);
  EXPECT_EQ(got.count, 2u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(pipes.ended(i), i >= 2) << "pipe " << i;

  ReceivedMessage none = receive_with_descriptors(pair.receiver.get(), buffer, 2, MSG_DONTWAIT);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.error_number, EAGAIN);

  std::vector<int> too_many(kMostMessageDescriptors + 1, pipes.reads[0].get());
  errno = 0;
  EXPECT_EQ(send_with_descriptors(pair.sender.get(), std::string_view("a"), too_many), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Control data the kernel had to cut (more descriptors than one message
// carries here) is refused whole: nothing of it is given, and every
// descriptor that came is closed.
TEST(Message, CutControlDataIsRefusedAndWhatCameClosed) {
  Pair pair = packet_pair(true);
  constexpr std::size_t kSent = 3 * kMostMessageDescriptors;
  Pipes pipes(kSent);
  char byte = 'r';
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kSent)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int) * kSent);
  std::memcpy(CMSG_DATA(rights), pipes.raw.data(), sizeof(int) * kSent);
  ASSERT_EQ(::sendmsg(pair.sender.get(), &message, MSG_NOSIGNAL), 1);
  pipes.close_writes();

  char buffer[4] = {};
  ReceivedMessage got = receive_with_descriptors(pair.receiver.get(), buffer, kMostMessageDescriptors);
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(got.control_cut);
  EXPECT_EQ(got.error_number, 0);
  EXPECT_EQ(got.count, 0u);
  EXPECT_EQ(got.size, 0u);
  EXPECT_FALSE(got.sender);
  for (std::size_t i = 0; i < kSent; ++i) EXPECT_TRUE(pipes.ended(i)) << "pipe " << i;
}

}  // namespace
}  // namespace vesk::platform::fd
