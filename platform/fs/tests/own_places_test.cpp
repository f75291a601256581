#include "platform/fs/own_places.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fd/unique_fd.h"
#include "tests/support/permission_checks.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::fs {
namespace {

namespace fs = std::filesystem;
using fd::UniqueFd;
using testing::TempDir;

// A state folder, a settings file elsewhere, a home, and a folder of
// nobody's: every chosen folder is judged against them, by the folder
// itself (through another name too), never by how it is written.
UniqueFd held(const fs::path& folder) { return UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

TEST(OwnPlaces, RefusesAFolderThatIsHoldsOrLiesInAPlaceByIdentity) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  for (const char* f : {"state/modules", "etc", "home/projects", "elsewhere/deep", "ws"}) {
    fs::create_directories(base / f);
  }
  tmp.write("etc/config.json", "{}");
  fs::create_directory_symlink(base / "state", base / "ws" / "alias");

  OwnPlaces places;
  places.add_folder(base / "state");
  places.add_file(base / "etc" / "config.json");
  places.add_folder(base / "home");
  places.add_folder(base / "not-yet" / "made");  // held by `base`, as a file's folder is

  struct Case {
    fs::path folder;
    std::string place;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {base / "state", (base / "state").string()},
      {base / "state" / "modules", (base / "state").string()},
      {base / "ws" / "alias", (base / "state").string()},             // another name for the state folder
      {base / "ws" / "alias" / "modules", (base / "state").string()},  // and a folder in it
      {base / "etc", (base / "etc" / "config.json").string()},         // holds the settings file
      {base / "home" / "projects", (base / "home").string()},
      {base, (base / "state").string()},  // holds every place
      {base / "elsewhere" / "deep", ""},
      {base / "ws", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const UniqueFd fd = held(c.folder);
    ASSERT_TRUE(fd);
    const Result<void> checked = places.check(fd.get(), c.folder);
    if (c.place.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(checked.error().is(OwnPlacesErrc::ProtectedOverlap));
    EXPECT_EQ(checked.error().message(), "protected-overlap: " + c.folder.string() + " vs " + c.place);
  }

  // A folder not made yet is judged by where it would be made.
  const std::vector<std::string> new_deeper{"new", "deeper"};
  const std::vector<std::string> one_new{"new"};
  EXPECT_FALSE(places.check_made_below(held(base / "state").get(), new_deeper, base / "state/new/deeper").ok());
  EXPECT_FALSE(places.check_made_below(held(base / "ws" / "alias").get(), one_new, base / "ws/alias/new").ok());
  EXPECT_TRUE(places.check_made_below(held(base / "elsewhere").get(), one_new, base / "elsewhere/new").ok());
  // A name to be made that stands already is judged as the folder it is:
  // the state folder named in the folder it lies in, or a folder in it.
  const std::vector<std::string> state{"state"};
  const std::vector<std::string> state_modules{"state", "modules"};
  const std::vector<std::string> elsewhere{"elsewhere"};
  const Result<void> standing = places.check_made_below(held(base).get(), state, base / "state");
  ASSERT_FALSE(standing.ok());
  EXPECT_EQ(standing.error().message(), "protected-overlap: " + (base / "state").string() + " vs " + (base / "state").string());
  EXPECT_FALSE(places.check_made_below(held(base).get(), state_modules, base / "state/modules").ok());
  EXPECT_TRUE(places.check_made_below(held(base).get(), elsewhere, base / "elsewhere").ok());
}

// A place named through a link and ".." is the folder the system reaches
// (the ".." climbs from where the link leads), not the one the text folds
// to; and a chosen folder named the same way is judged where it leads.
TEST(OwnPlaces, APlaceIsWhereTheSystemResolvesItsName) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "srv" / "real" / "inner");
  fs::create_directories(base / "Vesk" / "state");
  fs::create_directory_symlink(base / "Vesk" / "other", base / "srv" / "b");
  fs::create_directories(base / "Vesk" / "other");
  fs::create_directories(base / "srv" / "state");  // what the text folds "srv/b/../state" to

  OwnPlaces places;
  places.add_folder(base / "srv" / "b" / ".." / "state");
  const Result<void> real = places.check(held(base / "Vesk" / "state").get(), base / "Vesk" / "state");
  ASSERT_FALSE(real.ok());
  EXPECT_EQ(real.error().message(), "protected-overlap: " + (base / "Vesk/state").string() + " vs " +
                                        (base / "srv/b/../state").string());
  EXPECT_TRUE(places.check(held(base / "srv" / "state").get(), base / "srv" / "state").ok());
}

// Places missing at start: the coding tool's login in a home, an audit log
// in a folder still to be made. The home itself stays usable below; once
// the places are made, by anyone, they are places like the others, and a
// folder to be made under their names is refused before it is made.
TEST(OwnPlaces, APlaceMadeAfterTheStartIsStillOne) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "home" / "projects");
  OwnPlaces places;
  places.add_folder(base / "home" / ".claude");
  places.add_file(base / "audit" / "sub" / "audit.log");

  const std::vector<std::string> login{".claude"};
  const std::vector<std::string> login_inner{".claude", "x"};
  const std::vector<std::string> audit{"audit"};
  const std::vector<std::string> sideways{"elsewhere"};
  EXPECT_TRUE(places.check(held(base / "home" / "projects").get(), base / "home" / "projects").ok());
  EXPECT_FALSE(places.check(held(base / "home").get(), base / "home").ok());  // would hold the login
  EXPECT_FALSE(places.check_made_below(held(base / "home").get(), login, base / "home/.claude").ok());
  EXPECT_FALSE(places.check_made_below(held(base / "home").get(), login_inner, base / "home/.claude/x").ok());
  EXPECT_FALSE(places.check_made_below(held(base).get(), audit, base / "audit").ok());
  EXPECT_TRUE(places.check_made_below(held(base / "home").get(), sideways, base / "home/elsewhere").ok());

  fs::create_directories(base / "home" / ".claude" / "inner");
  fs::create_directories(base / "audit" / "sub");
  for (const fs::path& folder : {base / "home/.claude", base / "home/.claude/inner", base / "audit/sub",
                                 base / "audit"}) {
    SCOPED_TRACE(folder.string());
    const Result<void> checked = places.check(held(folder).get(), folder);
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(checked.error().is(OwnPlacesErrc::ProtectedOverlap));
  }
  EXPECT_TRUE(places.check(held(base / "home" / "projects").get(), base / "home" / "projects").ok());
  // An inspection folder may hold places, but be none and lie in none.
  EXPECT_TRUE(places.check_within(held(base / "home").get(), base / "home").ok());
  EXPECT_FALSE(places.check_within(held(base / "home/.claude/inner").get(), base / "home/.claude/inner").ok());
}

// A bind mount of a folder inside a place lies in the place, though ".."
// from the mount point climbs elsewhere; told without any right to open a
// folder by its handle.
TEST(OwnPlaces, ABindMountOfAFolderInsideAPlaceLiesInIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "state" / "deep" / "er");
  fs::create_directories(base / "mnt");
  if (::mount((base / "state" / "deep").c_str(), (base / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no bind mounts here: " << std::strerror(errno);
  }
  OwnPlaces places;
  places.add_folder(base / "state");
  const UniqueFd mounted = held(base / "mnt" / "er");
  std::optional<Result<void>> checked;
  std::optional<Result<void>> within;
  {
    const vesk::testing::ScopedPermissionChecks checks;
    ASSERT_FALSE(can_follow_mount_sources(held(base).get()));
    checked = places.check(mounted.get(), base / "mnt" / "er");
    within = places.check_within(mounted.get(), base / "mnt" / "er");
  }
  ::umount2((base / "mnt").c_str(), MNT_DETACH);
  EXPECT_FALSE(checked->ok());
  EXPECT_FALSE(within->ok());
}

// What the coding tool keeps beside its login folder, named after it (its
// state file, the copy it keeps of that file, one still to be made), is
// the agent's under any name; a name beside it that only looks alike, and
// the home itself as a folder that may hold places, are not.
TEST(OwnPlaces, TheFilesKeptBesideAFolderAndNamedAfterItArePlaces) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const fs::path home = base / "home";
  fs::create_directories(home / ".claude");
  fs::create_directories(base / "elsewhere");
  for (const char* name : {".claude.json", ".claude.json.backup", ".clauderc", "claude.json", "notes"}) {
    tmp.write(std::string("home/") + name, name);
  }
  ASSERT_EQ(::link((home / ".claude.json").c_str(), (base / "elsewhere" / "state").c_str()), 0);

  OwnPlaces places;
  places.add_folder(home / ".claude");
  places.add_files_beside(home / ".claude");
  const std::string beside = (home / ".claude.*").string();
  const UniqueFd folder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  struct Case {
    std::string name;
    bool refused;
  };
  const Case cases[] = {{".claude.json", true}, {".claude.json.backup", true}, {".claude.json.tmp", true},
                        {".clauderc", false},   {"claude.json", false},        {"notes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> judged = places.check_entry_within(folder.get(), c.name, home);
    if (!c.refused) {
      EXPECT_TRUE(judged.ok()) << judged.error().message();
      continue;
    }
    ASSERT_FALSE(judged.ok());
    EXPECT_EQ(judged.error().message(), "protected-overlap: " + home.string() + " vs " + beside);
  }
  const UniqueFd elsewhere(::open((base / "elsewhere").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd copy(::openat(elsewhere.get(), "state", O_RDONLY | O_CLOEXEC));
  const Result<void> linked = places.check_file_within(elsewhere.get(), copy.get(), "state", base / "elsewhere");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(), "protected-overlap: " + (base / "elsewhere").string() + " vs " + beside);
  EXPECT_EQ(places.standing_marks().files.size(), 2u);
  EXPECT_TRUE(places.check_within(held(home).get(), home).ok());
}

// The files inside a folder place (the credential store's key and its
// entries, deeper down) are the place by their identity: a second name for
// one in a folder that is no place is refused where it is opened or named,
// as the folder place is. A file of someone else's with two names, and a
// file outside every place, stay usable.
TEST(OwnPlaces, AFileInsideAFolderPlaceIsThePlaceUnderAnyOtherName) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const fs::path store = base / "home" / ".config" / "vesk";
  fs::create_directories(store / "drovane" / "credentials");
  fs::create_directories(base / "home" / "allowed");
  tmp.write("home/.config/vesk/data-protection.key", "key");
  tmp.write("home/.config/vesk/drovane/credentials/device-identity", "identity");
  tmp.write("home/notes.txt", "notes");
  const fs::path allowed = base / "home" / "allowed";
  ASSERT_EQ(::link((store / "data-protection.key").c_str(), (allowed / "key").c_str()), 0);
  ASSERT_EQ(::link((store / "drovane/credentials/device-identity").c_str(), (allowed / "entry").c_str()), 0);
  ASSERT_EQ(::link((base / "home/notes.txt").c_str(), (allowed / "notes").c_str()), 0);
  tmp.write("home/allowed/plain", "plain");

  OwnPlaces places;
  places.add_folder(store);
  const UniqueFd folder(::open(allowed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  struct Case {
    std::string name;
    bool refused;
  };
  const Case cases[] = {{"key", true}, {"entry", true}, {"notes", false}, {"plain", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UniqueFd file(::openat(folder.get(), c.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(file);
    for (const Result<void>& judged : {places.check_file_within(folder.get(), file.get(), c.name, allowed),
                                       places.check_entry_within(folder.get(), c.name, allowed)}) {
      if (!c.refused) {
        EXPECT_TRUE(judged.ok()) << judged.error().message();
        continue;
      }
      ASSERT_FALSE(judged.ok());
      EXPECT_EQ(judged.error().message(), "protected-overlap: " + allowed.string() + " vs " + store.string());
    }
  }

  // A place deeper than can be listed: a file with a second name can no
  // longer be told from the place's files, and counts as one.
  fs::path deep = store;
  for (std::size_t i = 0; i <= OwnPlaces::kDeepestListed; ++i) deep /= "d";
  fs::create_directories(deep);
  const UniqueFd notes(::openat(folder.get(), "notes", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const Result<void> untold = places.check_file_within(folder.get(), notes.get(), "notes", allowed);
  ASSERT_FALSE(untold.ok());
  EXPECT_EQ(untold.error().message(), "protected-overlap: " + allowed.string() +
                                          " vs (the agent's own folders cannot all be listed to tell a second name)");
  EXPECT_TRUE(places.check_entry_within(folder.get(), "plain", allowed).ok());
}

TEST(OwnPlaces, RootAsAPlaceHoldsOnlyItselfAndAnUnheldPlaceRefusesEverything) {
  TempDir tmp;
  OwnPlaces root_home;
  root_home.add_folder("/");
  const UniqueFd folder(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(root_home.check(folder.get(), tmp.path()).ok());
  const UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(root_home.check(root.get(), "/").ok());

  OwnPlaces unheld;
  unheld.add_held_folder(-1, "the state folder");
  const Result<void> checked = unheld.check(folder.get(), tmp.path());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(),
            "protected-overlap: " + tmp.path().string() + " vs the state folder (cannot be examined)");
}

}  // namespace
}  // namespace vesk::platform::fs
