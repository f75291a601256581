#include "platform/fd/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/fd/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace {
// A descriptor on which write(2) accepts nothing, as a broken driver or file
// system may; -1 when none. After many calls it fails, so that a loop that
// keeps retrying ends the test instead of hanging it.
std::atomic<int> g_stalled_fd{-1};
std::atomic<int> g_stalled_calls{0};
}  // namespace

// Replaces the C library's write for this test binary; every other
// descriptor goes straight to the kernel.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (fd >= 0 && fd == g_stalled_fd.load()) {
    if (++g_stalled_calls > 1000) {
      errno = ENOSPC;
      return -1;
    }
    return 0;
  }
  return static_cast<ssize_t>(::syscall(SYS_write, fd, data, size));
}

namespace vesk::platform::fd {
namespace {

TEST(WriteAll, WritesEveryByteOrReportsTheErrno) {
  testing::TempDir dir;
  const auto path = dir / "out";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  std::string data(300000, 'z');
  data[0] = '\0';
  EXPECT_EQ(write_all(fd.get(), data.data(), data.size()), 0);
  EXPECT_EQ(fd.close_checked(), 0);
  EXPECT_EQ(testing::TempDir::read(path), data);

  EXPECT_EQ(write_all(-1, "x", 1), EBADF);
  UniqueFd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(write_all(read_only.get(), "x", 1), EBADF);
}

TEST(WriteAll, WriteThatAcceptsNothingIsAnErrorNotARetry) {
  testing::TempDir dir;
  UniqueFd fd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  g_stalled_calls = 0;
  g_stalled_fd = fd.get();
  const int err = write_all(fd.get(), "abc", 3);
  g_stalled_fd = -1;
  EXPECT_EQ(err, EIO);
  EXPECT_EQ(g_stalled_calls.load(), 1);
}

// Many small pieces reach the file whole, in their order, in a few writes;
// once a write failed, its errno stays and nothing more is written.
TEST(PieceWriter, GathersPiecesIntoFewWritesAndKeepsTheFirstFailure) {
  testing::TempDir dir;
  const auto path = dir / "out";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  std::string expected;
  {
    PieceWriter writer(fd.get());
    for (int i = 0; i < 100000; ++i) {
      const std::string piece = std::to_string(i) + "\n";
      expected += piece;
      ASSERT_EQ(writer.add(piece), 0);
    }
    EXPECT_EQ(writer.flush(), 0);
    EXPECT_EQ(writer.added(), expected.size());
  }
  EXPECT_EQ(testing::TempDir::read(path), expected);

  UniqueFd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  PieceWriter refused(read_only.get());
  EXPECT_EQ(refused.add(std::string(300 * 1024, 'x')), EBADF);
  EXPECT_EQ(refused.add("more"), EBADF);
  EXPECT_EQ(refused.flush(), EBADF);
  EXPECT_EQ(refused.added(), 300u * 1024 + 4);
}

}  // namespace
}  // namespace vesk::platform::fd
