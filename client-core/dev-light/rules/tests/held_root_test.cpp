// The one way to a workspace root, in and below folders shared by everyone:
// a shared sticky folder lets anyone make a name first, so what stands
// there says nothing about whose it is, and a root open to others' writes
// holds anyone's files.

#include "client-core/dev-light/rules/held_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/fd/unique_fd.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::rules {
namespace {

namespace fs = std::filesystem;
using platform::fs::AbsentRoot;

// The developer and another local user: uids of the test's own.
const uid_t kDev = testing::own_test_uid(0);
const uid_t kOther = testing::own_test_uid(1);

class SharedFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for other users";
    base_ = fs::canonical(dir_.path());
    owned(base_, 0, 0755);
    fs::create_directories(base_ / "shared");
    owned(base_ / "shared", 0, 01777);  // the machine's /tmp-like folder
  }
  void TearDown() override { set_before_mkdir_for_test({}); }

  static void owned(const fs::path& p, uid_t uid, mode_t mode) {
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }
  // A folder of `uid` (parents made as root first).
  void folder(const fs::path& p, uid_t uid, mode_t mode = 0755) {
    fs::create_directories(p);
    owned(p, uid, mode);
  }
  void file(const fs::path& p, uid_t uid, mode_t mode) {
    dir_.write(fs::relative(p, dir_.path()).string(), "someone's");
    owned(p, uid, mode);
  }
  std::string refused(const fs::path& root, const std::string& why) const {
    return "workspace root " + root.string() + " refused: " + why;
  }

  testing::TempDir dir_;
  fs::path base_;
};

// Another user made the root's folders first in the shared folder, with a
// file of theirs in it: whatever road reaches the root, nothing is pinned,
// read or announced there as that user's.
TEST_F(SharedFolders, ARootBelowASharedStickyFolderIsRefusedInEveryRoad) {
  const fs::path root = base_ / "shared/shop/ws";
  folder(base_ / "shared/shop", kOther);
  folder(root, kOther);
  file(root / "planted.js", kOther, 0644);
  const std::string why =
      "folder " + (base_ / "shared/shop").string() + " lies in a folder others may write: anyone could have made it";

  for (AbsentRoot missing : {AbsentRoot::MakeAll, AbsentRoot::Report}) {
    Result<platform::fs::HeldRoot> held = hold_workspace_root(root, {}, missing);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().message(), refused(root, why));
  }
  Result<platform::fs::HeldRoot> way = hold_workspace_way(root);
  ASSERT_FALSE(way.ok());
  EXPECT_EQ(way.error().message(), refused(root, why));

  // The alignment holds the folder above the root and judges the root as
  // its last step.
  Result<platform::fs::HeldRoot> parent = hold_workspace_parent(base_ / "shared/shop2");
  ASSERT_TRUE(parent.ok()) << parent.error().message();
  folder(base_ / "shared/shop2", kOther);
  const platform::fd::UniqueFd opened(
      ::openat(parent->parent.get(), "shop2", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(opened);
  Result<uid_t> user = judge_root_below(parent->parent.get(), opened.get(), parent->user, base_ / "shared/shop2");
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().message(),
            refused(base_ / "shared/shop2", "folder " + (base_ / "shared/shop2").string() +
                                                " lies in a folder others may write: anyone could have made it"));
}

// A root that is itself open to everyone's writes holds everyone's files,
// sticky or not.
TEST_F(SharedFolders, ARootOthersMayWriteIsRefusedStickyOrNot) {
  folder(base_ / "home", kDev);
  struct Case {
    fs::path root;
    uid_t owner;
    mode_t mode;
  } cases[] = {
      {base_ / "shared", 0, 01777},
      {base_ / "home/ws-sticky", kDev, 01777},
      {base_ / "home/ws-group", kDev, 0775},
      {base_ / "rootws", 0, 01770},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    if (c.root != base_ / "shared") folder(c.root, c.owner, c.mode);
    file(c.root / "theirs.txt", kOther, 0600);
    const std::string why = "folder " + c.root.string() + " is writable by group or others";
    for (AbsentRoot missing : {AbsentRoot::MakeAll, AbsentRoot::Report}) {
      Result<platform::fs::HeldRoot> held = hold_workspace_root(c.root, {}, missing);
      ASSERT_FALSE(held.ok());
      EXPECT_EQ(held.error().message(), refused(c.root, why));
    }
    Result<platform::fs::HeldRoot> way = hold_workspace_way(c.root);
    ASSERT_FALSE(way.ok());
    EXPECT_EQ(way.error().message(), refused(c.root, why));
  }
}

// Between the walk and the making, someone makes a name of the way first.
// Each folder opened is judged like a step of the walk, whether it was made
// now or stood there: nothing is made below another user's folder, or in a
// folder open to others.
TEST_F(SharedFolders, AFolderMadeFirstBySomeoneElseIsJudgedBeforeAnythingIsMadeInIt) {
  const fs::path root = base_ / "shared/team/ws";
  struct Case {
    std::string what;
    uid_t owner;
    mode_t mode;
    std::string why;
  } cases[] = {
      {"another user's folder", kOther, 0755,
       "folder " + (base_ / "shared/team").string() + " is owned by user " + std::to_string(kOther) +
           ", while the folders leading to it are user 0's"},
      {"a folder of root's open to all", 0, 0777, "folder " + (base_ / "shared/team").string() +
                                                      " is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base_ / "shared/team");
    set_before_mkdir_for_test([&](int folder_fd, const std::string& name) {
      if (name != "team") return;
      ASSERT_EQ(::mkdirat(folder_fd, name.c_str(), c.mode), 0);
      ASSERT_EQ(::fchownat(folder_fd, name.c_str(), c.owner, c.owner, AT_SYMLINK_NOFOLLOW), 0);
      ASSERT_EQ(::fchmodat(folder_fd, name.c_str(), c.mode, 0), 0);
    });
    Result<platform::fs::HeldRoot> held = hold_workspace_root(root, {}, AbsentRoot::MakeAll);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().message(), refused(root, c.why));
    EXPECT_FALSE(fs::exists(base_ / "shared/team/ws"));
  }
  // Nobody in the way: the folders are made, root's like the folder they
  // are made in.
  set_before_mkdir_for_test({});
  fs::remove_all(base_ / "shared/team");
  Result<platform::fs::HeldRoot> held = hold_workspace_root(root, {}, AbsentRoot::MakeAll);
  ASSERT_TRUE(held.ok()) << held.error().message();
  struct stat st {};
  ASSERT_EQ(::fstat(held->folder.get(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// The developer's own folders below their home, however deep the root is
// made, are made as the owner of the folder each is made in, and the way
// stays theirs.
TEST_F(SharedFolders, FoldersMadeBelowAHomeAreTheDevelopers) {
  folder(base_ / "home", kDev);
  const fs::path root = base_ / "home/.vesk/dev-light/p1/workspace";
  Result<platform::fs::HeldRoot> held = hold_workspace_root(root, {}, AbsentRoot::MakeAll);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_EQ(held->user, kDev);
  for (const fs::path& p : {base_ / "home/.vesk", base_ / "home/.vesk/dev-light/p1", root}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kDev) << p;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
}

}  // namespace
}  // namespace vesk::dev_light::rules
