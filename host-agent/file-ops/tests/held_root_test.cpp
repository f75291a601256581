/*
 * Checks which folders hold_file_root accepts as a root, when it makes a missing one, and which
 * refusal text comes back. The first test runs a table of paths and AbsentRoot modes through
 * outcome(), which flattens each result to one string, inside a single temporary folder whose
 * entries the cases share. The second needs root, since it sets up homes for two users and swaps a
 * folder for a link between calls on the same path.
 */
#include "host-agent/file-ops/held_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host-agent/file-ops/errors.h"
#include "tests/support/as_user.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::file_ops {
namespace {

namespace fs = std::filesystem;

// "held", "none" (held as missing) or the error's display text.
std::string outcome(const fs::path& root, AbsentRoot absent) {
  // A missing root under Report is still a success, only with a folder that tests false, so ok()
  // must be asked before the folder.
  Result<HeldFileRoot> held = hold_file_root(root, absent);
  if (!held.ok()) return held.error().message();
  return held->folder ? "held" : "none";
}

TEST(HoldFileRoot, WhatARootMayBeAndWhenItIsMade) {
  vesk::testing::TempDir tmp;
  // Resolving links here keeps a linked temporary folder from adding a link of its own to the
  // paths under test.
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directory(base / "docs");
  tmp.write("a-file", "x");
  fs::create_directory(base / "shared");
  // A separate chmod is needed because the mode of a new folder passes through the umask. 01777 is
  // the sticky bit plus write for everyone, and its case shows that the sticky bit does not excuse
  // the write bits.
  ASSERT_EQ(::chmod((base / "shared").c_str(), 01777), 0);
  const struct {
    fs::path root;
    AbsentRoot absent;
    std::string want;
  } cases[] = {
      {"relative/root", AbsentRoot::MakeLast, "unsafe-path: configured root is not absolute"},
      {base / "docs", AbsentRoot::Refuse, "held"},
      {base / "docs/", AbsentRoot::Refuse, "held"},
      {base / "missing", AbsentRoot::Refuse, "io-error: canonicalize root: No such file or directory"},
      {base / "missing", AbsentRoot::Report, "none"},
      {base / "missing/root", AbsentRoot::MakeLast, "io-error: root parent metadata: No such file or directory"},
      {base / "a-file/root", AbsentRoot::MakeLast,
       "root-escape: root " + (base / "a-file/root").string() + " refused: folder " + (base / "a-file").string() +
           " is not a folder"},
      {base / "shared", AbsentRoot::Refuse,
       "root-escape: root " + (base / "shared").string() + " refused: folder " + (base / "shared").string() +
           " is writable by group or others"},
      {base / "new-root", AbsentRoot::MakeLast, "held"},
  };
  // The order counts: base/missing answers "none" under Report only if the Refuse case before it
  // made nothing. MakeLast fails on missing/root because it makes the last component, not its
  // parent.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.root, c.absent), c.want) << c.root;
  EXPECT_FALSE(fs::exists(base / "missing"));
  EXPECT_TRUE(fs::is_directory(base / "new-root"));
}

// A root in a user's home: made as them, and refused once they put a link
// to another user's private home in place of a folder above it, nothing
// made there.
TEST(HoldFileRoot, AUsersLinkAboveTheRootIsRefusedWithTheStepNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const uid_t kFirst = vesk::testing::own_test_uid(0);
  const uid_t kSecond = vesk::testing::own_test_uid(1);
  vesk::testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  // 0755 lets both test users pass through base without giving group or others the write bit that
  // the table above shows to be refused.
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const fs::path first = base / "first";
  const fs::path second = base / "second";
  fs::create_directories(first / "Desktop");
  fs::create_directories(second / "Desktop");
  // The folders were made as root and chown does not descend, so each level is handed over by
  // itself.
  for (const fs::path& p : {first, first / "Desktop"}) ASSERT_EQ(::chown(p.c_str(), kFirst, kFirst), 0);
  for (const fs::path& p : {second, second / "Desktop"}) ASSERT_EQ(::chown(p.c_str(), kSecond, kSecond), 0);
  ASSERT_EQ(::chmod(second.c_str(), 0700), 0);

  const fs::path root = first / "Desktop/Inbox";
  // Only Inbox is missing here, so MakeLast has a single folder to make. The owner reported and
  // the owner on disk must both be the first user, although the process runs as root.
  Result<HeldFileRoot> made = hold_file_root(root, AbsentRoot::MakeLast);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->owner.uid, kFirst);
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kFirst);

  // The swap runs with the first user's ids, so the new link belongs to that user and not to root,
  // which is the reason the refusal gives. The rename must come first, as symlink fails on a name
  // that exists.
  ASSERT_TRUE(vesk::testing::run_as_user(kFirst, kFirst, [&] {
    return ::rename((first / "Desktop").c_str(), (first / "Desktop.away").c_str()) == 0 &&
           ::symlink((second / "Desktop").c_str(), (first / "Desktop").c_str()) == 0;
  }));
  for (AbsentRoot absent : {AbsentRoot::Refuse, AbsentRoot::Report, AbsentRoot::MakeLast}) {
    EXPECT_EQ(outcome(root, absent), "root-escape: root " + root.string() + " refused: link " +
                                         (first / "Desktop").string() + " is not owned by root");
  }
  // Asked as root, which can look into the 0700 home.
  EXPECT_FALSE(fs::exists(second / "Desktop/Inbox"));
}

}  // namespace
}  // namespace vesk::file_ops
