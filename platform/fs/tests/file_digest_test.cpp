#include "platform/fs/file_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/digest/digest.h"
#include "platform/fd/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::fs {
namespace {

using platform::fd::UniqueFd;

// The whole content, over several pieces, whatever the descriptor's offset,
// which is left where it was; an empty file has the digest of nothing; a
// read that fails gives the system's text and its errno.
TEST(Sha256Of, TheWholeContentWhateverTheOffset) {
  vesk::testing::TempDir tmp;
  std::string content;
  for (int i = 0; i < 600000; ++i) content += static_cast<char>('a' + i % 26);
  UniqueFd fd(::open(tmp.write("big", content).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::lseek(fd.get(), 1000, SEEK_SET), 1000);
  Result<std::string> digest = sha256_of(fd.get());
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(*digest, sha256_hex(content));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 1000) << "the descriptor's offset is left alone";

  UniqueFd empty(::open(tmp.write("empty", "").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(sha256_of(empty.get()).value(), sha256_hex(""));

  UniqueFd folder(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Result<std::string> error = sha256_of(folder.get());
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().message(), "Is a directory");
  ASSERT_NE(error.error().detail<int>(), nullptr);
  EXPECT_EQ(*error.error().detail<int>(), EISDIR);
}

}  // namespace
}  // namespace vesk::platform::fs
