/*
 * Checks descriptor ownership against the kernel: the ends of a pipe go through moves, release and
 * checked close, and fcntl tells which are still open.
 */
#include "platform/fd/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::platform::fd {
namespace {

// A closed number makes F_GETFD fail; the answer holds only while nothing has reused that number.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhenDroppedReplacedOrMovedOver) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    a = std::move(b);  // closes the read end, takes the write end
    EXPECT_FALSE(is_open(fds[0]));
    EXPECT_EQ(a.get(), fds[1]);
    EXPECT_FALSE(b.valid());  // NOLINT(bugprone-use-after-move): checking the moved-from state
    UniqueFd c(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(c);
    EXPECT_TRUE(is_open(fds[1]));
  }
  EXPECT_FALSE(is_open(fds[1]));
}

TEST(UniqueFd, ReleaseHandsOverAndCloseCheckedReportsErrors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int kept;
  {
    UniqueFd a(fds[0]);
    kept = a.release();
    EXPECT_EQ(a.get(), -1);
  }
  // Dropping `a` closed nothing, since release left it at -1.
  EXPECT_TRUE(is_open(kept));
  ::close(kept);

  UniqueFd b(fds[1]);
  EXPECT_EQ(b.close_checked(), 0);
  EXPECT_FALSE(is_open(fds[1]));
  EXPECT_FALSE(b.valid());
  // The object is empty by now, so this is close(-1), not a second close of fds[1].
  EXPECT_EQ(b.close_checked(), EBADF);
}

}  // namespace
}  // namespace vesk::platform::fd
