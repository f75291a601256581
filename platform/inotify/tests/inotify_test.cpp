/*
 * Runs Inotify against the real kernel in a temporary folder. One test follows a watch from an
 * empty queue through a file's creation to the watch's removal; the other checks that a failed
 * watch keeps its errno as a detail.
 */
#include "platform/inotify/inotify.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "tests/support/temp_dir.h"

namespace vesk::platform::inotify {
namespace {

namespace fs = std::filesystem;

TEST(Inotify, DrainsWhatWasQueuedWithoutWaiting) {
  vesk::testing::TempDir dir;
  auto in = Inotify::open();
  ASSERT_TRUE(in.ok()) << in.error().message();
  auto nothing = in->drain();
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());

  auto wd = in->add_watch(dir.path(), IN_CREATE | IN_CLOSE_WRITE | IN_ONLYDIR);
  ASSERT_TRUE(wd.ok()) << wd.error().message();
  // The temporary stream closes at the end of this statement, so both events are queued before
  // drain runs. The mask leaves out IN_OPEN and IN_MODIFY, hence exactly two events.
  std::ofstream(dir.path() / "a.png") << "x";
  auto events = in->drain();
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].wd, *wd);
  EXPECT_TRUE((*events)[0].mask & IN_CREATE);
  EXPECT_EQ((*events)[0].name, "a.png");
  EXPECT_TRUE((*events)[1].mask & IN_CLOSE_WRITE);

  in->remove_watch(*wd);
  // IN_IGNORED arrives although the mask did not ask for it.
  events = in->drain();
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_TRUE((*events)[0].mask & IN_IGNORED);
  EXPECT_TRUE((*events)[0].name.empty());
}

TEST(Inotify, AFolderThatCannotBeWatchedIsAnErrorWithItsSystemNumber) {
  vesk::testing::TempDir dir;
  dir.write("file", "x");
  auto in = Inotify::open();
  ASSERT_TRUE(in.ok());
  // The plain file exists, so it is IN_ONLYDIR that turns its watch into ENOTDIR.
  const std::pair<fs::path, int> cases[] = {{dir.path() / "missing", ENOENT}, {dir.path() / "file", ENOTDIR}};
  for (const auto& [path, err] : cases) {
    auto wd = in->add_watch(path, IN_CREATE | IN_ONLYDIR);
    ASSERT_FALSE(wd.ok()) << path;
    EXPECT_TRUE(wd.error().is(InotifyErrc::AddWatch));
    ASSERT_NE(wd.error().detail<std::error_code>(), nullptr);
    EXPECT_EQ(wd.error().detail<std::error_code>()->value(), err) << wd.error().message();
  }
}

}  // namespace
}  // namespace vesk::platform::inotify
