#include "platform/fs/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/beneath.h"
#include "platform/fs/own_places.h"
#include "tests/support/deep_chain.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using vesk::testing::TempDir;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Writes down every call the walk makes, as "<event> <path>".
class Recorder : public WalkVisitor {
 public:
  std::vector<std::string> events;
  std::function<void(const WalkEntry&)> on_visit;
  std::size_t most_descriptors = 0;
  bool count_descriptors = false;

  WalkStep visit(const WalkEntry& e) override {
    if (count_descriptors) most_descriptors = std::max(most_descriptors, open_descriptors());
    if (on_visit) on_visit(e);
    const char* kind = e.kind == EntryKind::File     ? "file"
                       : e.kind == EntryKind::Folder ? "folder"
                       : e.kind == EntryKind::Link   ? "link"
                                                     : "other";
    if (!count_descriptors)
      events.push_back(std::string(kind) + " " + std::string(e.path) + (e.within_limits ? "" : " (beyond)"));
    return e.name == "skipped" ? WalkStep::Skip : WalkStep::Continue;
  }
  WalkStep entered(const WalkEntry& e, int) override {
    if (!count_descriptors) events.push_back("enter " + std::string(e.path));
    return WalkStep::Continue;
  }
  WalkStep left(const WalkEntry& e) override {
    if (!count_descriptors) events.push_back("leave " + std::string(e.path));
    return WalkStep::Continue;
  }
  WalkStep left_out(const WalkEntry& e, LeftOut why) override {
    const char* word = why == LeftOut::BeyondLimits ? "beyond "
                       : why == LeftOut::OwnPlace   ? "own "
                       : why == LeftOut::Unreadable ? "unreadable "
                                                    : "mount ";
    events.push_back(std::string(word) + std::string(e.path));
    return WalkStep::Continue;
  }
};

fd::UniqueFd open_folder(const stdfs::path& folder) {
  return fd::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Pre-order in byte order of names; a folder is left once the walk is back
// in its parent; links are named, never followed; a skipped folder is not
// entered; the limits keep the walk out of folders whose entries would lie
// beyond them and mark entries that do.
TEST(WalkTree, VisitsInByteOrderFollowsNoLinkAndKeepsToTheLimits) {
  TempDir dir;
  dir.write("root/b/deep/x/y", "y");
  dir.write("root/b/f", "f");
  dir.write("root/a", "a");
  dir.write("root/skipped/never", "n");
  dir.write("root/a-very-long-name-here", "l");
  dir.write("outside/secret", "s");
  stdfs::create_directory_symlink(dir / "outside", dir / "root/B-link");
  ASSERT_EQ(::mkfifo((dir / "root/fifo").c_str(), 0600), 0);
  const fd::UniqueFd root = open_folder(dir / "root");

  Recorder all;
  ASSERT_TRUE(walk_tree(root.get(), all).ok());
  EXPECT_EQ(all.events, (std::vector<std::string>{
                            "link B-link", "file a", "file a-very-long-name-here", "folder b", "enter b",
                            "folder b/deep", "enter b/deep", "folder b/deep/x", "enter b/deep/x", "file b/deep/x/y",
                            "leave b/deep/x", "leave b/deep", "file b/f", "leave b", "other fifo", "folder skipped"}));

  Recorder limited;
  ASSERT_TRUE(walk_tree(root.get(), limited, WalkLimits{3, 16}).ok());
  EXPECT_EQ(limited.events, (std::vector<std::string>{"link B-link", "file a", "file a-very-long-name-here (beyond)",
                                                      "folder b", "enter b", "folder b/deep", "enter b/deep",
                                                      "folder b/deep/x", "beyond b/deep/x", "leave b/deep",
                                                      "file b/f", "leave b", "other fifo", "folder skipped"}));
  // The root's own descriptor was neither moved nor closed.
  Recorder again;
  ASSERT_TRUE(walk_tree(root.get(), again).ok());
  EXPECT_EQ(again.events, all.events);
}

// A folder that is a file by the time the walk would enter it ends the
// walk, unless the caller asked to go on past failures: then it is left
// out as Unreadable and the walk goes on. An entry is looked at where the
// walk holds its folder.
TEST(WalkTree, AFolderGoneBeforeItIsEnteredEndsTheWalkOrIsLeftOut) {
  TempDir dir;
  dir.write("root/a/inner", "i");
  dir.write("root/b", "12345");
  const fd::UniqueFd root = open_folder(dir / "root");
  const auto swap_a = [&](const WalkEntry& e) {
    if (e.path != "a") return;
    stdfs::rename(dir / "root/a", dir / "a-moved");
    dir.write("root/a", "now a file");
    stdfs::rename(dir / "a-moved", dir / "root/a-back");  // listed already: not seen
  };
  const auto reset = [&] {
    stdfs::remove(dir / "root/a");
    stdfs::rename(dir / "root/a-back", dir / "root/a");
  };

  Recorder ending;
  ending.on_visit = swap_a;
  Result<void> ended = walk_tree(root.get(), ending);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().is(WalkErrc::Open));
  EXPECT_EQ(walk_failure(ended.error()).path, "a");
  EXPECT_EQ(walk_failure(ended.error()).error_number, ENOTDIR);
  reset();

  Recorder going_on;
  std::optional<off_t> size_of_b;
  going_on.on_visit = [&](const WalkEntry& e) {
    swap_a(e);
    if (e.path == "b") {
      Result<struct stat> st = e.look();
      if (st.ok()) size_of_b = st->st_size;
    }
  };
  WalkLimits limits;
  limits.leave_out_failures = true;
  ASSERT_TRUE(walk_tree(root.get(), going_on, limits).ok());
  EXPECT_EQ(going_on.events, (std::vector<std::string>{"folder a", "unreadable a", "file b"}));
  EXPECT_EQ(size_of_b, 5);
}

// A tree that holds the agent's own places (a home with the credential
// store's folder and a settings file of the agent's): the walk neither
// enters the folder nor hands over the file, under its own name or another
// (a hard link, of the settings file or of the key inside the store's
// folder), and a removal of the tree stops at them, removing neither. A
// file of the developer's with a second name is handed over as ever.
TEST(WalkTree, TheAgentsOwnPlacesAreNeitherEnteredNorHandedOverNorRemoved) {
  TempDir dir;
  dir.write("home/src/app.ts", "a");
  dir.write("home/.config/vesk/data-protection.key", "k");
  dir.write("home/agent.json", "s");
  dir.write("home/notes.txt", "n");
  ASSERT_EQ(::link((dir / "home/agent.json").c_str(), (dir / "home/src/copy.json").c_str()), 0);
  ASSERT_EQ(::link((dir / "home/.config/vesk/data-protection.key").c_str(), (dir / "home/src/key.bin").c_str()), 0);
  ASSERT_EQ(::link((dir / "home/notes.txt").c_str(), (dir / "home/src/notes.txt").c_str()), 0);
  auto places = std::make_shared<OwnPlaces>();
  places->add_folder(dir / "home/.config/vesk");
  places->add_file(dir / "home/agent.json");
  install_own_places(places);
  struct Installed {
    ~Installed() { install_own_places(nullptr); }
  } installed;
  const fd::UniqueFd home = open_folder(dir / "home");

  Recorder walked;
  ASSERT_TRUE(walk_tree(home.get(), walked).ok());
  EXPECT_EQ(walked.events, (std::vector<std::string>{"folder .config", "enter .config", "folder .config/vesk",
                                                     "own .config/vesk", "leave .config", "own agent.json",
                                                     "file notes.txt", "folder src", "enter src", "file src/app.ts",
                                                     "own src/copy.json", "own src/key.bin", "file src/notes.txt",
                                                     "leave src"}));

  EXPECT_FALSE(remove_tree_beneath(home.get(), ".config").ok());
  EXPECT_EQ(TempDir::read(dir / "home/.config/vesk/data-protection.key"), "k");
  EXPECT_FALSE(remove_tree_beneath(home.get(), "src").ok());
  EXPECT_EQ(TempDir::read(dir / "home/agent.json"), "s");
}

// A 20,000-deep chain under a raised open-file limit: walked to the bottom
// with a few descriptors and no recursion, then removed whole, where a walk
// holding a stack frame and a descriptor per level crashed.
TEST(WalkTree, ATwentyThousandDeepChainIsWalkedAndRemovedWithAFewDescriptors) {
  constexpr int kDepth = 20'000;
  const testing::RaisedFileLimit limit(65'536);
  const testing::ChainDir chain;
  ASSERT_EQ(::mkdir((chain.path() / "top").c_str(), 0755), 0);
  testing::make_chain(chain.path() / "top", kDepth, {0, kDepth});
  const fd::UniqueFd root = open_folder(chain.path());

  Recorder counting;
  counting.count_descriptors = true;
  const std::size_t before = open_descriptors();
  ASSERT_TRUE(walk_tree(root.get(), counting).ok());
  EXPECT_LE(counting.most_descriptors, before + 3);

  const Result<void> removed = remove_tree_beneath(root.get(), "top");
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_TRUE(stdfs::is_empty(chain.path()));
}

// Going back up, the walk checks it returns to the folder it left: a folder
// moved elsewhere meanwhile ends the walk instead of leading it outside.
TEST(WalkTree, AFolderMovedOutDuringTheWalkEndsIt) {
  TempDir dir;
  dir.write("root/a/b/f", "f");
  dir.write("root/z", "z");
  dir.write("outside/z", "outside");
  const fd::UniqueFd root = open_folder(dir / "root");
  Recorder recorder;
  recorder.on_visit = [&](const WalkEntry& e) {
    if (e.path == "a/b/f") stdfs::rename(dir / "root/a", dir / "outside/a");
  };
  const Result<void> walked = walk_tree(root.get(), recorder);
  ASSERT_FALSE(walked.ok());
  EXPECT_TRUE(walked.error().is(WalkErrc::Moved));
  EXPECT_EQ(walked.error().message(), "the folder was moved during the walk");
  EXPECT_EQ(walk_failure(walked.error()).path, "");
  EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "file z"), 0);
}

// A folder on another mount inside the root is not entered, and removal
// stops there instead of emptying another file system.
TEST(WalkTree, AMountInsideTheRootIsNotCrossed) {
  TempDir dir;
  dir.write("root/a", "a");
  stdfs::create_directories(dir / "root/mnt");
  const testing::ScopedTmpfs mount(dir / "root/mnt");
  if (!mount.mounted()) GTEST_SKIP() << "this process may not mount a file system";
  dir.write("root/mnt/inside", "on the other mount");
  const fd::UniqueFd root = open_folder(dir / "root");

  Recorder recorder;
  ASSERT_TRUE(walk_tree(root.get(), recorder).ok());
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"file a", "folder mnt", "mount mnt"}));

  const Result<void> removed = remove_tree_beneath(open_folder(dir.path()).get(), "root");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(beneath_errno(removed.error()), EBUSY);
  EXPECT_EQ(TempDir::read(dir / "root/mnt/inside"), "on the other mount");
}

}  // namespace
}  // namespace vesk::platform::fs
