/*
 * Runs whole scans of watched folders against a fake gateway and a clock the tests move by hand,
 * then checks what was requested, logged and kept in memory. Within a test the scans share one
 * reconciler, so each builds on the state the last one left. A new file needs two scans to go out:
 * the first notes it in first_seen, and one after the debounce uploads it and records it in
 * shipped, or in backoff if that fails. File times live on disk and do not follow the clock. The
 * last test checks the metadata read alone, without a scan.
 */
#include "client-core/project-drive/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/digest/digest.h"
#include "client-core/project-drive/tests/drive_fixture.h"
#include "json/core/reader.h"
#include "tests/support/held_folder.h"
#include "tests/support/log_capture.h"

namespace vesk::project_drive {
namespace {

using vesk::testing::held_below;

using namespace std::chrono_literals;
using testing_support::DriveFixture;
using testing_support::kDash;
using testing_support::kMint;
using testing_support::set_mtime;
using vesk::testing::FakeReply;
using vesk::testing::run_async;

namespace fs = std::filesystem;

class ScanTest : public DriveFixture {
 protected:
  // The root names two files and asks for a 5 s debounce, so the 60 s steps in the tests are well
  // past settling, while a scan with no step before it can do no more than note a new file.
  ScanTest() {
    flat_.project_id = "p1";
    flat_.root_id = "front";
    flat_.path = dir_.path() / "flat";
    flat_.allowed_file_names = {"a.png", "b.png"};
    flat_.debounce = 5s;
    fs::create_directories(flat_.path);
  }

  // Returns once the scan has ended, so its state can be checked at once. The roots given stand
  // for the whole module set: one left out counts as having left it. The default revision keeps
  // repeated scans within one set, so back-offs last from one to the next.
  void scan(std::vector<WatchRoot> roots, std::uint64_t revision = 1) {
    run_async(scan_roots(reconciler_, ScanPlan{std::move(roots), revision}, context_));
  }
  void scan() { scan({flat_}); }
  void write(const std::string& name, std::string_view content) { dir_.write("flat/" + name, content); }
  // Must carry the same ids as flat_: records are looked up by project, root and name together.
  FileKey key(const std::string& name) const { return {"p1", "front", name}; }

  vesk::testing::TempDir dir_;
  WatchRoot flat_;
  ProjectDriveReconciler reconciler_ = new_reconciler();
  std::shared_ptr<ProjectDriveUploader> uploader_ = uploader();
  // Takes uploader_, so it has to stay declared below it: members are built in the order they are
  // declared.
  DriveContext context_{uploader_, pool_, clock_};
};

TEST_F(ScanTest, AFileSettlesIsUploadedOnceAndAnIdenticalRewriteIsNot) {
  vesk::testing::LogCapture logs;
  write("a.png", "AAAA");
  scan();  // first seen; b.png is not there
  EXPECT_TRUE(gateway_.requests().empty());
  EXPECT_TRUE(reconciler_.first_seen.contains(key("a.png")));
  EXPECT_FALSE(reconciler_.first_seen.contains(key("b.png")));

  clock_.advance(60s);
  scan();
  EXPECT_EQ(minted_files(), (std::vector<std::string>{"a.png"}));
  EXPECT_EQ(logs.count("project-drive: uploaded watch_id=front file=a.png size_bytes=4 version_no=3 idempotent=false"),
            1)
      << logs.text();
  EXPECT_EQ(reconciler_.shipped.at(key("a.png")).sha256, sha256_hex("AAAA"));
  EXPECT_TRUE(reconciler_.first_seen.empty());

  // Unchanged since shipped: one metadata read, nothing more.
  gateway_.clear_requests();
  clock_.advance(60s);
  scan();
  EXPECT_TRUE(gateway_.requests().empty());

  // The same bytes under a new time: settled, captured, matched, not sent.
  set_mtime(flat_.path / "a.png", 2000);
  // The new time differs from the shipped one, so this scan starts a debounce; the scan 60 s later
  // reads the bytes and finds the digest already shipped.
  scan();
  clock_.advance(60s);
  scan();
  EXPECT_TRUE(gateway_.requests().empty());
  // 2000 s is kept as 2000000 ms. With the new time in the shipped record, later scans can tell
  // from metadata alone that the file is unchanged.
  EXPECT_EQ(reconciler_.shipped.at(key("a.png")).mtime_ms, 2000000);
  EXPECT_EQ(logs.count("project-drive: uploaded"), 1);

  // Deleted: its settling record goes, its shipped record stays, so the same
  // file coming back is not sent again.
  write("a.png", "BBBB");
  // BBBB is as long as AAAA, so the size cannot show this change; the time has to differ.
  set_mtime(flat_.path / "a.png", 3000);
  scan();
  EXPECT_TRUE(reconciler_.first_seen.contains(key("a.png")));
  fs::remove(flat_.path / "a.png");
  scan();
  EXPECT_TRUE(reconciler_.first_seen.empty());
  EXPECT_TRUE(reconciler_.shipped.contains(key("a.png")));
  write("a.png", "AAAA");
  // Four bytes at 2000 s is the very stamp the shipped record still holds, so the returning file
  // counts as unchanged.
  set_mtime(flat_.path / "a.png", 2000);
  clock_.advance(60s);
  scan();
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(ScanTest, RejectionsBackOffFromOneMinuteToFifteen) {
  vesk::testing::LogCapture logs;
  // A routed answer stands for every later mint in the test, whereas script hands out its replies
  // one by one.
  gateway_.route("POST", kMint, FakeReply::with_status(403, "quota"));
  write("a.png", "AAAA");
  scan();
  clock_.advance(60s);
  scan();  // attempt 1

  // Counts the warnings for one attempt with one delay, so a result of 1 shows both that the delay
  // is right and that the attempt was logged once.
  const auto warned = [&](int attempt, int retry_in_s) {
    return logs.count("project-drive: upload rejected " + kDash + " backing off, will retry root_id=front file=a.png " +
                      "error=mint rejected: HTTP 403 " + kDash + " quota attempt=" + std::to_string(attempt) +
                      " retry_in_s=" + std::to_string(retry_in_s));
  };
  EXPECT_EQ(warned(1, 60), 1) << logs.text();
  // The delay doubles from 60 s; after 480 the next step would be 960 and is held at 900, where it
  // stays. Entry i is the wait after attempt i + 1.
  const int delays[] = {60, 120, 240, 480, 900, 900};
  // Ends one short of the array because the body also reads delays[i + 1].
  for (int i = 0; i + 1 < 6; ++i) {
    // Round 0 traced from the first rejection: at 59 s the file is still held, at 60 s it is noted
    // afresh, and at 65 s its 5 s debounce is just met and it is minted again. The wait after that
    // counts from this new attempt.
    const std::size_t mints = minted_files().size();
    clock_.advance(std::chrono::seconds(delays[i] - 1));
    scan();  // still backing off
    clock_.advance(1s);
    scan();  // free again: a rejection leaves no debounce record, so it settles first
    EXPECT_EQ(minted_files().size(), mints) << i;
    clock_.advance(5s);
    scan();
    EXPECT_EQ(minted_files().size(), mints + 1) << i;
    // Round 3, for example, makes attempt 5 and has to announce 900 s.
    EXPECT_EQ(warned(i + 2, delays[i + 1]), 1) << i << "\n" << logs.text();
  }

  // Touching the file drops its back-off at the next scan.
  set_mtime(fs::path(flat_.path / "a.png"), 5000);
  // The clock has not moved, so the 900 s wait is still running: it is the changed file time that
  // ends it, and the same scan starts a new debounce.
  scan();
  EXPECT_FALSE(reconciler_.backoff.contains(key("a.png")));
  EXPECT_TRUE(reconciler_.first_seen.contains(key("a.png")));
}

TEST_F(ScanTest, ANewModuleSetRevisionClearsEveryBackOff) {
  vesk::testing::LogCapture logs;
  gateway_.route("POST", kMint, FakeReply::with_status(403, "quota"));
  write("a.png", "AAAA");
  write("b.png", "BBBB");
  scan({flat_}, 1);
  clock_.advance(60s);
  scan({flat_}, 1);
  // Without two real back-offs here, the checks below for an empty map would prove nothing.
  ASSERT_EQ(reconciler_.backoff.size(), 2u);

  // Revision 2 arrives with no roots at all, which shows that the clearing hangs on the revision
  // and not on having a root to visit.
  scan({}, 2);
  EXPECT_EQ(logs.count("project-drive: module set changed " + kDash + " clearing upload backoff from=1 to=2 cleared=2"),
            1)
      << logs.text();
  EXPECT_TRUE(reconciler_.backoff.empty());
  EXPECT_EQ(logs.count("project-drive: no authorized watch roots yet"), 1);

  scan({}, 3);  // nothing to clear: no line
  EXPECT_EQ(logs.count("project-drive: module set changed"), 1);
  // The revision is taken over even when nothing was cleared, so the next scan compares against
  // the current set.
  EXPECT_EQ(reconciler_.last_module_set_revision, 3u);
}

TEST_F(ScanTest, ARateLimitKeepsTheDebounceAndRetriesAfterItsDelay) {
  // The first mint is told to wait 30 s, the second fails without naming a delay, so the test sees
  // both sources of a wait.
  gateway_.script("POST", kMint,
                  {FakeReply::with_status(429, "").header("Retry-After", "30"), FakeReply::with_status(503, "")});
  write("a.png", "AAAA");
  scan();
  clock_.advance(60s);
  scan();
  // The server's 30 s replaces the 60 s of a first step. The clock has stood still since the scan,
  // so the difference is the full delay.
  EXPECT_EQ(reconciler_.backoff.at(key("a.png")).retry_at - clock_.steady_now(), 30s);
  // Because this record stays, the scan at 30 s sends at once; after a rejection the file would
  // first have to settle for another 5 s.
  EXPECT_TRUE(reconciler_.first_seen.contains(key("a.png")));
  clock_.advance(29s);
  scan();
  EXPECT_EQ(minted_files().size(), 1u);
  clock_.advance(1s);
  scan();
  EXPECT_EQ(minted_files().size(), 2u);
  // A passing failure backs off too (its attempt counts on), keeping the
  // debounce: tried again at the first scan after its delay.
  EXPECT_EQ(reconciler_.backoff.at(key("a.png")).attempt, 2u);
  // The wait set by the server still counted as attempt 1, so this second failure gets the second
  // step, 120 s, and not 60.
  EXPECT_EQ(reconciler_.backoff.at(key("a.png")).retry_at - clock_.steady_now(), 120s);
  clock_.advance(119s);
  scan();
  EXPECT_EQ(minted_files().size(), 2u);
  clock_.advance(1s);
  scan();
  EXPECT_EQ(minted_files().size(), 3u);
}

TEST_F(ScanTest, AStoreThatKeepsFailingIsNotSentEveryMinute) {
  vesk::testing::LogCapture logs;
  // The mint still succeeds, so every try gets as far as the PUT and fails there.
  gateway_.route("PUT", testing_support::kStore, FakeReply::with_status(503, "busy"));
  write("a.png", "AAAA");
  scan();
  clock_.advance(60s);
  scan();
  EXPECT_EQ(logs.count("project-drive: transient upload failure, will retry root_id=front file=a.png "
                       "error=transient: PUT 503: busy attempt=1 retry_in_s=60"),
            1)
      << logs.text();
  // One PUT per back-off step, not one per scan.
  for (int minute = 0; minute < 6; ++minute) {
    // These scans run at 120 to 420 s. The PUT at 60 s waits 60, the one at 120 waits 120, and the
    // one at 240 waits 240, which puts the next at 480, past the end of the loop.
    clock_.advance(60s);
    scan();
  }
  EXPECT_EQ(sent("PUT", testing_support::kStore).size(), 3u);  // at 1, 2 and 4 minutes; the next at 8
  EXPECT_EQ(logs.count("sig="), 0) << logs.text();            // the presigned query
}

TEST_F(ScanTest, ALinkAtAnAllowedNameIsAbsent) {
  vesk::testing::LogCapture logs;
  dir_.write("outside/a.png", "AAAA");
  // The target is an ordinary readable file, so it is the link itself that keeps the name from
  // counting.
  fs::create_symlink(dir_.path() / "outside/a.png", flat_.path / "a.png");
  // Three scans a minute apart give the name time to settle and be captured, had the first scan
  // noted it.
  for (int minute = 0; minute < 3; ++minute) {
    scan();
    clock_.advance(60s);
  }
  EXPECT_TRUE(reconciler_.first_seen.empty());
  EXPECT_EQ(logs.count("project-drive: capture failed"), 0) << logs.text();
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(ScanTest, NoParentSessionEndsTheScanBeforeTheNextRoot) {
  vesk::testing::LogCapture logs;
  // context_ holds an uploader with a session, so this test needs a context of its own.
  auto no_token = uploader(session(std::nullopt), gateway_.base_url(), gateway_.base_url());
  const DriveContext context{no_token, pool_, clock_};
  WatchRoot later = flat_;
  later.root_id = "later";
  later.path = dir_.path() / "later";
  write("a.png", "AAAA");
  const auto scan_both = [&] { run_async(scan_roots(reconciler_, ScanPlan{{flat_, later}, 1}, context)); };
  scan_both();
  // Written only after the first scan: had it been there before, that scan would have noted it,
  // and its absence below could not show that the root was skipped.
  dir_.write("later/a.png", "LATER");
  clock_.advance(60s);
  scan_both();
  EXPECT_EQ(logs.count("project-drive: no parent session " + kDash + " ending this scan early"), 1);
  EXPECT_FALSE(reconciler_.first_seen.contains(FileKey{"p1", "later", "a.png"}));  // not visited
  // The file keeps its settled state, so it need not wait out the debounce again once a session
  // exists.
  EXPECT_TRUE(reconciler_.first_seen.contains(key("a.png")));
  EXPECT_TRUE(gateway_.requests().empty());
}

// What the agent keeps of a root the module set no longer names goes with
// it (its shipment records, its kept state and that state's room in the
// bound the roots share): a root the gateway names and drops again, one
// after another, would otherwise keep them for the life of the process.
// The roots still named keep theirs.
TEST_F(ScanTest, WhatIsKeptOfARootThatLeavesTheSetGoesWithIt) {
  // Replaces the whole reconciler, so it has to come before the first scan or the state gathered
  // so far would be lost.
  reconciler_ = set_journal_dir(new_reconciler(), held_below(dir_.path() / "journal"));
  WatchRoot side = flat_;
  // Both roots hold an a.png; the root id is what keeps their records apart. Since side starts as
  // a copy of flat_, its path, recursion and name list have to be changed too.
  side.root_id = "side";
  side.path = dir_.path() / "side";
  side.recursive = true;
  side.allowed_file_names.clear();
  fs::create_directories(side.path);
  write("a.png", "AAAA");
  dir_.write("side/a.png", "SSSS");
  scan({flat_, side});
  clock_.advance(60s);
  scan({flat_, side});
  const FileKey side_key{"p1", "side", "a.png"};
  // These asserts make sure there is something to forget; the later checks for absence would
  // otherwise pass on state that never existed.
  ASSERT_TRUE(reconciler_.shipped.contains(key("a.png")));
  ASSERT_TRUE(reconciler_.shipped.contains(side_key));
  ASSERT_TRUE(reconciler_.journals.contains(side.key()));
  ASSERT_TRUE(reconciler_.kept_state_bytes.contains(side.key()));

  scan({flat_}, 2);
  EXPECT_TRUE(reconciler_.shipped.contains(key("a.png")));
  EXPECT_FALSE(reconciler_.shipped.contains(side_key));
  EXPECT_FALSE(reconciler_.journals.contains(side.key()));
  EXPECT_FALSE(reconciler_.kept_state_bytes.contains(side.key()));

  // An empty set: every root left.
  scan({}, 3);
  EXPECT_TRUE(reconciler_.shipped.empty());
  EXPECT_TRUE(reconciler_.journals.empty());
  EXPECT_TRUE(reconciler_.kept_state_bytes.empty());
}

// A root that leaves the set while its changed state could not be stored
// keeps that state, which holds shipments its file does not, until a later
// scan stores it; then the state goes with the root. While its folder still
// refuses it, it waits for the next scan.
TEST_F(ScanTest, TheUnstoredStateOfARootThatLeftIsStoredAtALaterScanThenForgotten) {
  vesk::testing::LogCapture logs;
  const fs::path journal = dir_.path() / "journal";
  reconciler_ = set_journal_dir(new_reconciler(), held_below(journal));
  WatchRoot side = flat_;
  side.root_id = "side";
  side.path = dir_.path() / "side";
  side.recursive = true;
  side.allowed_file_names.clear();
  dir_.write("side/a.png", "SSSS");
  scan({side});
  // The journal folder cannot be made: a file holds its name.
  dir_.write("journal", "no folder");
  clock_.advance(60s);
  scan({side});
  // The upload itself went through; what failed is writing it down, so the shipment is known in
  // memory alone.
  ASSERT_EQ(minted_files(), (std::vector<std::string>{"a.png"}));
  ASSERT_EQ(logs.count("project-drive: failed to persist journal root_id=side"), 1) << logs.text();

  // The root has left, yet its state is tried again: the second failure line comes from this scan,
  // although it has no roots.
  scan({}, 2);
  EXPECT_EQ(logs.count("project-drive: failed to persist journal root_id=side"), 2) << logs.text();
  EXPECT_TRUE(reconciler_.journals.contains(side.key()));

  fs::remove(journal);
  // Same revision and still no roots, so the retry needs no change in the set, just a folder that
  // can now be made.
  scan({}, 2);
  // Reads the state back from disk under the project and root ids joined by a dash, which proves
  // the shipment outlives the memory copy dropped below.
  const Result<WatchState> stored = load_watch_state(held_below(journal), "p1-side");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  ASSERT_EQ(stored->shipped.count("a.png"), 1u);
  EXPECT_EQ(stored->shipped.at("a.png").sha256, sha256_hex("SSSS"));
  EXPECT_FALSE(reconciler_.journals.contains(side.key()));
  EXPECT_FALSE(reconciler_.settled.contains(side.key()));
  EXPECT_FALSE(reconciler_.kept_state_bytes.contains(side.key()));
  EXPECT_FALSE(reconciler_.unsaved_states.contains(side.key()));
  // Still two: the third try succeeded and logged no failure.
  EXPECT_EQ(logs.count("project-drive: failed to persist journal"), 2);
}

TEST_F(ScanTest, TheRootsOfTheModuleSetAreScannedInTheirOrder) {
  vesk::testing::LogCapture logs;
  records::DesiredModule carrier;
  carrier.module_id = std::string(kFileWatchModuleId);
  carrier.project_id = "p1";
  const std::string flat_path = flat_.path.string();
  const std::string tree_path = (dir_.path() / "tree").string();
  // Four entries in one config: front with a named file and a 1 s debounce, tree walked
  // recursively, and dup declared twice with different paths.
  carrier.module_config = *json::parse(R"({"roots":[{"rootId":"front","path":")" + flat_path +
                                       R"(","permissions":["watch"],"allowedFileNames":["a.png"],"debounceMs":1000},)"
                                       R"({"rootId":"tree","path":")" +
                                       tree_path +
                                       R"(","permissions":["watch"],"recursive":true},)"
                                       R"({"rootId":"dup","path":"/x","permissions":["watch"],"recursive":true},)"
                                       R"({"rootId":"dup","path":"/y","permissions":["watch"],"recursive":true}]})");
  const std::vector<records::DesiredModule> modules = {carrier};
  const ScanPlan plan = plan_scan(modules, 4);
  // Both dup entries are dropped, not just the second, as neither path can claim the id; front and
  // tree remain.
  ASSERT_EQ(plan.roots.size(), 2u);
  EXPECT_EQ(plan.revision, 4u);
  EXPECT_EQ(logs.count("project-drive: rootId declared more than once"), 1);

  reconciler_ = set_journal_dir(new_reconciler(), held_below(dir_.path() / "journal"));
  write("a.png", "AAAA");
  dir_.write("tree/deep/b.png", "BBBB");
  run_async(scan_roots(reconciler_, plan, context_));
  clock_.advance(60s);
  run_async(scan_roots(reconciler_, plan, context_));
  // Mints follow the order of the roots, and a file in a recursive root is named by its path below
  // that root.
  EXPECT_EQ(minted_files(), (std::vector<std::string>{"a.png", "deep/b.png"}));
  EXPECT_TRUE(fs::exists(dir_.path() / "journal" / "state-p1-tree.json"));
  EXPECT_EQ(reconciler_.last_module_set_revision, 4u);
}

TEST(StatWatchedFile, OnlyRegularFilesHaveAStamp) {
  vesk::testing::TempDir dir;
  const fs::path file = dir.write("a.png", "12345");
  // Two seconds before 1970: the stamp must come out as -2000 ms, so negative times have to
  // survive the conversion.
  set_mtime(file, -2);
  fs::create_symlink(file, dir / "link.png");
  fs::create_symlink(dir / "gone.png", dir / "dangling.png");
  // Opening a pipe for reading can block until a writer comes, so it has to be ruled out from
  // metadata.
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.png");

  // Three results are possible: a stamp, success without a value for a name that holds no regular
  // file, and an error when the path cannot be judged.
  const auto stamp = stat_watched_file(file);
  ASSERT_TRUE(stamp.ok());
  EXPECT_EQ(*stamp, (FileStamp{5, -2000}));
  // A link counts as absent whether its target exists or not, and a missing parent folder is
  // absence too, not an error.
  for (const char* absent :
       {"missing.png", "link.png", "dangling.png", "fifo.png", "folder.png", "missing/below.png"}) {
    const auto r = stat_watched_file(dir / absent);
    ASSERT_TRUE(r.ok()) << absent << ": " << r.error().message();
    EXPECT_FALSE(r->has_value()) << absent;
  }
  // A file where the root should be is no root.
  const auto no_root = stat_watched_file(dir / "a.png/below.png");
  ASSERT_FALSE(no_root.ok());
  EXPECT_NE(no_root.error().message().find("is not a folder"), std::string::npos) << no_root.error().message();
  // 300 characters exceed the 255-byte limit for one name on common Linux file systems, so the
  // system call fails with error 36, name too long. That must not pass for an absent file.
  const auto too_long = stat_watched_file(dir / std::string(300, 'x'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_NE(too_long.error().message().find("(os error 36)"), std::string::npos) << too_long.error().message();
}

}  // namespace
}  // namespace vesk::project_drive
