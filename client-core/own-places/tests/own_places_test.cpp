#include "client-core/own-places/own_places.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fd/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace vesk::own_places {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A state folder, a settings file elsewhere, a home, and a folder of
// nobody's: every chosen folder is judged against them, by the folder
// itself (through another name too), never by how it is written.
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
    const platform::fd::UniqueFd fd(::open(c.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const Result<void> checked = places.check(fd.get(), c.folder);
    const Result<void> by_name = places.check_path(c.folder);
    if (c.place.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message();
      EXPECT_TRUE(by_name.ok()) << by_name.error().message();
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(checked.error().is(OwnPlacesErrc::ProtectedOverlap));
    EXPECT_EQ(checked.error().message(), "protected-overlap: " + c.folder.string() + " vs " + c.place);
    ASSERT_FALSE(by_name.ok());
    EXPECT_EQ(by_name.error().message(), checked.error().message());
  }

  // A folder not made yet is judged by where it would be made.
  EXPECT_FALSE(places.check_path(base / "state" / "new" / "deeper").ok());
  EXPECT_FALSE(places.check_path(base / "ws" / "alias" / "new").ok());
  EXPECT_TRUE(places.check_path(base / "elsewhere" / "new").ok());
}

TEST(OwnPlaces, RootAsAPlaceHoldsOnlyItselfAndAnUnheldPlaceRefusesEverything) {
  TempDir tmp;
  OwnPlaces root_home;
  root_home.add_folder("/");
  const platform::fd::UniqueFd folder(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(root_home.check(folder.get(), tmp.path()).ok());
  const platform::fd::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(root_home.check(root.get(), "/").ok());

  OwnPlaces unheld;
  unheld.add_held_folder(-1, "the state folder");
  const Result<void> checked = unheld.check(folder.get(), tmp.path());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(),
            "protected-overlap: " + tmp.path().string() + " vs the state folder (cannot be examined)");
}

}  // namespace
}  // namespace vesk::own_places
