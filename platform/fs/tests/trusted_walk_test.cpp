#include "platform/fs/trusted_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/beneath.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using vesk::testing::TempDir;

const uid_t kDev = vesk::testing::own_test_uid(0);    // the user a workspace belongs to
const uid_t kOther = vesk::testing::own_test_uid(1);  // someone else

// A tree of folders owned and opened as each case says, below a folder
// root owns that everybody may pass through.
class TrustedWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
    base_ = stdfs::canonical(dir_.path()).string();
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  }
  std::string at(const std::string& name) const { return base_ + "/" + name; }
  void folder(const std::string& name, uid_t owner, mode_t mode = 0755) {
    stdfs::create_directories(at(name));
    ASSERT_EQ(::chown(at(name).c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(at(name).c_str(), mode), 0);
  }
  void link(const std::string& target, const std::string& name, uid_t owner) {
    stdfs::create_directory_symlink(target, at(name));
    ASSERT_EQ(::lchown(at(name).c_str(), owner, owner), 0);
  }

  TempDir dir_;
  std::string base_;
};

// Where the way leads, whom it belongs to, and the folders handed back.
TEST_F(TrustedWalk, ResolvesAndFindsTheUserTheWayBelongsTo) {
  folder("sys", 0);
  folder("sys/ws", 0);
  folder("home", kDev);
  folder("home/ws", kDev);
  folder("home/ws/src", kDev);
  folder("shared", 0, 01777);
  folder("shared/rootdir", 0);
  link(at("home/ws"), "sys/to-dev", 0);  // root's link, judged where it leads
  link("ws", "home/rel", kDev);
  struct Case {
    std::string path;
    std::string resolved;
    uid_t user;
  } cases[] = {
      {at("sys/ws"), at("sys/ws"), 0},
      {at("home/ws/src"), at("home/ws/src"), kDev},
      {at("sys/to-dev/src"), at("home/ws/src"), kDev},
      {at("shared/rootdir"), at("shared/rootdir"), 0},
      {at("home/ws/../ws/./src"), at("home/ws/src"), kDev},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<TrustedFolder> walked = walk_trusted_folder(c.path);
    ASSERT_TRUE(walked.ok()) << walked.error().message();
    EXPECT_EQ(walked->path, c.resolved);
    EXPECT_EQ(walked->user, c.user);
    EXPECT_EQ(walked->owner, c.user);
    EXPECT_TRUE(walked->missing.empty());
    struct stat held {}, named {}, parent {}, named_parent {};
    ASSERT_EQ(::fstat(walked->folder.get(), &held), 0);
    ASSERT_EQ(::stat(c.resolved.c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    ASSERT_EQ(::fstat(walked->parent.get(), &parent), 0);
    ASSERT_EQ(::stat(stdfs::path(c.resolved).parent_path().c_str(), &named_parent), 0);
    EXPECT_EQ(parent.st_ino, named_parent.st_ino);
  }
}

// Every step someone else could change is refused, naming it and why.
TEST_F(TrustedWalk, RefusesEveryStepSomeoneElseCouldChange) {
  folder("home", kDev);
  folder("home/ws", kDev);
  folder("theirs", kOther, 0700);
  folder("theirs/project", kOther);
  folder("etc-like", 0);
  folder("etc-like/empty", 0);
  folder("home/open", kDev, 0775);
  folder("home/sticky", kDev, 01777);
  folder("home/rootdir", 0);
  folder("home/given", kOther);
  folder("home/given/x", kOther);
  folder("group", 0, 0775);
  folder("group/ws", kDev);
  folder("shared", 0, 01777);
  folder("shared/mine", kDev);
  folder("shared/mine/ws", kDev);
  link(at("theirs/project"), "home/to-theirs", kDev);
  link(at("etc-like"), "home/to-root", kDev);
  link(at("home/ws"), "home/ws-link", kDev);
  link(at("home"), "etc-like/their-link", kOther);
  // Someone else could change the step, or it is no use as it is.
  struct Case {
    std::string path;
    std::string refusal;
    TrustedWalkErrc code = TrustedWalkErrc::Untrusted;
  } cases[] = {
      {at("home/to-theirs"), "link " + at("home/to-theirs") + " is not owned by root"},
      {at("home/to-root/empty"), "link " + at("home/to-root") + " is not owned by root"},
      {at("home/ws-link"), "link " + at("home/ws-link") + " is not owned by root"},
      {at("etc-like/their-link/ws"), "link " + at("etc-like/their-link") + " is not owned by root"},
      {at("home/given/x"), "folder " + at("home/given") + " is owned by user " + std::to_string(kOther) +
                               ", not by root or user " + std::to_string(kDev) + " who owns folder " + at("home")},
      {at("home/open"), "folder " + at("home/open") + " is writable by group or others"},
      {at("home/sticky"), "folder " + at("home/sticky") + " is writable by group or others"},
      {at("group/ws"), "folder " + at("group") + " is writable by group or others"},
      // In a shared sticky folder anyone may have made the name: whoever did
      // would decide whom the way belongs to.
      {at("shared/mine/ws"),
       "folder " + at("shared/mine") + " lies in a folder others may write: anyone could have made it"},
      {at("home/absent"), "folder " + at("home/absent") + " cannot be examined: No such file or directory",
       TrustedWalkErrc::Unusable},
      {"relative/ws", "relative/ws is not absolute", TrustedWalkErrc::Unusable},
      {at("home") + std::string("\0/x", 3), at("home") + std::string("\0/x", 3) + " holds a NUL",
       TrustedWalkErrc::Unusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<TrustedFolder> walked = walk_trusted_folder(c.path);
    ASSERT_FALSE(walked.ok()) << walked->path;
    EXPECT_TRUE(walked.error().is(c.code));
    EXPECT_EQ(walked.error().message(), c.refusal);
  }
  // A root-owned folder below the user's is on the way, but its owner is not
  // the way's user: the caller sees both.
  Result<TrustedFolder> below = walk_trusted_folder(at("home/rootdir"));
  ASSERT_TRUE(below.ok()) << below.error().message();
  EXPECT_EQ(below->user, kDev);
  EXPECT_EQ(below->owner, 0u);
}

// A user the caller names trusts that user's links and sticky folders like
// root's, and refuses everyone else's with the caller's words.
TEST_F(TrustedWalk, ANamedUserIsTrustedLikeRoot) {
  folder("home", kDev);
  folder("home/ws", kDev);
  folder("home/sticky", kDev, 01777);
  folder("theirs", kOther);
  folder("shared", 0, 01777);
  folder("shared/mine", kDev);
  link(at("home/ws"), "home/ws-link", kDev);
  TrustedWalkOptions options;
  options.user = kDev;
  options.owners_text = "the developer or root";
  Result<TrustedFolder> walked = walk_trusted_folder(at("home/ws-link"), options);
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  EXPECT_EQ(walked->path, at("home/ws"));
  EXPECT_TRUE(walk_trusted_folder(at("home/sticky"), options).ok());
  // Only the named user could have made their folder in a shared one.
  EXPECT_TRUE(walk_trusted_folder(at("shared/mine"), options).ok());
  Result<TrustedFolder> theirs = walk_trusted_folder(at("theirs"), options);
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error().message(), "folder " + at("theirs") + " is not owned by the developer or root");
}

// A path whose last names are missing ends at the deepest folder that
// exists, which is judged like every other; the names below it come back.
TEST_F(TrustedWalk, MissingNamesEndAtTheDeepestFolderThatExists) {
  folder("home", kDev);
  folder("open", 0, 0777);
  TrustedWalkOptions options;
  options.allow_missing = true;
  Result<TrustedFolder> walked = walk_trusted_folder(at("home/a/b"), options);
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  EXPECT_EQ(walked->path, at("home"));
  EXPECT_EQ(walked->missing, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(walked->user, kDev);
  Result<TrustedFolder> open = walk_trusted_folder(at("open/ws"), options);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().message(), "folder " + at("open") + " is writable by group or others");
  Result<fd::UniqueFd> reopened = open_beneath(walked->folder.get(), {}, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
}

// A missing name stepped back out of by ".." names nothing the system would
// find (as for the kernel, the path does not exist): the names after it are
// never taken as missing, so a folder standing under one of them, another
// user's in a shared folder among them, is never passed by unjudged.
TEST_F(TrustedWalk, AMissingNameSteppedOutOfIsRefused) {
  folder("shared", 0, 01777);
  folder("shared/theirs", kOther);
  folder("home", kDev);
  TrustedWalkOptions options;
  options.allow_missing = true;
  const std::pair<std::string, std::string> cases[] = {{"shared/nope/../theirs/ws", "shared/nope"},
                                                        {"home/nope/../ws", "home/nope"},
                                                        {"home/nope/..", "home/nope"},
                                                        {"home/a/b/../../c", "home/a"}};
  for (const auto& [path, missing] : cases) {
    Result<TrustedFolder> walked = walk_trusted_folder(at(path), options);
    ASSERT_FALSE(walked.ok()) << path << " ended at " << walked->path << " missing " << walked->missing.size();
    EXPECT_EQ(walked.error().message(), "folder " + at(missing) + " cannot be examined: " + std::strerror(ENOENT));
  }
}

// The steps of a way, judged by nobody: each name in the folder it is
// looked up in, links followed whoever owns them, a ".." after a link
// climbing from where it led, and the way ending at the first name that
// leads nowhere further.
TEST_F(TrustedWalk, TheStepsOfAWayAreTheNamesTheWalkLooksUp) {
  folder("srv/home/dev", kOther, 0777);
  link("srv/home", "home", kOther);
  using Steps = std::vector<std::pair<std::string, std::string>>;
  const auto steps_of = [](const std::string& path) {
    Steps out;
    for (const WayStep& step : way_steps(path)) out.emplace_back(step.folder.string(), step.name);
    return out;
  };
  const stdfs::path base(base_);
  Steps above;  // the names from "/" down to the test's folder
  for (stdfs::path folder = "/"; const stdfs::path& name : base.relative_path()) {
    above.emplace_back(folder.string(), name.string());
    folder /= name;
  }
  const auto with = [&above](Steps more) {
    Steps all = above;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  EXPECT_EQ(steps_of(at("home/dev/ws")), with({{base_, "home"}, {base_, "srv"}, {at("srv"), "home"},
                                               {at("srv/home"), "dev"}, {at("srv/home/dev"), "ws"}}));
  EXPECT_EQ(steps_of(at("home/../ws")), with({{base_, "home"}, {base_, "srv"}, {at("srv"), "home"}, {at("srv"), "ws"}}));
  EXPECT_EQ(steps_of(at("srv/./home/nope/more")),
            with({{base_, "srv"}, {at("srv"), "home"}, {at("srv/home"), "nope"}}));
  EXPECT_TRUE(way_steps("relative/path").empty());
}

}  // namespace
}  // namespace vesk::platform::fs
