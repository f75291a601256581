#include "platform/fs/root_only.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::fs {
namespace {

namespace stdfs = std::filesystem;

// A program below a folder of root's that everybody may pass through, with
// folders and links given to users as each case says.
class RootOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders and links away";
    base_ = stdfs::canonical(dir_.path()).string();
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  }
  std::string at(const std::string& name) const { return base_ + "/" + name; }
  void folder(const std::string& name, uid_t owner, mode_t mode = 0755) {
    stdfs::create_directories(at(name));
    ASSERT_EQ(::chown(at(name).c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(at(name).c_str(), mode), 0);
  }
  void file(const std::string& name) {
    dir_.write(name, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(at(name).c_str(), 0755), 0);
  }
  void link(const std::string& target, const std::string& name, uid_t owner) {
    stdfs::create_symlink(target, at(name));
    ASSERT_EQ(::lchown(at(name).c_str(), owner, owner), 0);
  }
  static std::string answer(const std::optional<OpenToOthers>& open) {
    return open ? open->entry.string() + " " + open->why : "root only";
  }

  vesk::testing::TempDir dir_;
  std::string base_;
};

// The way to a program judged entry by entry as the system follows it:
// root's links are followed and judged where they lead, a ".." after a link
// climbs from where the link led, and the first entry another user may
// change is named with why.
TEST_F(RootOnly, JudgesEachEntryOnTheWayAsTheSystemFollowsIt) {
  const uid_t other = vesk::testing::own_test_uid(0);
  const std::string theirs = account_name(other) + " (uid " + std::to_string(other) + "), its owner";
  folder("bin", 0);
  file("bin/tool");
  folder("sys", 0);
  folder("sys/deep", 0);
  folder("theirs", other);
  folder("theirs/sub", 0);
  file("theirs/tool");
  folder("group", 0, 0775);
  file("group/tool");
  folder("sticky", 0, 01777);
  file("sticky/tool");
  link(at("bin"), "sys/to-bin", 0);
  link("../to-bin/tool", "sys/deep/rel", 0);
  link(at("theirs/sub"), "sys/to-sub", 0);
  link(at("bin/tool"), "sys/their-link", other);
  struct Case {
    std::string path;
    std::string answer;
  } cases[] = {
      {at("bin/tool"), "root only"},
      {at("sys/to-bin/tool"), "root only"},
      {at("sys/deep/rel"), "root only"},
      {at("sticky/tool"), "root only"},
      {at("bin/../bin/./tool"), "root only"},
      // "/.." is "/" as for the system.
      {"/.." + at("bin/tool"), "root only"},
      // Root's link leads into another user's folder, and ".." climbs out of
      // where it led, not out of sys.
      {at("sys/to-sub/../tool"), at("theirs") + " may be changed by " + theirs},
      {at("theirs/tool"), at("theirs") + " may be changed by " + theirs},
      {at("sys/their-link"), at("sys/their-link") + " may be changed by " + theirs},
      {at("group/tool"), at("group") + " may be changed by the members of its group (gid 0)"},
      {at("bin/none"), at("bin/none") + " cannot be checked (" + std::strerror(ENOENT) + ")"},
      // Nothing lies below a file: the system refuses the way, whatever
      // the ".." after it would name as text.
      {at("bin/tool/../tool"), at("bin/tool/..") + " cannot be checked (" + std::strerror(ENOTDIR) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(answer(open_to_others(c.path)), c.answer);
  }
  // A user the file is started as may change their own entries anyway.
  EXPECT_EQ(answer(open_to_others(at("theirs/tool"), other)), "root only");
  EXPECT_EQ(answer(open_to_others(at("sys/their-link"), other)), "root only");
}

// A link that leads back to itself is judged as far as the system would
// follow it, and no further.
TEST_F(RootOnly, ALoopOfLinksCannotBeChecked) {
  link("loop", "loop", 0);
  EXPECT_EQ(answer(open_to_others(at("loop"))), at("loop") + " cannot be checked (" + std::strerror(ELOOP) + ")");
}

}  // namespace
}  // namespace vesk::platform::fs
