#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/fd/peer_uid.h"

namespace vesk::platform::fd {
namespace {

// A listener on a loopback port of its own whose queue holds two
// connections: the connects past them stay unanswered (SYN_SENT), each a
// record of the kernel's table at its port.
class SmallQueue {
 public:
  SmallQueue() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    local_.sin_family = AF_INET;
    local_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local_;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local_), sizeof local_), 0);
    EXPECT_EQ(::listen(fd_.get(), 1), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local_), &length), 0);
  }
  const sockaddr_in& local() const { return local_; }
  int fd() const { return fd_.get(); }

  // One connect to it, not waited for, kept in `into`; its own port.
  std::uint16_t connect(std::vector<UniqueFd>& into) const {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    EXPECT_TRUE(client);
    const int rc = ::connect(client.get(), reinterpret_cast<const sockaddr*>(&local_), sizeof local_);
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << errno;
    sockaddr_in own{};
    socklen_t length = sizeof own;
    EXPECT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&own), &length), 0);
    into.push_back(std::move(client));
    return ntohs(own.sin_port);
  }

 private:
  UniqueFd fd_;
  sockaddr_in local_{};
};

// A listing of the sockets at a port reads kMostLookRecords records at most:
// past them it is abandoned and answers nothing, as a failed look. The next
// listing and the next single lookup read their own answers (not the rest
// of the dump left behind) and find what is there.
TEST(LoopbackPeerUids, AListingPastItsBoundIsAbandonedAndTheNextLookAnswers) {
  constexpr std::size_t kConnects = LoopbackPeerUids::kMostLookRecords + 64;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t wanted = kConnects + 256;
  if (limit.rlim_cur < wanted) {
    if (limit.rlim_max < wanted) GTEST_SKIP() << "needs " << wanted << " descriptors";
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  {
    SmallQueue queue;
    LoopbackPeerUids uids;
    std::vector<UniqueFd> clients;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < kConnects; ++i) ports.push_back(queue.connect(clients));
    EXPECT_FALSE(uids.clients_of(queue.local()).has_value());

    // Three left: the two the queue took and one still connecting.
    clients.resize(3);
    ports.resize(3);
    const auto left = uids.clients_of(queue.local());
    ASSERT_TRUE(left.has_value());
    std::vector<std::uint16_t> seen;
    for (const auto& client : *left) {
      EXPECT_EQ(client.uid, ::geteuid());
      seen.push_back(client.port);
    }
    std::sort(seen.begin(), seen.end());
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(seen, ports);

    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const UniqueFd taken(::accept4(queue.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    ASSERT_TRUE(taken);
    EXPECT_EQ(uids.uid_of(peer, queue.local()), std::optional<uid_t>(::geteuid()));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

}  // namespace
}  // namespace vesk::platform::fd
