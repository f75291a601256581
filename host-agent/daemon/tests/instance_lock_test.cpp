#include "host-agent/daemon/instance_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>
#include <string>

#include "host-agent/daemon/kinds.h"
#include "tests/support/as_user.h"
#include "tests/support/own_uid.h"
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
  const uid_t other = vesk::testing::own_test_uid(0);
  ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
  auto locked = lock_state_folder(theirs);
  ASSERT_FALSE(locked.ok());
  EXPECT_TRUE(locked.error().has(DaemonErrc::StateFolderRefused)) << locked.error().message();
  EXPECT_FALSE(std::filesystem::exists(theirs / kInstanceLockName));

  const auto mine = dir.path() / "mine";
  const auto inner = dir.write("mine/logs/agent.log", "x");
  ASSERT_EQ(::chown(inner.parent_path().c_str(), other, other), 0);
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

  // A link planted at the lock's name is not followed: it is moved aside,
  // and the lock is a file of the agent's.
  vesk::testing::TempDir other;
  const auto target = other.write("victim", "keep");
  std::filesystem::create_symlink(target, other.path() / kInstanceLockName);
  auto linked = lock_state_folder(other.path());
  ASSERT_TRUE(linked.ok()) << linked.error().message();
  EXPECT_EQ(vesk::testing::TempDir::read(target), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(other.path() / "agent.lock.moved-aside"));
  EXPECT_FALSE(std::filesystem::is_symlink(other.path() / kInstanceLockName));
}

// The agent's user of the tests below, and another user of the machine.
const uid_t kLockAgent = vesk::testing::own_test_uid(1);
const uid_t kLockOther = vesk::testing::own_test_uid(2);

// What `steps` returns, run as the agent's user (a child process of this
// one, which stays root to set the scene).
std::string as_agent(const std::function<std::string()>& steps) {
  int fds[2];
  if (::pipe(fds) != 0) return "(no pipe)";
  const bool ran = vesk::testing::run_as_user(kLockAgent, kLockAgent, [&] {
    const std::string text = steps();
    return ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  });
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return ran ? out : "(the child failed) " + out;
}

// The start's two steps as the agent runs them: what they moved aside, or
// the error that stopped the start.
std::string start_steps(const std::filesystem::path& folder) {
  std::vector<MovedAside> moved;
  auto lock = lock_state_folder(folder, &moved);
  if (!lock.ok()) return "error: " + lock.error().message();
  auto tightened = tighten_state_files(folder);
  if (!tightened.ok()) {
    return std::string(tightened.error().has(DaemonErrc::StateFolderRefused) ? "refused: " : "error: ") +
           tightened.error().message();
  }
  moved.insert(moved.end(), tightened->begin(), tightened->end());
  // In name order: the walk meets them in the folder's own order.
  std::vector<std::string> lines;
  for (const auto& m : moved) {
    lines.push_back(m.from.lexically_relative(folder).string() + " -> " + m.to.lexically_relative(folder).string() +
                    m.error + "\n");
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

class RootsEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make entries of root's in another user's folder";
    ::chmod(dir.path().c_str(), 0755);
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), kLockAgent, kLockAgent), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  }

  // An entry made by `owner` with `mode`, as root writes it (the folders on
  // its way the agent's).
  std::filesystem::path make(const std::string& name, mode_t mode, uid_t owner = 0) {
    const auto path = dir.write("HostAgent/" + name, "x");
    for (auto up = path.parent_path(); up != folder; up = up.parent_path()) (void)::chown(up.c_str(), kLockAgent, kLockAgent);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  static std::pair<uid_t, mode_t> owner_and_mode(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0};
    return {st.st_uid, st.st_mode & 07777};
  }

  vesk::testing::TempDir dir;
  std::filesystem::path folder = dir.path() / "HostAgent";
};

// What an administrator ordinarily leaves as root in the agent's folder: a
// configuration written with umask 022, a rotation rule's files, a run as
// root's lock and health file. The agent reads what it must read, renames
// over what it replaces, and moves aside what it must append to but may
// not, starting each anew.
TEST_F(RootsEntries, AnAgentThatIsNotRootUsesWhatItMayAndMovesAsideWhatItMayNotAppendTo) {
  make("config.json", 0644);
  make("health.json", 0600);
  make("doctor-endpoint.json", 0600);
  make("agent.lock", 0600);
  make("logs/agent.log", 0600);
  make("logs/agent.log.1.gz", 0600);
  make("logs/inspection-audit.log", 0644);
  const auto module = make("modules/m/1/run", 0755);
  ASSERT_EQ(::chown(module.parent_path().c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((folder / "modules").c_str(), 0, 0), 0);

  EXPECT_EQ(as_agent([&] { return start_steps(folder); }),
            "agent.lock -> agent.lock.moved-aside\n"
            "logs/agent.log -> logs/agent.log.moved-aside\n"
            "logs/inspection-audit.log -> logs/inspection-audit.log.moved-aside\n"
            "modules -> modules.moved-aside\n");
  // Used as root left them.
  EXPECT_EQ(owner_and_mode(folder / "config.json"), std::make_pair(uid_t{0}, mode_t{0644}));
  EXPECT_EQ(owner_and_mode(folder / "health.json"), std::make_pair(uid_t{0}, mode_t{0600}));
  EXPECT_EQ(owner_and_mode(folder / "logs/agent.log.1.gz"), std::make_pair(uid_t{0}, mode_t{0600}));
  // Moved aside, and started anew by the agent.
  EXPECT_EQ(owner_and_mode(folder / "logs/agent.log.moved-aside"), std::make_pair(uid_t{0}, mode_t{0600}));
  EXPECT_FALSE(std::filesystem::exists(folder / "logs/agent.log"));
  EXPECT_EQ(owner_and_mode(folder / "agent.lock"), std::make_pair(kLockAgent, mode_t{0600}));
  EXPECT_EQ(owner_and_mode(folder / "modules"), std::make_pair(kLockAgent, mode_t{0700}));
  EXPECT_TRUE(std::filesystem::exists(folder / "modules.moved-aside/m/1/run"));

  // The next start finds nothing more to move: the moved names are root's
  // and not the agent's by name.
  EXPECT_EQ(as_agent([&] { return start_steps(folder); }), "");
  // A second move of the same name takes the next free one.
  make("logs/agent.log", 0600);
  EXPECT_EQ(as_agent([&] { return start_steps(folder); }), "logs/agent.log -> logs/agent.log.moved-aside.1\n");
}

// A file the agent must read but may not, or one it must append to and
// cannot do without, stops the start with the text that says how to hand
// the folder over; so does any entry of another user than root, which that
// user could re-point.
TEST_F(RootsEntries, WhatTheAgentMustReadButMayNotAndAnotherUsersEntryStopTheStart) {
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
  };
  const Case cases[] = {
      {"config.json", 0600, 0},
      {"drovane-policy-cache.json", 0600, 0},
      {"run-journal.jsonl", 0644, 0},
      {"logs/agent.log", 0666, kLockOther},
      {"modules/m/1/run", 0755, kLockOther},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(folder);
    SetUp();
    const auto path = make(c.name, c.mode, c.owner);
    const std::string owner = c.owner == 0 ? "root" : std::to_string(c.owner);
    EXPECT_EQ(as_agent([&] { return start_steps(folder); })
                  .rfind("refused: the state folder " + folder.string() + " holds " + path.string() +
                             ", which is owned by " + owner + " (uid " + std::to_string(c.owner) + "), not by ",
                         0),
              0u)
        << c.name;
  }
}

// Something else than a file at the lock's name (as root or the agent's
// user may leave one) could never be locked, and a start again would meet
// it again: it is moved aside and a lock file made. Another user's stops
// the start.
TEST_F(RootsEntries, AnythingButAFileAtTheLocksNameIsMovedAside) {
  const std::filesystem::path lock = folder / kInstanceLockName;
  const auto target = dir.write("root-only", "keep");
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a folder", [&] { std::filesystem::create_directory(lock); }},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
      {"a link", [&] { std::filesystem::create_symlink(target, lock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder);
    SetUp();
    c.make();
    ASSERT_EQ(::lchown(lock.c_str(), 0, 0), 0);
    EXPECT_EQ(as_agent([&] { return start_steps(folder); }), "agent.lock -> agent.lock.moved-aside\n");
    EXPECT_EQ(owner_and_mode(lock), std::make_pair(kLockAgent, mode_t{0600}));
    ASSERT_EQ(::lchown((folder / "agent.lock.moved-aside").c_str(), kLockOther, kLockOther), 0);
    std::filesystem::remove(lock);
    ASSERT_EQ(::rename((folder / "agent.lock.moved-aside").c_str(), lock.c_str()), 0);
    EXPECT_EQ(as_agent([&] { return start_steps(folder); })
                  .rfind("error: the state folder " + folder.string() + " holds " + lock.string() +
                             ", which is owned by " + std::to_string(kLockOther),
                         0),
              0u);
  }
  EXPECT_EQ(vesk::testing::TempDir::read(target), "keep");
}

// A lock file of root's that a running agent holds is that agent's: the
// start is refused as it is while any agent runs there.
TEST_F(RootsEntries, ALockFileOfRootsThatIsHeldIsNeverMovedAside) {
  const auto lock_file = make("agent.lock", 0600);
  const platform::fd::UniqueFd held(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(as_agent([&] { return start_steps(folder); }),
            "error: another agent (pid " + std::to_string(::getpid()) + ") is running on " + folder.string());
  EXPECT_EQ(owner_and_mode(lock_file), std::make_pair(uid_t{0}, mode_t{0600}));
  EXPECT_FALSE(std::filesystem::exists(folder / "agent.lock.moved-aside"));
}

}  // namespace
}  // namespace vesk::daemon
