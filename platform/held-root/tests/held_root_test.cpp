#include "platform/held-root/held_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "platform/fs/own_places.h"
#include "tests/support/deep_chain.h"
#include "tests/support/own_uid.h"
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
  // The places of a home the tables below use: the credential store, the
  // coding tool's login and one file place.
  void install_home_places(const stdfs::path& home) {
    install([&](OwnPlaces& places) {
      places.add_folder(home / ".config" / "vesk");
      places.add_folder(home / ".claude");
      places.add_file(home / "etc" / "config.json");
    });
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
  // The login named through a link to a folder nobody made yet.
  stdfs::create_directory_symlink(base_ / "home" / "login-target", base_ / "home" / "login-link");
  install([&](OwnPlaces& places) {
    places.add_folder(base_ / "Vesk" / "state");
    places.add_folder(base_ / "home" / ".claude");
    places.add_folder(base_ / "home" / "login-link");
  });
  const std::string linked = (base_ / "home/login-link").string();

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
      {base_ / "home/login-target", AbsentRoot::MakeAll,
       "protected-overlap: " + (base_ / "home/login-target").string() + " vs " + linked},
      {base_ / "home/login-link/sub", AbsentRoot::MakeAll,
       "protected-overlap: " + (base_ / "home/login-link/sub").string() + " vs " + linked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.string());
    EXPECT_EQ(outcome(c.root, c.absent), c.expected);
  }
  EXPECT_FALSE(stdfs::exists(base_ / "Vesk/state/new"));
  EXPECT_FALSE(stdfs::exists(base_ / "home/.claude"));
  EXPECT_FALSE(stdfs::exists(base_ / "home/login-target"));

  // Made later by someone else, the login is a place like any other.
  stdfs::create_directories(base_ / "home" / ".claude");
  EXPECT_EQ(outcome(base_ / "home/.claude", AbsentRoot::Refuse), "protected-overlap: " + login + " vs " + login);
}


// Roots on the kernel's own file systems, named or through a descriptor
// this process holds there: a folder made there would be a kernel object,
// so each is refused before anything is made.
TEST_F(HeldRoot, OnTheKernelsOwnFileSystemsIsRefused) {
  const fd::UniqueFd held(::open("/sys/kernel", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  struct Case {
    stdfs::path root;
    AbsentRoot absent;
    std::string system;
  };
  const Case cases[] = {
      {"/proc/self", AbsentRoot::Refuse, "proc"},
      {"/proc/self/planted", AbsentRoot::MakeAll, "proc"},
      {"/sys/kernel", AbsentRoot::Refuse, "sysfs"},
      {"/dev/fd/" + std::to_string(held.get()) + "/planted", AbsentRoot::MakeLast, "sysfs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.string());
    const std::string got = outcome(c.root, c.absent);
    EXPECT_EQ(got.rfind("root " + c.root.string() + " refused: folder ", 0), 0u) << got;
    EXPECT_NE(got.find(" is on the kernel's " + c.system + " file system, which holds no files"), std::string::npos)
        << got;
  }
  EXPECT_FALSE(stdfs::exists("/sys/kernel/planted"));
}

// An overlay an administrator mounted with the agent's state folder as its
// upper folder: whatever is made or written through the overlay lands in
// the state folder, under identities of the overlay's making. A root there,
// or to be made there, is refused before anything is made; only a disk or
// memory file system the kernel keeps itself is taken. Needs root and a
// kernel with overlays.
TEST_F(HeldRoot, OnAnOverlayWhoseUpperFolderIsAnOwnPlaceIsRefused) {
  const stdfs::path state = base_ / "Vesk" / "state";
  const stdfs::path merged = base_ / "merged";
  for (const stdfs::path& folder : {state, base_ / "Vesk" / "work", base_ / "lower", merged}) {
    stdfs::create_directories(folder);
  }
  install([&](OwnPlaces& places) { places.add_folder(state); });
  const std::string options = "lowerdir=" + (base_ / "lower").string() + ",upperdir=" + state.string() +
                              ",workdir=" + (base_ / "Vesk" / "work").string();
  if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "this kernel or process mounts no overlay: " << std::strerror(errno);
  }
  struct Mounted {
    stdfs::path at;
    ~Mounted() { ::umount2(at.c_str(), MNT_DETACH); }
  } mounted{merged};

  struct Case {
    stdfs::path root;
    AbsentRoot absent;
  };
  const Case cases[] = {{merged, AbsentRoot::Refuse}, {merged / "planted", AbsentRoot::MakeLast}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.string());
    const std::string got = outcome(c.root, c.absent);
    EXPECT_EQ(got, "root " + c.root.string() + " refused: folder " + merged.string() +
                       " is on the overlay file system, where the agent's own places cannot be told by their "
                       "identity");
  }
  EXPECT_FALSE(stdfs::exists(state / "planted"));
}

// A root that may hold own places (a home, with the credential store, the
// coding tool's login still missing and a file place in it): it is held,
// and every open or folder made below it is judged where it lands, not
// where its name says.
// Only the holders make a places root: one built from any folder a caller
// put in a held root's fields would skip the holding walk's judgement.
static_assert(!std::is_constructible_v<PlacesRoot, HeldRoot>);
// Nor does a default: a root that holds nothing is asked for by its name.
static_assert(!std::is_default_constructible_v<PlacesRoot>);

TEST_F(HeldRoot, AboveOwnPlacesEveryLandingBelowIsJudged) {
  const stdfs::path home = base_ / "home";
  for (const char* file : {"home/.config/vesk/data-protection.key", "home/etc/config.json", "home/etc/other.json",
                           "home/notes.txt"}) {
    dir_.write(file, "kept");
  }
  ASSERT_EQ(::link((home / "etc/config.json").c_str(), (home / "settings-again").c_str()), 0);
  install_home_places(home);
  const std::string store = (home / ".config/vesk").string();
  EXPECT_EQ(hold_places_root(home / ".config/vesk").error().message(), "protected-overlap: " + store + " vs " + store);
  Result<PlacesRoot> root = hold_places_root(home);
  ASSERT_TRUE(root) << root.error().message();

  struct Case {
    std::vector<std::string> rest;
    int flags;
    std::string expected;  // "opened" or the error's text
  };
  const std::string config = (home / "etc/config.json").string();
  const Case cases[] = {
      {{"notes.txt"}, O_RDONLY, "opened"},
      {{"etc", "other.json"}, O_RDONLY, "opened"},
      {{".config"}, O_RDONLY | O_DIRECTORY, "opened"},
      {{".config", "vesk", "data-protection.key"}, O_PATH, "protected-overlap: " + store + " vs " + store},
      {{".config", "vesk"}, O_RDONLY | O_DIRECTORY, "protected-overlap: " + store + " vs " + store},
      {{"etc", "config.json"}, O_RDONLY, "protected-overlap: " + (home / "etc").string() + " vs " + config},
      {{"settings-again"}, O_RDONLY, "protected-overlap: " + home.string() + " vs " + config},
      {{".claude"}, O_PATH, "protected-overlap: " + home.string() + " vs " + (home / ".claude").string()},
      {{"missing.txt"}, O_PATH, std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rest));
    Result<fd::UniqueFd> opened = root->open_below(c.rest, c.flags);
    EXPECT_EQ(opened ? std::string("opened") : opened.error().message(), c.expected);
  }
  // The root itself has a way of its own: no names below it are no way.
  EXPECT_TRUE(root->open_root(O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(root->open_below({}, O_RDONLY | O_DIRECTORY).error().message(), std::strerror(EINVAL));

  // Folders to be made are judged before the first is made.
  const std::vector<std::string> into_login{".claude", "projects"};
  EXPECT_EQ(root->make_below(into_login).error().message(),
            "protected-overlap: " + (home / ".claude/projects").string() + " vs " + (home / ".claude").string());
  const std::vector<std::string> into_store{".config", "vesk", "sub"};
  EXPECT_EQ(root->make_below(into_store).error().message(),
            "protected-overlap: " + store + "/sub vs " + store);
  const std::vector<std::string> fresh{"work", "new"};
  EXPECT_TRUE(root->make_below(fresh));
  EXPECT_TRUE(stdfs::is_directory(home / "work/new"));
  EXPECT_FALSE(stdfs::exists(home / ".claude"));
  EXPECT_FALSE(stdfs::exists(home / ".config/vesk/sub"));
}

// Every act below a root that may hold own places is judged where it
// lands: the credential store, a file place by another name and a place
// still to be made are neither read, looked at, replaced nor removed, and
// an ordinary file beside them is.
TEST_F(HeldRoot, EveryReadAndWriteBelowLandsOnlyWhereJudged) {
  const stdfs::path home = base_ / "home";
  dir_.write("home/.config/vesk/data-protection.key", "key");
  dir_.write("home/etc/config.json", "settings");
  dir_.write("home/notes.txt", "notes");
  ASSERT_EQ(::link((home / "etc/config.json").c_str(), (home / "settings-again").c_str()), 0);
  install_home_places(home);
  Result<PlacesRoot> root = hold_places_root(home);
  ASSERT_TRUE(root) << root.error().message();
  const std::string store = (home / ".config/vesk").string();
  const std::string config = (home / "etc/config.json").string();
  const std::string in_store = "protected-overlap: " + store + " vs " + store;
  const std::string at_config = "protected-overlap: " + home.string() + " vs " + config;
  const std::string login = "protected-overlap: " + home.string() + " vs " + (home / ".claude").string();

  struct Case {
    std::vector<std::string> rest;
    std::string refused;  // empty: allowed
  };
  const Case cases[] = {
      {{"notes.txt"}, ""},
      {{".config", "vesk", "data-protection.key"}, in_store},
      {{"settings-again"}, at_config},
      {{".claude"}, login},
  };
  ReplaceOptions options;
  options.temp_prefix = ".w.tmp";
  options.fixed_temp = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rest));
    const auto shown = [](const auto& r) { return r ? std::string() : r.error().message(); };
    EXPECT_EQ(shown(root->read_below(c.rest, 1024)), c.refused);
    EXPECT_EQ(shown(root->look_below(c.rest)), c.refused);
    EXPECT_EQ(shown(root->replace_below(c.rest, "new", ReaderBound(1024), options)), c.refused);
  }
  EXPECT_EQ(root->read_below(std::vector<std::string>{"notes.txt"}, 1024).value(), "new");
  EXPECT_EQ(root->remove_below(std::vector<std::string>{"settings-again"}).error().message(), at_config);
  EXPECT_TRUE(root->remove_below(std::vector<std::string>{"notes.txt"}).value());
  EXPECT_FALSE(root->remove_below(std::vector<std::string>{"notes.txt"}).value());
  EXPECT_FALSE(root->read_below(std::vector<std::string>{"gone", "x"}, 16).error().is(OwnPlacesErrc::ProtectedOverlap));

  EXPECT_EQ(TempDir::read(home / ".config/vesk/data-protection.key"), "key");
  EXPECT_EQ(TempDir::read(home / "etc/config.json"), "settings");
  EXPECT_FALSE(stdfs::exists(home / ".claude"));
  EXPECT_FALSE(stdfs::exists(home / ".w.tmp"));
}

// The coding tool's login renamed onto a folder publish_below has just made
// on the way (between the judgement of the way and the link): the file is
// never linked into the login, which keeps only its own file.
TEST_F(HeldRoot, AnOwnPlaceSwappedOntoTheWayIsNeverWritten) {
  const stdfs::path home = base_ / "home";
  dir_.write("home/.claude/settings.json", "login");
  install([&](OwnPlaces& places) { places.add_folder(home / ".claude"); });
  Result<PlacesRoot> root = hold_places_root(home);
  ASSERT_TRUE(root) << root.error().message();
  bool swapped = false;
  set_after_made_below_for_test([&](int folder_fd, const std::string& name) {
    if (!swapped) swapped = ::renameat(folder_fd, ".claude", folder_fd, name.c_str()) == 0;
  });
  UnnamedFileOptions options;
  options.fallback_prefix = ".t-";
  Result<UnnamedFile> file = root->unnamed_file(options);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(::write(file->fd(), "x", 1), 1);
  const std::vector<std::string> rest{"later", "x.json"};
  Result<bool> published = root->publish_below(*file, rest);
  set_after_made_below_for_test({});

  ASSERT_TRUE(swapped);
  ASSERT_FALSE(published);
  EXPECT_TRUE(published.error().is(OwnPlacesErrc::ProtectedOverlap)) << published.error().message();
  EXPECT_FALSE(stdfs::exists(home / "later" / "x.json"));
  EXPECT_EQ(TempDir::read(home / "later" / "settings.json"), "login");
}


// The acts a root's folder needs for the entries beside the root (moving
// one aside, removing a leftover tree, making a private folder), each
// judged where it lands: an own place, a file place by another name, a
// place still to be made and a mount are neither moved, removed nor made,
// a link is acted on as itself, and an ordinary entry is.
TEST_F(HeldRoot, EveryMoveRemovalAndFolderMadeBesideARootLandsOnlyWhereJudged) {
  const stdfs::path home = base_ / "home";
  dir_.write("home/.config/vesk/data-protection.key", "key");
  dir_.write("home/etc/config.json", "settings");
  dir_.write("home/notes.txt", "notes");
  dir_.write("home/work/deep/file.txt", "work");
  dir_.write("elsewhere/kept.txt", "kept");
  ASSERT_EQ(::link((home / "etc/config.json").c_str(), (home / "settings-again").c_str()), 0);
  stdfs::create_directory_symlink(base_ / "elsewhere", home / "link");
  stdfs::create_directories(home / "mounted");
  const testing::ScopedTmpfs mount(home / "mounted");
  install_home_places(home);
  Result<PlacesRoot> root = hold_places_root(home);
  ASSERT_TRUE(root) << root.error().message();
  const std::string store = "protected-overlap: " + (home / ".config/vesk").string() + " vs " +
                            (home / ".config/vesk").string();
  const std::string config = (home / "etc/config.json").string();
  const std::string at_config = "protected-overlap: " + home.string() + " vs " + config;
  const std::string login = "protected-overlap: " + home.string() + " vs " + (home / ".claude").string();
  const std::string holds_store = "protected-overlap: " + (home / ".config").string() + " vs " +
                                  (home / ".config/vesk").string();
  const auto shown = [](const auto& r) { return r ? std::string() : r.error().message(); };
  using Names = std::vector<std::string>;

  struct Move {
    Names rest;
    std::string to;
    std::string refused;  // empty: moved
  };
  const Move moves[] = {
      {{"notes.txt"}, "notes.moved", ""},
      {{"link"}, "link.moved", ""},
      {{".config", "vesk"}, "vesk.moved", store},
      {{"settings-again"}, "settings.moved", at_config},
      {{"notes.moved"}, ".claude", login},
      {{"missing"}, "missing.moved", std::strerror(ENOENT)},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(::testing::PrintToString(m.rest) + " -> " + m.to);
    EXPECT_EQ(shown(root->move_below(m.rest, m.to)), m.refused);
  }
  EXPECT_EQ(TempDir::read(home / "notes.moved"), "notes");
  EXPECT_TRUE(stdfs::is_symlink(home / "link.moved"));
  if (mount.mounted()) {
    EXPECT_FALSE(root->move_below(Names{"mounted"}, "mounted.moved"));
    EXPECT_FALSE(root->remove_tree_below(Names{"mounted"}));
  }

  struct Removal {
    Names rest;
    std::string refused;  // empty: removed
  };
  const Removal removals[] = {
      {{"work"}, ""},
      {{"link.moved"}, ""},
      {{".config"}, holds_store},
      {{".config", "vesk"}, store},
      {{"settings-again"}, at_config},
  };
  for (const Removal& r : removals) {
    SCOPED_TRACE(::testing::PrintToString(r.rest));
    EXPECT_EQ(shown(root->remove_tree_below(r.rest)), r.refused);
  }
  EXPECT_FALSE(stdfs::exists(home / "work"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(home / "link.moved")));
  EXPECT_EQ(TempDir::read(base_ / "elsewhere/kept.txt"), "kept");
  EXPECT_FALSE(root->remove_tree_below(Names{"work"}).value());

  struct Made {
    Names rest;
    std::string refused;  // empty: made
  };
  const Made made[] = {
      {{"fresh"}, ""},
      {{".claude"}, login},
      {{"notes.moved"}, std::strerror(EEXIST)},
      {{"settings-again"}, at_config},
  };
  for (const Made& m : made) {
    SCOPED_TRACE(::testing::PrintToString(m.rest));
    EXPECT_EQ(shown(root->make_own_folder_below(m.rest)), m.refused);
  }
  struct stat st {};
  ASSERT_EQ(::lstat((home / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  EXPECT_EQ(TempDir::read(home / ".config/vesk/data-protection.key"), "key");
  EXPECT_EQ(TempDir::read(home / "settings-again"), "settings");
  EXPECT_FALSE(stdfs::exists(home / ".claude"));
}

// The coding tool's login swapped onto the name being moved or removed
// after the judgement, before the act: only what was judged is moved (what
// came in its place goes back) or emptied, and the login keeps its files.
TEST_F(HeldRoot, AnOwnPlaceSwappedOntoAMoveOrARemovalIsNeverMovedOrEmptied) {
  const stdfs::path home = base_ / "home";
  dir_.write("home/.claude/settings.json", "login");
  dir_.write("home/staging/copied.txt", "copy");
  install([&](OwnPlaces& places) { places.add_folder(home / ".claude"); });
  Result<PlacesRoot> root = hold_places_root(home);
  ASSERT_TRUE(root) << root.error().message();
  const std::vector<std::string> staging{"staging"};
  struct Reset {
    ~Reset() { set_before_act_below_for_test({}); }
  } reset;
  const auto swap_in = [&](const char* aside) {
    set_before_act_below_for_test([&home, aside](int, const std::string&) {
      stdfs::rename(home / "staging", home / aside);
      stdfs::rename(home / ".claude", home / "staging");
      set_before_act_below_for_test({});
    });
  };

  swap_in("moved-aside");
  Result<void> moved = root->move_below(staging, "backup");
  ASSERT_FALSE(moved);
  EXPECT_FALSE(stdfs::exists(home / "backup"));
  EXPECT_EQ(TempDir::read(home / "staging/settings.json"), "login");

  stdfs::rename(home / "staging", home / ".claude");
  stdfs::rename(home / "moved-aside", home / "staging");
  swap_in("removed-aside");
  Result<bool> removed = root->remove_tree_below(staging);
  ASSERT_FALSE(removed);
  EXPECT_EQ(TempDir::read(home / "staging/settings.json"), "login");
  EXPECT_TRUE(stdfs::is_empty(home / "removed-aside"));
}

// A folder the agent made for itself beside a root whose folder is a
// developer's, left with files in it (a kill in the middle of filling it):
// the developer may not read it, so the agent empties it, judged as the
// folder it made and marked. A private folder of the agent's user it never
// made so, one whose mark was taken away, one opened to others or one
// holding an own place keeps its files.
TEST_F(HeldRoot, AFolderTheAgentMadeAndAKillLeftIsEmptiedByTheAgentAlone) {
  const uid_t developer = vesk::testing::own_test_uid(0);
  const stdfs::path home = base_ / "home";
  stdfs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), developer, developer), 0);
  Result<PlacesRoot> root =
      places_root_of(fd::UniqueFd(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), home);
  ASSERT_TRUE(root) << root.error().message();
  using Names = std::vector<std::string>;
  const auto made = [&](const std::string& name) {
    Result<fd::UniqueFd> folder = root->make_own_folder_below(Names{name});
    EXPECT_TRUE(folder) << folder.error().message();
    return folder ? std::move(folder).value() : fd::UniqueFd();
  };
  // What a copy leaves: files and folders given the developer, a folder
  // still the agent's.
  const auto filled = [&](const std::string& name) {
    dir_.write("home/" + name + "/f.txt", "copied");
    dir_.write("home/" + name + "/given/g.txt", "copied");
    dir_.write("home/" + name + "/mine/m.txt", "copied");
    for (const char* given : {"f.txt", "given", "given/g.txt"}) {
      ASSERT_EQ(::chown((home / name / given).c_str(), developer, developer), 0);
    }
    ASSERT_EQ(::chmod((home / name / "given").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((home / name / "mine").c_str(), 0700), 0);
  };

  made("left");
  filled("left");
  ASSERT_EQ(::mkdir((home / "never-made").c_str(), 0700), 0);
  filled("never-made");
  const fd::UniqueFd released = made("released");
  filled("released");
  ASSERT_TRUE(release_own_folder(released.get()));
  made("opened");
  filled("opened");
  ASSERT_EQ(::chmod((home / "opened").c_str(), 0750), 0);
  made("holding");
  filled("holding");
  dir_.write("home/holding/.claude/settings.json", "login");
  install([&](OwnPlaces& places) { places.add_folder(home / "holding/.claude"); });

  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"left", true}, {"never-made", false}, {"released", false}, {"opened", false}, {"holding", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bool> removed = root->remove_tree_below(Names{c.name});
    EXPECT_EQ(removed.ok() && *removed, c.removed);
    if (c.removed) {
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(home / c.name)));
    } else {
      EXPECT_EQ(TempDir::read(home / c.name / "given/g.txt"), "copied");
      EXPECT_EQ(TempDir::read(home / c.name / "mine/m.txt"), "copied");
    }
  }
  EXPECT_EQ(TempDir::read(home / "holding/.claude/settings.json"), "login");
}

// A folder holding one of the agent's own places is moved no more than it
// is removed: a move of the folder carries the place with it, away from the
// name the installed list knows it by (the root of a home moved aside as a
// workspace's backup would take the coding tool's login, or the agent's
// credential store, into the backup, and leave the live name without it).
TEST_F(HeldRoot, AFolderHoldingAnOwnPlaceIsNeverMovedAsItIsNeverRemoved) {
  const stdfs::path home = base_ / "home";
  dir_.write("home/.config/vesk/data-protection.key", "key");
  dir_.write("home/ws/.claude/.credentials.json", "login");
  install([&](OwnPlaces& places) {
    places.add_folder(home / ".config" / "vesk");
    places.add_folder(home / "ws" / ".claude");
  });
  Result<PlacesRoot> root = hold_places_root(home);
  ASSERT_TRUE(root) << root.error().message();
  using Names = std::vector<std::string>;
  for (const auto& [from, to] : {std::pair<std::string, std::string>{".config", "config.moved"},
                                 std::pair<std::string, std::string>{"ws", "ws.align-backup"}}) {
    SCOPED_TRACE(from);
    EXPECT_FALSE(root->remove_tree_below(Names{from}));
    Result<void> moved = root->move_below(Names{from}, to);
    EXPECT_FALSE(moved);
    if (!moved) {
      EXPECT_TRUE(moved.error().is(OwnPlacesErrc::ProtectedOverlap)) << moved.error().message();
    }
    EXPECT_TRUE(stdfs::exists(home / from));
    EXPECT_FALSE(stdfs::exists(home / to));
  }
  EXPECT_EQ(TempDir::read(home / ".config/vesk/data-protection.key"), "key");
  EXPECT_EQ(TempDir::read(home / "ws/.claude/.credentials.json"), "login");
}

}  // namespace
}  // namespace vesk::platform::fs
