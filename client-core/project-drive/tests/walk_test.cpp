#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_set>
#include <set>
#include <string>
#include <vector>

#include "client-core/project-drive/capture.h"
#include "client-core/project-drive/walk.h"
#include "tests/support/permission_checks.h"
#include "tests/support/temp_dir.h"

namespace vesk::project_drive {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MB = 1000 * 1000;

// A file of `size` bytes that writes nothing to disk.
void make_file(const fs::path& path, std::uint64_t size = 0) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  if (size > 0) {
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  }
  ::close(fd);
}

std::vector<std::string> paths_of(const WalkOutcome& out) {
  std::vector<std::string> paths;
  for (const WalkCandidate& c : out.candidates) paths.push_back(c.relative_path);
  return paths;
}

WalkOutcome walk(const fs::path& root, const ResumeCursor& cursor = {}, const WalkSkips& skips = {}) {
  return walk_root(root, cursor, skips);
}

TEST(Walk, CandidatesAreImagesUpToTheCaptureCapInBytewiseOrder) {
  testing::TempDir dir;
  const fs::path root = dir / "root";
  for (const char* name : {"a/b.png", "a-c.png", "B.png", "photo.JPG", "photo.Jpeg", "x.gif", "x.webp", "x.avif",
                           "deep/er/y.jpg", ".png", "photo.png.txt", "photo.", "photo", "notes.txt"}) {
    make_file(root / name, 10);
  }
  make_file(root / "max.png", CAPTURE_MAX_BYTES);
  make_file(root / "over.png", CAPTURE_MAX_BYTES + 1);
  ASSERT_EQ(::mkfifo((root / "fifo.png").c_str(), 0600), 0);
  make_file(dir / "outside" / "o.png", 10);
  fs::create_symlink(dir / "outside" / "o.png", root / "link.png");
  fs::create_directory_symlink(dir / "outside", root / "linkdir");
  make_file(root / "back\\slash.png", 10);  // no name on the other side may hold one

  const WalkOutcome out = walk(root);
  EXPECT_EQ(paths_of(out), (std::vector<std::string>{"B.png", "a-c.png", "a/b.png", "deep/er/y.jpg", "max.png",
                                                     "photo.JPG", "photo.Jpeg", "x.avif", "x.gif", "x.webp"}));
  EXPECT_FALSE(out.truncated);
  EXPECT_TRUE(out.resume_cursor.empty());
  // Every entry is counted, links, the FIFO and the refused names included.
  EXPECT_EQ(out.visited, 23u);
  EXPECT_EQ(out.candidates[2].path, root / "a" / "b.png");
  EXPECT_EQ(out.candidates[2].size_bytes, 10u);
}

TEST(Walk, TheBatchStopsAtFiftyFilesOrTheByteBudget) {
  testing::TempDir dir;
  const fs::path many = dir / "many";
  for (int i = 0; i < 60; ++i) make_file(many / ("f" + std::to_string(100 + i) + ".png"), MB);
  WalkOutcome out = walk(many);
  EXPECT_EQ(out.candidates.size(), 50u);
  EXPECT_TRUE(out.truncated);
  EXPECT_TRUE(out.resume_cursor.empty());  // the entry cap was not met: the next walk starts over
  EXPECT_EQ(out.candidates.back().relative_path, "f149.png");

  // Once the first 50 count as shipped, the other ten come.
  SkipMap shipped;
  for (const WalkCandidate& c : out.candidates) shipped[c.relative_path] = FileStamp{c.size_bytes, c.mtime_ms};
  WalkSkips skips;
  skips.shipped = &shipped;
  out = walk(many, {}, skips);
  EXPECT_EQ(out.candidates.size(), 10u);
  EXPECT_FALSE(out.truncated);

  const fs::path big = dir / "big";
  for (int i = 0; i < 5; ++i) make_file(big / ("b" + std::to_string(i) + ".png"), 60 * MB);
  out = walk(big);
  EXPECT_EQ(paths_of(out), (std::vector<std::string>{"b0.png", "b1.png", "b2.png", "b3.png"}));
  EXPECT_TRUE(out.truncated);
}

TEST(Walk, AFileMatchingAnySkipMapIsLeftOutUntilItChanges) {
  testing::TempDir dir;
  const fs::path root = dir / "root";
  for (const char* name : {"s.png", "j.png", "h.png", "n.png"}) make_file(root / name, 7);
  const WalkOutcome first = walk(root);
  ASSERT_EQ(first.candidates.size(), 4u);
  auto stamp_of = [&](const std::string& p) {
    for (const WalkCandidate& c : first.candidates) {
      if (c.relative_path == p) return FileStamp{c.size_bytes, c.mtime_ms};
    }
    return FileStamp{};
  };

  SkipMap shipped;
  shipped["s.png"] = stamp_of("s.png");
  shipped["j.png"] = stamp_of("j.png");
  shipped["n.png"] = FileStamp{7, stamp_of("n.png").mtime_ms + 1};  // another time: not the same file
  WalkSkips skips;
  skips.shipped = &shipped;
  skips.held_back["h.png"] = stamp_of("h.png");
  EXPECT_EQ(paths_of(walk(root, {}, skips)), (std::vector<std::string>{"n.png"}));

  // Touching a held file brings it back.
  const struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "j.png").c_str(), later, 0), 0);
  EXPECT_EQ(paths_of(walk(root, {}, skips)), (std::vector<std::string>{"j.png", "n.png"}));
}

TEST(Walk, ItSaysWhichRecordedFilesAreStillThereAndWhereItCouldNotList) {
  testing::TempDir dir;
  const fs::path root = dir / "root";
  for (const char* name : {"c.png", "h.png", "s.png", "sub/d.png"}) make_file(root / name, 7);
  const WalkOutcome first = walk(root);
  SkipMap shipped;
  shipped["s.png"] = FileStamp{first.candidates[2].size_bytes, first.candidates[2].mtime_ms};
  WalkSkips skips;
  skips.shipped = &shipped;
  skips.held_back["h.png"] = FileStamp{first.candidates[1].size_bytes, first.candidates[1].mtime_ms};
  skips.recorded = {"c.png", "h.png", "s.png", "sub/d.png", "gone.png"};

  // A candidate or a held-back file is still waiting; a shipped one or a
  // missing one no longer is.
  const WalkOutcome out = walk(root, {}, skips);
  EXPECT_EQ(out.recorded_met, (std::unordered_set<std::string>{"c.png", "h.png", "sub/d.png"}));
  EXPECT_FALSE(out.listing_gaps);

  // A folder it cannot list, or a root it cannot open, leaves a gap.
  fs::permissions(root / "sub", fs::perms::none);
  {
    testing::ScopedPermissionChecks checks;
    const WalkOutcome gap = walk(root, {}, skips);
    EXPECT_TRUE(gap.listing_gaps);
    EXPECT_EQ(gap.recorded_met, (std::unordered_set<std::string>{"c.png", "h.png"}));
  }
  fs::permissions(root / "sub", fs::perms::owner_all);
  EXPECT_TRUE(walk(dir / "missing").listing_gaps);
}

TEST(Walk, FoldersBelowThirtyTwoLevelsAreNotListed) {
  testing::TempDir dir;
  const fs::path root = dir / "root";
  fs::path level32 = root;
  for (int i = 1; i <= 32; ++i) level32 /= "d";
  make_file(level32 / "found.png", 1);
  make_file(level32 / "d" / "lost.png", 1);

  const WalkOutcome deep = walk(root);
  ASSERT_EQ(deep.candidates.size(), 1u);
  EXPECT_EQ(deep.candidates[0].path, level32 / "found.png");
  EXPECT_TRUE(deep.truncated);

  fs::remove_all(level32 / "d");
  EXPECT_FALSE(walk(root).truncated);
}

TEST(Walk, ALargeTreeIsCoveredPassByPassThroughTheCursor) {
  testing::TempDir dir;
  const fs::path root = dir / "root";
  // 2 folders + 20010 files: one walk counts 20000 entries.
  std::set<std::string> images;
  for (const char* folder : {"a", "b"}) {
    fs::create_directories(root / folder);
    for (int i = 0; i < 10005; ++i) {
      const bool image = i % 1000 == 0 || i >= 10000;
      const std::string name = "n" + std::to_string(100000 + i) + (image ? ".png" : ".txt");
      make_file(root / folder / name);
      if (image) images.insert(std::string(folder) + "/" + name);
    }
  }
  ASSERT_EQ(images.size(), 30u);

  const WalkOutcome first = walk(root);
  EXPECT_EQ(first.visited, 20000u);
  EXPECT_TRUE(first.truncated);
  // The 20000th entry: folder a (1), its 10005 files, folder b (1), then 9993 files of b.
  EXPECT_EQ(first.resume_cursor, (ResumeCursor{"b", "n109992.txt"}));

  const WalkOutcome second = walk(root, first.resume_cursor);
  EXPECT_EQ(second.visited, 12u);
  EXPECT_FALSE(second.truncated);
  EXPECT_TRUE(second.resume_cursor.empty());
  EXPECT_EQ(paths_of(second), (std::vector<std::string>{"b/n110000.png", "b/n110001.png", "b/n110002.png",
                                                        "b/n110003.png", "b/n110004.png"}));

  std::set<std::string> covered;
  for (const WalkOutcome* out : {&first, &second}) {
    for (const std::string& p : paths_of(*out)) EXPECT_TRUE(covered.insert(p).second) << p << " seen twice";
  }
  EXPECT_EQ(covered, images);
}

TEST(Walk, ACursorIntoAChangedTreeResumesAtTheNextName) {
  testing::TempDir dir;
  const fs::path root = dir / "root";
  for (const char* name : {"a/1.png", "a/3.png", "b/1.png", "c.png", "d.png"}) make_file(root / name, 1);

  // The cursor's last name is gone: the names after it are new.
  EXPECT_EQ(paths_of(walk(root, {"a", "2.png"})), (std::vector<std::string>{"a/3.png", "b/1.png", "c.png", "d.png"}));
  // The cursor names a file where a folder was: skipped, later siblings walked.
  EXPECT_EQ(paths_of(walk(root, {"c.png", "x"})), (std::vector<std::string>{"d.png"}));
  // The folder on the cursor's path is descended without being counted again.
  const WalkOutcome from_b = walk(root, {"b"});
  EXPECT_EQ(paths_of(from_b), (std::vector<std::string>{"b/1.png", "c.png", "d.png"}));
  EXPECT_EQ(from_b.visited, 3u);
}

TEST(Walk, TheRootIsListedThroughALinkAndAMissingRootYieldsNothing) {
  testing::TempDir dir;
  make_file(dir / "real" / "x.png", 1);
  fs::create_directory_symlink(dir / "real", dir / "root-link");
  EXPECT_EQ(paths_of(walk(dir / "root-link")), (std::vector<std::string>{"x.png"}));

  const WalkOutcome missing = walk(dir / "missing");
  EXPECT_TRUE(missing.candidates.empty());
  EXPECT_EQ(missing.visited, 0u);
  EXPECT_FALSE(missing.truncated);
}

// A folder of another mount below the watch root (a bind of a folder
// outside it, as of the agent's state folder) is neither listed nor
// uploaded from: it is a gap. Mounting needs a mount namespace of its own,
// made by a child; the test is skipped where the system grants none.
TEST(Walk, AFolderOfAnotherMountBelowTheRootIsAGapNotListed) {
  testing::TempDir dir;
  testing::TempDir outside;
  const fs::path root = dir / "root";
  make_file(root / "a.png", 1);
  fs::create_directories(root / "mnt");
  make_file(outside / "secret.png", 1);
  constexpr int kNoNamespace = 77;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool as_root = ::geteuid() == 0;
    if (::unshare(as_root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(outside.path().c_str(), (root / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kNoNamespace);
    }
    const WalkOutcome out = walk(root);
    ::_exit(paths_of(out) == std::vector<std::string>{"a.png"} && out.listing_gaps ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the bound folder's image was listed";
}

}  // namespace
}  // namespace vesk::project_drive
