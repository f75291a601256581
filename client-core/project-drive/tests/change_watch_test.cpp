#include "client-core/project-drive/change_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "client-core/project-drive/capture.h"
#include "client-core/project-drive/scan.h"
#include "client-core/project-drive/tests/drive_fixture.h"
#include "tests/support/held_folder.h"
#include "tests/support/permission_checks.h"

namespace vesk::project_drive {
namespace {

using vesk::testing::held_below;

using namespace std::chrono_literals;
using testing_support::DriveFixture;
using testing_support::set_mtime;
using vesk::testing::run_async;

namespace fs = std::filesystem;

class ChangeWatchTest : public ::testing::Test {
 protected:
  ChangeWatchTest() {
    root_.project_id = "p1";
    root_.root_id = "r1";
    root_.path = dir_.path() / "tree";
    root_.recursive = true;
    fs::create_directories(root_.path / "a" / "b");
    dir_.write("tree/a/x.png", "x");
    auto opened = ChangeWatch::open();
    EXPECT_TRUE(opened.ok());
    watch_ = std::move(opened).value();
  }

  // A scan that visits the root in one go and finds it quiet.
  void quiet_visit(const WatchRoot& root) { visit(root, {true, true, true}); }
  void visit(const WatchRoot& root, const VisitReport& report) {
    watch_->collect();
    watch_->arm(root);
    watch_->visited(root, report, now_);
  }
  bool skips_next_scan(const WatchRoot& root) {
    watch_->collect();
    return watch_->can_skip(root, now_);
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + 1000h;
  vesk::testing::TempDir dir_;
  WatchRoot root_;
  std::unique_ptr<ChangeWatch> watch_;
};

TEST_F(ChangeWatchTest, AQuietRootIsLeftOutUntilSomethingHappensInsideIt) {
  watch_->arm(root_);
  EXPECT_FALSE(skips_next_scan(root_));  // armed, but not yet found quiet
  quiet_visit(root_);
  EXPECT_TRUE(skips_next_scan(root_));
  EXPECT_TRUE(skips_next_scan(root_));  // no event: still quiet

  const fs::path tree = root_.path;
  const std::pair<const char*, std::function<void()>> touches[] = {
      {"new file deep down", [&] { dir_.write("tree/a/b/new.png", "n"); }},
      {"content rewritten", [&] { std::ofstream(tree / "a/x.png", std::ios::app) << "more"; }},
      {"time changed", [&] { set_mtime(tree / "a/x.png", 1000); }},
      {"file renamed", [&] { fs::rename(tree / "a/b/new.png", tree / "a/b/renamed.png"); }},
      {"file deleted", [&] { fs::remove(tree / "a/b/renamed.png"); }},
      {"folder created", [&] { fs::create_directory(tree / "a/c"); }},
      // Only seen when the new folder was watched after it appeared.
      {"file in the new folder", [&] { dir_.write("tree/a/c/late.png", "l"); }},
      {"folder removed", [&] { fs::remove_all(tree / "a/c"); }},
      {"folder moved in", [&] {
         fs::create_directories(dir_.path() / "outside/d");
         fs::rename(dir_.path() / "outside/d", tree / "d");
       }},
      {"file in the moved folder", [&] { dir_.write("tree/d/in.png", "i"); }},
  };
  for (const auto& [what, touch] : touches) {
    touch();
    EXPECT_FALSE(skips_next_scan(root_)) << what;
    quiet_visit(root_);
    EXPECT_TRUE(skips_next_scan(root_)) << what;
  }

  // A visit that was not quiet, or a changed declaration, is visited next time.
  watch_->visited(root_, {true, true, false}, now_);
  EXPECT_FALSE(skips_next_scan(root_));
  quiet_visit(root_);
  WatchRoot slower = root_;
  slower.debounce = 9s;
  EXPECT_FALSE(watch_->can_skip(slower, now_));

  // A root no longer declared is forgotten with its watches.
  watch_->retain({});
  EXPECT_EQ(watch_->watches(), 0u);
  EXPECT_FALSE(skips_next_scan(root_));
}

TEST_F(ChangeWatchTest, ALostEventQueueMeansAFullVisitWithFreshWatches) {
  long limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit > 200000) GTEST_SKIP() << "event queue too large to overflow quickly: " << limit;
  dir_.write("tree/a/y.png", "y");
  quiet_visit(root_);
  ASSERT_TRUE(skips_next_scan(root_));
  // Alternating files, so the kernel cannot merge the events.
  for (long i = 0; i <= limit; ++i) set_mtime(root_.path / (i % 2 ? "a/x.png" : "a/y.png"), 1000 + i);
  EXPECT_FALSE(skips_next_scan(root_));
  EXPECT_EQ(watch_->watches(), 0u);  // given up, to be set up afresh
  quiet_visit(root_);
  EXPECT_TRUE(skips_next_scan(root_));
  dir_.write("tree/a/b/after.png", "z");  // the fresh watches see the next change
  EXPECT_FALSE(skips_next_scan(root_));
}

TEST_F(ChangeWatchTest, ARootThatCannotBeWatchedIsAlwaysVisited) {
  // A root reached through a link is refused by the no-follow watch, and a
  // missing one cannot be watched at all.
  fs::create_directory_symlink(root_.path, dir_.path() / "link");
  WatchRoot linked = root_;
  linked.root_id = "linked";
  linked.path = dir_.path() / "link";
  WatchRoot missing = root_;
  missing.root_id = "missing";
  missing.path = dir_.path() / "nowhere";
  for (const WatchRoot& root : {linked, missing}) {
    quiet_visit(root);
    EXPECT_FALSE(skips_next_scan(root)) << root.path;
    quiet_visit(root);
    EXPECT_FALSE(skips_next_scan(root)) << root.path;
  }
  // A root folder that appears later is watched from the next visit on.
  fs::create_directory(missing.path);
  quiet_visit(missing);
  EXPECT_TRUE(skips_next_scan(missing));

  // A folder below the root that cannot be watched: full visits.
  WatchRoot blocked = root_;
  blocked.root_id = "blocked";
  fs::create_directory(root_.path / "a" / "locked");
  fs::permissions(root_.path / "a" / "locked", fs::perms::none);
  {
    vesk::testing::ScopedPermissionChecks checks;
    quiet_visit(blocked);
    EXPECT_FALSE(skips_next_scan(blocked));
    quiet_visit(blocked);
    EXPECT_FALSE(skips_next_scan(blocked));
  }
  fs::remove(root_.path / "a" / "locked");

  // A link below the root is no folder to watch and stands in no way.
  WatchRoot linked_below = root_;
  linked_below.root_id = "linked-below";
  fs::create_directory_symlink(dir_.path() / "nowhere", root_.path / "a" / "dangling");
  quiet_visit(linked_below);
  EXPECT_TRUE(skips_next_scan(linked_below));
}

TEST_F(ChangeWatchTest, OnlyLocalFileSystemsAreTrustedToReportTheirChanges) {
  const std::pair<std::uint32_t, bool> cases[] = {
      {0xEF53u, true},       // ext4
      {0x58465342u, true},   // XFS
      {0x9123683Eu, true},   // Btrfs
      {0x01021994u, true},   // tmpfs
      {0x6969u, false},      // NFS
      {0xFE534D42u, false},  // SMB2
      {0x65735546u, false},  // FUSE
      {0x01021997u, false},  // 9P
      {0x6A656A63u, false},  // virtiofs
      {0x786F4256u, false},  // vboxsf
      {0x794C7630u, false},  // overlayfs
      {0x9FA0u, false},      // procfs
      {0u, false},
  };
  for (const auto& [magic, local] : cases) EXPECT_EQ(is_local_file_system(magic), local) << std::hex << magic;

  // A root on a file system off the list is visited at every scan.
  WatchRoot proc = root_;
  proc.root_id = "proc";
  proc.path = "/proc/sys/fs/inotify";
  quiet_visit(proc);
  EXPECT_FALSE(skips_next_scan(proc));
}

TEST_F(ChangeWatchTest, AQuietRootIsVisitedInFullAtLeastEveryFifteenMinutes) {
  quiet_visit(root_);
  now_ += FULL_VISIT_INTERVAL - 1s;
  EXPECT_TRUE(skips_next_scan(root_));
  now_ += 1s;
  EXPECT_FALSE(skips_next_scan(root_));
  quiet_visit(root_);  // the interval starts again from this visit
  now_ += FULL_VISIT_INTERVAL - 1s;
  EXPECT_TRUE(skips_next_scan(root_));
}

TEST_F(ChangeWatchTest, ATreeWalkedInSeveralVisitsIsQuietAfterOneCleanCycle) {
  // Three visits: the start of the tree, its middle, its end.
  const VisitReport start{true, false, true}, middle{false, false, true}, end{false, true, true};
  visit(root_, start);
  EXPECT_FALSE(skips_next_scan(root_));
  visit(root_, middle);
  EXPECT_FALSE(skips_next_scan(root_));
  visit(root_, end);
  EXPECT_TRUE(skips_next_scan(root_));

  // Anything to consider, or an event, during the cycle: not quiet at its
  // end, and the next cycle decides.
  const std::pair<const char*, std::function<void()>> spoilers[] = {
      {"a visit found something", [&] { visit(root_, VisitReport{false, false, false}); }},
      {"an event between visits", [&] { set_mtime(root_.path / "a/x.png", 4000); }},
  };
  for (const auto& [what, spoil] : spoilers) {
    visit(root_, start);
    spoil();
    visit(root_, middle);
    visit(root_, end);
    EXPECT_FALSE(skips_next_scan(root_)) << what;
    visit(root_, start);
    visit(root_, end);
    EXPECT_TRUE(skips_next_scan(root_)) << what;
  }
  // A cycle whose start this watch never saw does not count.
  watch_->retain({});
  visit(root_, middle);
  visit(root_, end);
  EXPECT_FALSE(skips_next_scan(root_));
}

// The watches stand on the root as it was held, down through the folders
// held from it: a name re-pointed after the root was held, to another
// folder or by a link, moves no watch, so a change where the name now leads
// wakes nothing and one in the folder held does.
TEST_F(ChangeWatchTest, ARootRePointedAfterItWasHeldKeepsItsWatches) {
  const std::pair<const char*, std::function<void(const fs::path& name, const fs::path& other)>> re_pointings[] = {
      {"another folder renamed onto the name", [](const fs::path& name, const fs::path& other) {
         fs::rename(other, name);
       }},
      {"a link at the name", [](const fs::path& name, const fs::path& other) {
         fs::create_directory_symlink(other, name);
       }},
  };
  for (const auto& [what, re_point] : re_pointings) {
    SCOPED_TRACE(what);
    const fs::path held_tree = dir_.path() / "held";
    const fs::path other = dir_.path() / "other";
    fs::create_directories(held_tree / "a" / "b");
    fs::create_directories(other / "a" / "b");
    WatchRoot root = root_;
    root.root_id = what;
    root.path = dir_.path() / "named";
    fs::rename(held_tree, root.path);
    Result<platform::fs::HeldRoot> held = hold_watch_root(root.path);
    ASSERT_TRUE(held.ok()) << held.error().message();
    fs::rename(root.path, held_tree);
    re_point(root.path, other);

    watch_->collect();
    watch_->arm(root, *held);
    watch_->visited(root, {true, true, true}, now_);
    EXPECT_TRUE(skips_next_scan(root));
    dir_.write("named/a/b/new.png", "n");
    EXPECT_TRUE(skips_next_scan(root)) << "a watch followed the name";
    dir_.write("held/a/b/new.png", "n");
    EXPECT_FALSE(skips_next_scan(root)) << "the folder held is not watched";

    watch_->retain({});
    for (const fs::path& p : {held_tree, other, root.path}) fs::remove_all(p);
  }
}

class ChangeWatchScanTest : public DriveFixture {
 protected:
  ChangeWatchScanTest() {
    root_.project_id = "p1";
    root_.root_id = "r1";
    root_.path = dir_.path() / "tree";
    root_.debounce = 5s;
    root_.recursive = true;
    fs::create_directories(root_.path);
    fs::create_directories(dir_.path() / "elsewhere");
    auto opened = ChangeWatch::open();
    EXPECT_TRUE(opened.ok());
    watch_ = std::move(opened).value();
  }
  void scan(ChangeWatch* changes) {
    DriveContext context{uploader_, pool_, clock_, changes};
    run_async(scan_roots(reconciler_, ScanPlan{{root_}, 1}, context));
    clock_.advance(60s);
  }
  bool skippable() { return watch_->can_skip(root_, clock_.steady_now()); }

  vesk::testing::TempDir dir_;
  WatchRoot root_;
  std::unique_ptr<ChangeWatch> watch_;
  ProjectDriveReconciler reconciler_ = set_journal_dir(new_reconciler(), held_below(dir_.path() / "journal"));
  std::shared_ptr<ProjectDriveUploader> uploader_ = uploader();
};

TEST_F(ChangeWatchScanTest, AQuietTreeIsLeftOutUntilAnEventInsideItOrItsFullVisitIsDue) {
  dir_.write("tree/a.png", "AAAA");
  scan(watch_.get());  // first seen
  scan(watch_.get());  // uploaded
  ASSERT_EQ(minted_files(), (std::vector<std::string>{"a.png"}));
  scan(watch_.get());  // walked: nothing to do, no record left
  ASSERT_TRUE(skippable());

  // An event inside it: visited at the next scan.
  dir_.write("tree/b.png", "BBBB");
  scan(watch_.get());
  EXPECT_TRUE(reconciler_.first_seen.contains(FileKey{"p1", "r1", "b.png"}));
  scan(watch_.get());
  scan(watch_.get());
  ASSERT_TRUE(skippable());

  // A second name made after the walk, and a change through it, raise no
  // event in the tree: the quiet root is left out, but no longer than the
  // full-visit interval after it was found quiet.
  ASSERT_EQ(::link((root_.path / "a.png").c_str(), (dir_.path() / "elsewhere/a.png").c_str()), 0);
  std::ofstream(dir_.path() / "elsewhere/a.png", std::ios::app) << "BB";
  for (int minute = 1; minute < 15; ++minute) scan(watch_.get());
  EXPECT_TRUE(reconciler_.first_seen.empty());
  scan(watch_.get());  // 15 minutes on
  EXPECT_TRUE(reconciler_.first_seen.contains(FileKey{"p1", "r1", "a.png"}));
  scan(watch_.get());
  EXPECT_EQ(minted_files(), (std::vector<std::string>{"a.png", "b.png", "a.png"}));
}

TEST_F(ChangeWatchScanTest, RecordsOfVanishedFilesNoLongerKeepTheRootWalked) {
  // A temporary image that settles but goes before it is sent, and one that
  // is refused and backing off when it goes.
  gateway_.route("POST", testing_support::kMint,
                 vesk::testing::Responder([base = gateway_.base_url()](const vesk::testing::RecordedRequest& r) {
                   if (testing_support::file_of(r) == "refused.png") {
                     return vesk::testing::FakeReply::with_status(403, "no");
                   }
                   return vesk::testing::FakeReply::json(200, R"({"upload_session_token":"u","presigned_put_url":")" +
                                                                  base + R"(/store/x","expires_at":"later"})");
                 }));
  dir_.write("tree/a.png", "AAAA");
  dir_.write("tree/tmp.png", "T");
  dir_.write("tree/refused.png", "R");
  scan(watch_.get());  // all three first seen
  fs::remove(root_.path / "tmp.png");
  scan(watch_.get());  // a.png sent, refused.png backing off, tmp.png's record dropped
  EXPECT_FALSE(reconciler_.first_seen.contains(FileKey{"p1", "r1", "tmp.png"}));
  ASSERT_TRUE(reconciler_.backoff.contains(FileKey{"p1", "r1", "refused.png"}));
  fs::remove(root_.path / "refused.png");
  scan(watch_.get());
  EXPECT_TRUE(reconciler_.backoff.empty());
  EXPECT_TRUE(reconciler_.first_seen.empty());
  EXPECT_TRUE(skippable());
  std::vector<std::string> minted = minted_files();
  std::sort(minted.begin(), minted.end());
  EXPECT_EQ(minted, (std::vector<std::string>{"a.png", "refused.png"}));
}

TEST_F(ChangeWatchScanTest, ATreeOverTheWalkBoundIsQuietAfterOneFullCursorCycle) {
  // 20,011 entries: every walk stops at 20,000 and the next one resumes.
  for (const char* folder : {"a", "b"}) {
    fs::create_directories(root_.path / folder);
    for (int i = 0; i < 10004; ++i) std::ofstream(root_.path / folder / ("n" + std::to_string(i) + ".txt"));
  }
  dir_.write("tree/a/img.png", "IMG");
  dir_.write("tree/b/tmp.png", "TMP");  // in the second walk of each cycle
  scan(watch_.get());                   // the state loaded, img.png first seen
  scan(watch_.get());                   // tmp.png first seen
  ASSERT_TRUE(reconciler_.first_seen.contains(FileKey{"p1", "r1", "b/tmp.png"}));
  fs::remove(root_.path / "b/tmp.png");
  int scans = 2;
  while (scans < 10 && !skippable()) {
    scan(watch_.get());
    ++scans;
  }
  EXPECT_TRUE(skippable());
  EXPECT_TRUE(reconciler_.first_seen.empty());
  // img.png sent and the cycle's end (tmp.png's record dropped); one clean cycle.
  EXPECT_EQ(scans, 6);
  EXPECT_EQ(minted_files(), (std::vector<std::string>{"a/img.png"}));
  dir_.write("tree/b/late.png", "L");
  scan(watch_.get());
  EXPECT_FALSE(skippable());
}

TEST_F(ChangeWatchScanTest, AnImageWithASecondNameKeepsTheRootVisited) {
  // Present when the tree is walked: a change through the other name would
  // raise no event inside the tree, so the root is never left out.
  dir_.write("tree/a.png", "AAAA");
  ASSERT_EQ(::link((root_.path / "a.png").c_str(), (dir_.path() / "elsewhere/a.png").c_str()), 0);
  scan(watch_.get());
  scan(watch_.get());
  ASSERT_EQ(minted_files().size(), 1u);
  scan(watch_.get());
  EXPECT_FALSE(skippable());
  std::ofstream(dir_.path() / "elsewhere/a.png", std::ios::app) << "BB";
  scan(watch_.get());
  EXPECT_TRUE(reconciler_.first_seen.contains(FileKey{"p1", "r1", "a.png"}));
}

TEST_F(ChangeWatchScanTest, PendingRecordsKeepTheRootVisited) {
  // A back-off (or a debounce) waits on the clock, not on an event: the root
  // is walked at every scan while one is pending.
  gateway_.route("POST", testing_support::kMint, vesk::testing::FakeReply::with_status(403, "no"));
  dir_.write("tree/a.png", "AAAA");
  scan(watch_.get());  // first seen
  EXPECT_FALSE(skippable());
  scan(watch_.get());  // rejected: backing off for 60 s
  ASSERT_TRUE(reconciler_.backoff.contains(FileKey{"p1", "r1", "a.png"}));
  scan(watch_.get());  // walked (held back), the record stays
  EXPECT_FALSE(skippable());
  scan(watch_.get());  // out of back-off: first seen again
  scan(watch_.get());  // tried again
  EXPECT_EQ(minted_files().size(), 2u);
}

}  // namespace
}  // namespace vesk::project_drive
