#include "platform/held-root/held_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/fs/own_places.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using vesk::testing::TempDir;

// The installed list for one test, taken away after it.
class HeldRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the walk trusts root's folders and links only: needs root";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  void TearDown() override { install_own_places(nullptr); }
  void install(const std::function<void(OwnPlaces&)>& add) {
    auto places = std::make_shared<OwnPlaces>();
    add(*places);
    install_own_places(places);
  }
  // The outcome in short: "held <path>", "none", or the error's text.
  static std::string outcome(const stdfs::path& root, AbsentRoot absent) {
    HoldRootOptions options;
    options.absent = absent;
    Result<platform::fs::HeldRoot> held = hold_root(root, options);
    if (!held) return held.error().message();
    return held->folder ? "held " + held->path.string() : "none";
  }

  TempDir dir_;
  stdfs::path base_ = stdfs::canonical(dir_.path());
};

// Every road's root is judged on the folder the walk holds: a ".." after a
// link climbs from where the link leads, as the system takes it, and a
// missing place's name is refused before anything is made there.
TEST_F(HeldRoot, IsJudgedAgainstTheInstalledPlacesWhereTheWalkLeads) {
  stdfs::create_directories(base_ / "Vesk" / "state");
  stdfs::create_directories(base_ / "Vesk" / "other");
  stdfs::create_directories(base_ / "srv" / "state");
  stdfs::create_directories(base_ / "home" / "projects");
  stdfs::create_directory_symlink(base_ / "Vesk" / "other", base_ / "srv" / "b");
  install([&](OwnPlaces& places) {
    places.add_folder(base_ / "Vesk" / "state");
    places.add_folder(base_ / "home" / ".claude");
  });

  const std::string state = (base_ / "Vesk/state").string();
  const std::string login = (base_ / "home/.claude").string();
  struct Case {
    stdfs::path root;
    AbsentRoot absent;
    std::string expected;
  };
  const Case cases[] = {
      {base_ / "srv/b/../state", AbsentRoot::Refuse,
       "protected-overlap: " + (base_ / "srv/b/../state").string() + " vs " + state},
      {base_ / "srv/state", AbsentRoot::Refuse, "held " + (base_ / "srv/state").string()},
      {base_ / "Vesk/state/new", AbsentRoot::MakeLast,
       "protected-overlap: " + (base_ / "Vesk/state/new").string() + " vs " + state},
      {base_ / "home/.claude/x", AbsentRoot::MakeAll,
       "protected-overlap: " + (base_ / "home/.claude/x").string() + " vs " + login},
      {base_ / "home/.claude", AbsentRoot::Report,
       "protected-overlap: " + (base_ / "home/.claude").string() + " vs " + login},
      {base_ / "home/projects/new", AbsentRoot::MakeAll, "held " + (base_ / "home/projects/new").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.string());
    EXPECT_EQ(outcome(c.root, c.absent), c.expected);
  }
  EXPECT_FALSE(stdfs::exists(base_ / "Vesk/state/new"));
  EXPECT_FALSE(stdfs::exists(base_ / "home/.claude"));

  // Made later by someone else, the login is a place like any other.
  stdfs::create_directories(base_ / "home" / ".claude");
  EXPECT_EQ(outcome(base_ / "home/.claude", AbsentRoot::Refuse), "protected-overlap: " + login + " vs " + login);
}

}  // namespace
}  // namespace vesk::platform::fs
