#include "host-agent/daemon/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <string>

#include "host-agent/daemon/kinds.h"
#include "tests/support/temp_dir.h"

namespace vesk::daemon {
namespace {

TEST(InstanceLock, ASecondAgentOnTheSameFolderIsRefusedUntilTheFirstEnds) {
  vesk::testing::TempDir dir;
  const auto folder = dir.path() / "Vesk/HostAgent";
  auto first = lock_state_folder(folder);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(vesk::testing::TempDir::read(folder / kInstanceLockName), std::to_string(::getpid()) + "\n");

  // A separate open of the same file, as another process makes.
  auto second = lock_state_folder(folder);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "another agent (pid " + std::to_string(::getpid()) + ") is running on " + folder.string());

  first = platform::fd::UniqueFd();
  EXPECT_TRUE(lock_state_folder(folder).ok());
}

// The state folder is the agent's alone: made private, and closed again
// when it was found open to others.
TEST(InstanceLock, TheStateFolderIsClosedToOtherUsers) {
  vesk::testing::TempDir dir;
  const auto made = dir.path() / "made/HostAgent";
  const auto open = dir.path() / "open";
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 0755);
  for (const auto& folder : {made, open}) {
    auto lock = lock_state_folder(folder);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

// A tree an earlier install left readable: every file and folder in it is
// closed to other users at the start, and a link leads nowhere.
TEST(InstanceLock, FilesAnEarlierInstallLeftOpenAreClosed) {
  vesk::testing::TempDir dir;
  vesk::testing::TempDir outside;
  const auto folder = dir.path() / "PrintAgent";
  const auto victim = outside.write("victim", "keep");
  ::chmod(victim.c_str(), 0644);
  for (const char* name : {"config.json", "run-journal.jsonl", "logs/inspection-audit.log", "modules/m/run"}) {
    const auto file = dir.write(std::string("PrintAgent/") + name, "x");
    ::chmod(file.c_str(), std::string(name) == "modules/m/run" ? 0755 : 0644);
  }
  ::chmod((folder / "logs").c_str(), 0755);
  std::filesystem::create_symlink(victim, folder / "linked");
  auto lock = lock_state_folder(folder);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  ASSERT_TRUE(tighten_state_files(folder).ok());
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(mode(folder / "config.json"), 0600u);
  EXPECT_EQ(mode(folder / "run-journal.jsonl"), 0600u);
  EXPECT_EQ(mode(folder / "logs"), 0700u);
  EXPECT_EQ(mode(folder / "logs/inspection-audit.log"), 0600u);
  EXPECT_EQ(mode(folder / "modules/m/run"), 0700u);
  EXPECT_EQ(mode(victim), 0644u);
}

// A file with a second name outside the tree keeps its mode: changing it
// would change the file wherever that other name is.
TEST(InstanceLock, AFileWithASecondNameOutsideKeepsItsMode) {
  vesk::testing::TempDir dir;
  vesk::testing::TempDir outside;
  const auto victim = outside.write("victim", "keep");
  ::chmod(victim.c_str(), 0644);
  const auto folder = dir.path() / "HostAgent";
  std::filesystem::create_directories(folder / "logs");
  ASSERT_EQ(::link(victim.c_str(), (folder / "logs/agent.log").c_str()), 0);
  auto lock = lock_state_folder(folder);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  ASSERT_TRUE(tighten_state_files(folder).ok());
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Root is no exception: a state folder, or an entry in it, that another
// user owns is one that user could re-point while root acts on it.
TEST(InstanceLock, RootRefusesAStateTreeAnotherUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a folder to another user";
  vesk::testing::TempDir dir;
  const auto theirs = dir.path() / "theirs";
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto locked = lock_state_folder(theirs);
  ASSERT_FALSE(locked.ok());
  EXPECT_TRUE(locked.error().has(DaemonErrc::StateFolderRefused)) << locked.error().message();
  EXPECT_FALSE(std::filesystem::exists(theirs / kInstanceLockName));

  const auto mine = dir.path() / "mine";
  const auto inner = dir.write("mine/logs/agent.log", "x");
  ASSERT_EQ(::chown(inner.parent_path().c_str(), 65534, 65534), 0);
  auto lock = lock_state_folder(mine);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  auto tightened = tighten_state_files(mine);
  ASSERT_FALSE(tightened.ok());
  EXPECT_TRUE(tightened.error().has(DaemonErrc::StateFolderRefused));
  EXPECT_NE(tightened.error().message().find("holds " + inner.parent_path().string() + ", which is owned by "),
            std::string::npos)
      << tightened.error().message();
}

TEST(InstanceLock, AnUnreadableHolderIdAndALinkedLockFile) {
  vesk::testing::TempDir dir;
  auto first = lock_state_folder(dir.path());
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(::ftruncate(first->get(), 0), 0);
  ASSERT_EQ(::pwrite(first->get(), "\x1b[2J", 4, 0), 4);
  auto second = lock_state_folder(dir.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "another agent (pid unknown) is running on " + dir.path().string());

  // A link planted at the lock's name is not followed.
  vesk::testing::TempDir other;
  const auto target = other.write("victim", "keep");
  std::filesystem::create_symlink(target, other.path() / kInstanceLockName);
  auto linked = lock_state_folder(other.path());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message().rfind("cannot lock the state folder " + other.path().string() + ": ", 0), 0u);
  EXPECT_EQ(vesk::testing::TempDir::read(target), "keep");
}

}  // namespace
}  // namespace vesk::daemon
