#include "platform/fd/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fd/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform {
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

}  // namespace
}  // namespace vesk::platform
