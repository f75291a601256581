#include "platform/fs/unnamed_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fd/write_all.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using vesk::testing::TempDir;

std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every case runs with an unnamed file and with the named file a file
// system without unnamed files gets.
class UnnamedFileTest : public ::testing::TestWithParam<bool> {
 protected:
  UnnamedFileTest() {
    stdfs::create_directories(dir_ / "work/sub");
    work_.reset(::open((dir_ / "work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    sub_.reset(::open((dir_ / "work/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  // A file of the work folder holding `bytes`, flushed.
  UnnamedFile written(const std::string& bytes) {
    UnnamedFileOptions options;
    options.fallback_prefix = ".t-";
    options.fallback_suffix = ".part";
    options.unnamed = GetParam();
    Result<UnnamedFile> file = UnnamedFile::create(work_.get(), options);
    EXPECT_TRUE(file.ok()) << file.error().message();
    if (!file.ok()) return {};
    EXPECT_EQ(file->named(), !GetParam());
    // In two writes: what is published is the whole file, not the last write.
    const std::size_t half = bytes.size() / 2;
    EXPECT_EQ(fd::write_all(file->fd(), bytes.data(), half), 0);
    EXPECT_EQ(fd::write_all(file->fd(), bytes.data() + half, bytes.size() - half), 0);
    EXPECT_EQ(::fsync(file->fd()), 0);
    return std::move(file).value();
  }

  TempDir dir_;
  fd::UniqueFd work_;
  fd::UniqueFd sub_;
};

TEST_P(UnnamedFileTest, PublishesExactlyTheBytesWrittenAndLeavesNoTemporaryName) {
  {
    UnnamedFile file = written("the whole payload");
    if (file.named()) {
      const std::string name = file.temp_name();
      EXPECT_TRUE(name.starts_with(".t-" + std::to_string(::getpid()) + "-") && name.ends_with(".part")) << name;
      EXPECT_EQ(names_in(dir_ / "work"), (std::vector<std::string>{name, "sub"}));
    } else {
      EXPECT_EQ(names_in(dir_ / "work"), std::vector<std::string>{"sub"});
    }
    // Into another folder than the one it was created in.
    const Result<void> published = file.publish(sub_.get(), "target.txt");
    ASSERT_TRUE(published.ok()) << published.error().message();
    EXPECT_TRUE(file.published_as(sub_.get(), "target.txt"));
  }
  EXPECT_EQ(TempDir::read(dir_ / "work/sub/target.txt"), "the whole payload");
  EXPECT_EQ(names_in(dir_ / "work"), std::vector<std::string>{"sub"});
  EXPECT_EQ(names_in(dir_ / "work/sub"), std::vector<std::string>{"target.txt"});
}

TEST_P(UnnamedFileTest, NeverReplacesANameAlreadyTaken) {
  dir_.write("work/sub/mine.txt", "mine");
  stdfs::create_symlink(dir_ / "elsewhere", dir_ / "work/sub/link");
  for (const std::string taken : {"mine.txt", "link"}) {
    UnnamedFile file = written("theirs");
    const Result<void> published = file.publish(sub_.get(), taken);
    ASSERT_FALSE(published.ok()) << taken;
    EXPECT_EQ(unnamed_file_errno(published.error()), EEXIST) << taken;
    EXPECT_EQ(published.error().message(), "File exists") << taken;
    // Discarded at once: its temporary name is gone before it is dropped.
    EXPECT_EQ(file.fd(), -1) << taken;
    EXPECT_EQ(names_in(dir_ / "work"), std::vector<std::string>{"sub"}) << taken;
  }
  EXPECT_EQ(TempDir::read(dir_ / "work/sub/mine.txt"), "mine");
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "work/sub/link"));
  EXPECT_FALSE(stdfs::exists(dir_ / "elsewhere"));
}

TEST_P(UnnamedFileTest, AFileDroppedOrReplacedUnpublishedLeavesNothing) {
  {
    UnnamedFile file = written("first");
    file = written("second");  // the first is discarded
    UnnamedFile moved = std::move(file);
    file.discard();  // the moved-from object owns nothing any more
    EXPECT_EQ(names_in(dir_ / "work").size(), GetParam() ? 1u : 2u);
  }
  EXPECT_EQ(names_in(dir_ / "work"), std::vector<std::string>{"sub"});
}

INSTANTIATE_TEST_SUITE_P(Files, UnnamedFileTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "unnamed" : "named"; });

TEST(UnnamedFile, ANamedFileReplacedBeforePublicationIsNotPublishedAs) {
  // Whoever may write to the folder can rename the named file away and put
  // another under its name: the link then publishes that one, and only the
  // identity check tells.
  TempDir dir;
  const fd::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UnnamedFileOptions options;
  options.fallback_prefix = ".t-";
  options.unnamed = false;
  Result<UnnamedFile> file = UnnamedFile::create(folder.get(), options);
  ASSERT_TRUE(file.ok()) << file.error().message();
  ASSERT_EQ(fd::write_all(file->fd(), "mine", 4), 0);
  stdfs::rename(dir / file->temp_name(), dir / "stolen");
  dir.write(file->temp_name(), "planted");

  ASSERT_TRUE(file->publish(folder.get(), "target").ok());
  EXPECT_FALSE(file->published_as(folder.get(), "target"));
  EXPECT_EQ(TempDir::read(dir / "target"), "planted");
}

}  // namespace
}  // namespace vesk::platform::fs
