#include "platform/fs/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process_state.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using vesk::testing::TempDir;

// Every case runs through openat2 and through the component-by-component
// walk, which must answer alike.
class OpenBeneath : public ::testing::TestWithParam<bool> {
 protected:
  OpenBeneath() {
    stdfs::create_directories(dir_ / "root/a/b");
    dir_.write("root/a/b/file.txt", "inside");
    dir_.write("outside/secret.txt", "outside");
    stdfs::create_directory_symlink(dir_ / "outside", dir_ / "root/a/out");
    stdfs::create_symlink("b/file.txt", dir_ / "root/a/rel-link");
    dir_.write("root/a/plain", "a file where a folder is expected");
    root_.reset(::open((dir_ / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  Result<fd::UniqueFd> open(std::vector<std::string> components, int flags = O_RDONLY) {
    BeneathOptions options;
    options.use_openat2 = GetParam();
    return open_beneath(root_.get(), components, flags, options);
  }

  TempDir dir_;
  fd::UniqueFd root_;
};

TEST_P(OpenBeneath, ReachesFilesAndFoldersBelowTheHeldFolder) {
  Result<fd::UniqueFd> file = open({"a", "b", "file.txt"});
  ASSERT_TRUE(file.ok()) << file.error().message();
  char buf[16] = {};
  EXPECT_EQ(::read(file->get(), buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf), "inside");

  Result<fd::UniqueFd> folder = open({"a", "b"}, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  Result<fd::UniqueFd> self = open({}, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(self.ok());
}

TEST_P(OpenBeneath, RefusesLinksEscapesAndBadComponents) {
  struct Case {
    std::vector<std::string> components;
    int flags;
    BeneathErrc code;
    int err;
  };
  const std::vector<Case> cases = {
      {{"a", "out", "secret.txt"}, O_RDONLY, BeneathErrc::Link, ELOOP},  // link to a folder outside, in the middle
      {{"a", "out"}, O_PATH | O_DIRECTORY, BeneathErrc::Link, ELOOP},    // the same link as the last component
      {{"a", "rel-link"}, O_RDONLY, BeneathErrc::Link, ELOOP},           // a link that stays inside
      {{"a", "rel-link"}, O_PATH, BeneathErrc::Link, ELOOP},             // also when O_PATH would open it as itself
      {{"a", "..", "a"}, O_RDONLY, BeneathErrc::Invalid, EINVAL},
      {{"a", "b/file.txt"}, O_RDONLY, BeneathErrc::Invalid, EINVAL},
      {{"a", ""}, O_RDONLY, BeneathErrc::Invalid, EINVAL},
      {{"a", "missing", "x"}, O_RDONLY, BeneathErrc::System, ENOENT},
      {{"a", "plain", "x"}, O_RDONLY, BeneathErrc::System, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.components.back());
    Result<fd::UniqueFd> got = open(c.components, c.flags);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(c.code)) << got.error().message();
    EXPECT_EQ(beneath_errno(got.error()), c.err);
  }
}

INSTANTIATE_TEST_SUITE_P(Walks, OpenBeneath, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "component_walk"; });

// A folder made beside others' names is made exclusively: a name taken,
// by a link above all, is refused and what it points at receives nothing.
// Removing a tree removes links as themselves.
TEST(FoldersBeneath, MadeOnlyWhereNothingStandsAndRemovedWithoutFollowingLinks) {
  TempDir dir;
  stdfs::create_directories(dir / "held");
  dir.write("elsewhere/keep.txt", "kept");
  stdfs::create_directory_symlink(dir / "elsewhere", dir / "held/taken");
  const fd::UniqueFd held(::open((dir / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  const Result<fd::UniqueFd> refused = make_folder_beneath(held.get(), "taken");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(beneath_errno(refused.error()), EEXIST);

  Result<fd::UniqueFd> made = [&] {
    const testing::ScopedUmask closed(077);
    return make_folder_beneath(held.get(), "new");
  }();
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_EQ(::symlinkat((dir / "elsewhere").c_str(), made->get(), "link"), 0);
  ASSERT_EQ(::mkdirat(made->get(), "sub", 0700), 0);
  ASSERT_TRUE(hand_over(made->get(), Ownership{::geteuid(), ::getegid()}, 04755).ok());
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the umask cut nothing, no set-id bit given

  for (const char* name : {"new", "taken", "missing"}) {
    EXPECT_TRUE(remove_tree_beneath(held.get(), name).ok()) << name;
  }
  EXPECT_TRUE(stdfs::is_empty(dir / "held"));
  EXPECT_EQ(TempDir::read(dir / "elsewhere/keep.txt"), "kept");
}

}  // namespace
}  // namespace vesk::platform::fs
