#include "platform/identity/identity.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/fd/unique_fd.h"
#include "platform/identity/rights.h"
#include "tests/support/own_uid.h"
#include "tests/support/service_setup.h"
#include "tests/support/process_state.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::identity {
namespace {

namespace fs = std::filesystem;
using fd::UniqueFd;

// A folder owned by the user the work is done for, held open: the work
// reaches it by descriptor, as the agent does.
class RunAs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
    held.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
  }

  testing::TempDir dir;
  fs::path folder = dir / "ws";
  UniqueFd held;
  // The user, a uid of the test's own, and another the work may not become.
  const uid_t kUser = testing::own_test_uid(0);
  const uid_t kOther = testing::own_test_uid(1);
  const FileIdentity user{kUser, kUser, {}};
};

TEST_F(RunAs, WorkIsDoneWithTheOwnersRightsAndOrdinaryModesAndOnlyOnItsOwnThread) {
  // A file only root may read, hard-linked into the folder.
  std::ofstream(dir / "secret") << "root only";
  ::chmod((dir / "secret").c_str(), 0600);
  ASSERT_EQ(::link((dir / "secret").c_str(), (folder / "linked").c_str()), 0);
  // A folder of root's, private.
  fs::create_directory(folder / "roots");
  ::chmod((folder / "roots").c_str(), 0700);

  int read_error = 0, chmod_error = 0, made = -1;
  std::optional<testing::ScopedUmask> closed(std::in_place, 077);
  const mode_t old_mask = closed->previous();
  ASSERT_TRUE(run_as(user, [&] {
                const UniqueFd secret(::openat(held.get(), "linked", O_RDONLY | O_CLOEXEC));
                read_error = secret ? 0 : errno;
                chmod_error = ::fchmodat(held.get(), "roots", 0755, 0) == 0 ? 0 : errno;
                made = ::openat(held.get(), "new.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (made >= 0) ::close(made);
                ::mkdirat(held.get(), "sub", 0777);
              }).ok());
  closed.reset();

  EXPECT_EQ(read_error, EACCES);
  EXPECT_EQ(chmod_error, EPERM);
  EXPECT_EQ(fs::status(folder / "roots").permissions(), static_cast<fs::perms>(0700));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((folder / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The calling thread is still root, with its own mask.
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
  const testing::ScopedUmask now(old_mask);
  EXPECT_EQ(now.previous(), old_mask);
  EXPECT_TRUE(UniqueFd(::open((dir / "secret").c_str(), O_RDONLY | O_CLOEXEC)));
}

TEST_F(RunAs, TheOwnerOfAFolderWithTheirGroupsAndAValueAndAnExceptionComeBack) {
  const Result<FileIdentity> owner = owner_identity(held.get());
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(owner->uid, kUser);
  EXPECT_EQ(owner->gid, kUser);
  EXPECT_FALSE(owner_identity(-1).ok());

  const UniqueFd root_owned(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const Result<FileIdentity> root = owner_identity(root_owned.get());
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->uid, 0u);
  EXPECT_FALSE(root->groups.empty()) << "root's own groups are listed";

  const Result<uid_t> seen = run_as_owner(*owner, [] { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); });
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(*seen, kUser);
  EXPECT_THROW((void)run_as(*owner, [] { throw std::runtime_error("inside"); }), std::runtime_error);
}

// An agent running as an ordinary user, which may not act as another, does
// the work as itself: it gets no more than that user's rights.
TEST_F(RunAs, AnOrdinaryUserWithoutTheRightToSwitchWorksAsItself) {
  std::ofstream(dir / "secret") << "root only";
  ::chmod((dir / "secret").c_str(), 0600);
  ASSERT_EQ(::link((dir / "secret").c_str(), (folder / "linked").c_str()), 0);
  ::chmod(folder.c_str(), 0777);

  bool switched_away = false;
  int read_error = 0;
  struct stat made {};
  Result<void> ran = ok();
  // This thread alone becomes the ordinary user (the raw system calls act on
  // the calling thread only), and the work thread starts from it.
  std::thread agent([&] {
    switched_away = ::syscall(SYS_setresgid, kUser, kUser, kUser) == 0 &&
                    ::syscall(SYS_setresuid, kUser, kUser, kUser) == 0;
    if (!switched_away) return;
    ran = run_as(FileIdentity{kOther, kOther, {}}, [&] {
      const UniqueFd secret(::openat(held.get(), "linked", O_RDONLY | O_CLOEXEC));
      read_error = secret ? 0 : errno;
      const UniqueFd file(::openat(held.get(), "new.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (file) ::fstat(file.get(), &made);
    });
  });
  agent.join();

  ASSERT_TRUE(switched_away);
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(read_error, EACCES);
  EXPECT_EQ(made.st_uid, kUser);
  EXPECT_EQ(::geteuid(), 0u) << "the process itself is still root";
}

// Root holds only what its bounding set keeps: run as root under a unit
// whose bounding set is empty, the agent is refused another user's identity
// with the rights it lacks and where they went, never with a bare
// "Operation not permitted" (nor told that it needs root).
TEST_F(RunAs, RootWithoutTheRightsToSwitchIsRefusedNamingThem) {
  const std::string report = testing::in_service_setup({.uid = 0, .granted = 0, .bounding = 0}, [&] {
    std::string out;
    const Result<void> refused = run_as(user, [&] { out += "the work ran; "; });
    out += refused.ok() ? "run_as went through" : refused.error().message();
    return out;
  });
  EXPECT_EQ(report, "identity of user " + std::to_string(kUser) +
                        ": the agent lacks CAP_SETGID and CAP_SETUID, removed from its bounding set "
                        "(the unit's `CapabilityBoundingSet=`)");
  // Holding them, nothing is missing.
  const auto missing = [] { return missing_rights(kIdentityRights); };
  EXPECT_EQ(testing::in_service_setup({.uid = 0, .granted = kIdentityRights}, missing), "");
}

}  // namespace
}  // namespace vesk::platform::identity
