#include "client-core/project-drive/recursive_pass.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "base/digest/digest.h"
#include "base/runtime/peer_memory.h"
#include "client-core/project-drive/capture.h"
#include "client-core/project-drive/journal.h"
#include "client-core/project-drive/scan.h"
#include "client-core/project-drive/tests/drive_fixture.h"
#include "tests/fake-gateway/resident_peak.h"
#include "tests/support/heap_peak.h"
#include "tests/support/held_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_cost.h"

namespace vesk::project_drive {
namespace {

using vesk::testing::held_below;

using namespace std::chrono_literals;
using testing_support::DriveFixture;
using testing_support::file_of;
using testing_support::kDash;
using testing_support::set_mtime;
using testing_support::kChildMint;
using testing_support::kMint;
using testing_support::kStore;
using vesk::testing::FakeReply;
using vesk::testing::RecordedRequest;
using vesk::testing::Responder;
using vesk::testing::run_async;

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string name_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "f%02d.png", i);
  return buf;
}

class RecursivePassTest : public DriveFixture {
 protected:
  RecursivePassTest() {
    root_.project_id = "p1";
    root_.root_id = "r1";
    root_.path = dir_.path() / "tree";
    root_.debounce = 5s;
    root_.recursive = true;
    fs::create_directories(root_.path);
  }

  ProjectDriveReconciler journaled() {
    return set_journal_dir(new_reconciler(), held_below(dir_.path() / "journal"));
  }
  Result<void> pass(ProjectDriveReconciler& r) { return run_async(recursive_pass(r, root_, "p1-r1", context_)); }
  void write(const std::string& name, std::string_view content) { dir_.write("tree/" + name, content); }
  FileKey key(const std::string& relative_path) const { return {"p1", "r1", relative_path}; }
  std::multiset<std::string> minted() const {
    const auto files = minted_files();
    return {files.begin(), files.end()};
  }

  vesk::testing::TempDir dir_;
  WatchRoot root_;
  std::shared_ptr<ProjectDriveUploader> uploader_ = uploader();
  DriveContext context_{uploader_, pool_, clock_};
};

TEST_F(RecursivePassTest, NewFilesSettleThenUploadAndAStateFileOutlivesARestart) {
  vesk::testing::LogCapture logs;
  write("a.png", "AAAA");
  write("sub/b.jpg", "BBBBBB");
  write("notes.txt", "not an image");

  ProjectDriveReconciler r = journaled();
  ASSERT_TRUE(pass(r).ok());  // first seen: nothing sent
  EXPECT_EQ(r.first_seen.size(), 2u);
  clock_.advance(4s);
  ASSERT_TRUE(pass(r).ok());  // still settling
  EXPECT_TRUE(gateway_.requests().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "journal"));

  clock_.advance(1s);
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(minted(), (std::multiset<std::string>{"a.png", "sub/b.jpg"}));
  EXPECT_EQ(logs.count("project-drive: uploaded"), 2);
  EXPECT_TRUE(r.progress_made);
  EXPECT_FALSE(r.backlog_pending);
  EXPECT_TRUE(r.first_seen.empty());
  EXPECT_EQ(r.shipped.at(key("sub/b.jpg")).sha256, sha256_hex("BBBBBB"));
  const Result<WatchState> stored = load_watch_state(held_below(dir_.path() / "journal"), "p1-r1");
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->shipped.size(), 2u);
  EXPECT_EQ(stored->shipped.at("a.png").sha256, sha256_hex("AAAA"));
  EXPECT_EQ(stored->shipped.at("a.png").shipped_at_ms,
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count()));

  // Shipped files are left out of the walk.
  gateway_.clear_requests();
  ASSERT_TRUE(pass(r).ok());
  EXPECT_TRUE(gateway_.requests().empty());

  // After a restart the state file alone keeps them out.
  ProjectDriveReconciler restarted = journaled();
  ASSERT_TRUE(pass(restarted).ok());
  EXPECT_TRUE(restarted.first_seen.empty());
  EXPECT_EQ(restarted.journals.at(WatchKey{"p1", "r1"}).shipped.size(), 2u);

  // A rewrite with the same bytes settles, is found unchanged by its digest
  // and only refreshes its entry: nothing is sent, no progress.
  set_mtime(root_.path / "a.png", 1000);
  ASSERT_TRUE(pass(restarted).ok());
  clock_.advance(5s);
  ASSERT_TRUE(pass(restarted).ok());
  EXPECT_TRUE(gateway_.requests().empty());
  EXPECT_FALSE(restarted.progress_made);
  EXPECT_EQ(restarted.shipped.at(key("a.png")).mtime_ms, 1000000);
  EXPECT_EQ(load_watch_state(held_below(dir_.path() / "journal"), "p1-r1")->shipped.at("a.png").last_seen_mtime_ms,
            1000000);

  // New content under a shipped name is uploaded again.
  write("a.png", "CHANGED");
  ASSERT_TRUE(pass(restarted).ok());
  clock_.advance(5s);
  ASSERT_TRUE(pass(restarted).ok());
  EXPECT_EQ(minted(), (std::multiset<std::string>{"a.png"}));
}

TEST_F(RecursivePassTest, ARestartKeepsAStateOfAHundredThousandFiles) {
  vesk::testing::LogCapture logs;
  // Three of them are on disk as they were shipped.
  WatchState state;
  char name[64];
  for (int i = 0; i < 100000; ++i) {
    std::snprintf(name, sizeof name, "photos/2024/%02d/IMG_%06d.jpg", i % 12 + 1, i);
    record_shipped(state, name, sha256_hex(name), 1000 + i, 1700000000000 + i, clock_);
    if (i < 3) {
      write(name, std::string(1000 + i, 'x'));
      set_mtime(root_.path / name, 1700000000 + i);
      state.shipped.at(name).last_seen_mtime_ms = (1700000000LL + i) * 1000;
    }
  }
  std::string bytes = serialize_watch_state(state);
  ASSERT_GT(bytes.size(), 24u * 1024 * 1024);
  ASSERT_TRUE(store_watch_state(held_below(dir_.path() / "journal"), "p1-r1", bytes).ok());
  const std::size_t text_bytes = bytes.size();
  std::string().swap(bytes);
  state = WatchState{};

  // The restart reads the state file in pieces, entry by entry: at its
  // highest the pass holds little more than what it keeps after (the
  // entries and the walk's stamps of them), never the file's text beside
  // them. Judged by what the kernel holds resident for the process, or,
  // under the address sanitizer (whose freed blocks stay resident a while),
  // by what its allocator holds.
  ProjectDriveReconciler restarted = journaled();
  // One root alone, kept whole: what a pass keeps of a read state is measured.
  restarted.kept_states_bound = std::uint64_t{1} << 30;
  {
    std::optional<vesk::testing::HeapPeak> heap;
    std::optional<vesk::testing::ResidentPeak> resident;
    std::uint64_t resident_before = 0;
    if (vesk::testing::HeapPeak::available()) {
      heap.emplace();
    } else if (vesk::testing::ResidentPeak::supported()) {
      resident.emplace();
      resident_before = vesk::testing::resident_bytes_of(::getpid()).value_or(0);
    }
    ASSERT_TRUE(pass(restarted).ok());
    std::uint64_t highest = 0;
    std::uint64_t kept = 0;
    if (heap) {
      highest = heap->highest();
      kept = heap->now();
    } else if (resident) {
      highest = resident->growth();
      const std::uint64_t now = vesk::testing::resident_bytes_of(::getpid()).value_or(0);
      kept = now > resident_before ? now - resident_before : 0;
    }
    const auto said = [&] {
      return "the state's text is " + std::to_string(text_bytes) + " bytes, the pass kept " + std::to_string(kept) +
             " and peaked at " + std::to_string(highest) + (heap ? " of heap" : " resident");
    };
    if (heap) {
      EXPECT_LT(highest, kept + text_bytes / 8) << said();
      // What the drive counts the kept state at covers what it holds.
      EXPECT_GE(restarted.kept_state_bytes.at(WatchKey{"p1", "r1"}), kept) << said();
    }
    // Resident memory the allocator took and has not handed back stays
    // counted after; what the pass keeps of these entries (measured: 1.2
    // times their text) is well below one and a half times the text, which
    // the text held beside them passes.
    if (resident) {
      EXPECT_LT(highest, text_bytes + text_bytes / 2) << said();
    }
    if (heap || resident) {
      RecordProperty("restart_peak_bytes", std::to_string(highest));
      RecordProperty("restart_kept_bytes", std::to_string(kept));
      RecordProperty("restart_text_bytes", std::to_string(text_bytes));
    }
  }
  EXPECT_EQ(logs.count("project-drive: journal unreadable"), 0) << logs.text().substr(0, 2000);
  EXPECT_EQ(restarted.journals.at(WatchKey{"p1", "r1"}).shipped.size(), 100000u);
  EXPECT_TRUE(restarted.first_seen.empty());  // nothing to send again

  // A new file is sent and added; the rewritten state keeps every entry,
  // and is written as it is made, never held whole as its text.
  write("new.png", "NEW");
  ASSERT_TRUE(pass(restarted).ok());
  clock_.advance(5s);
  std::optional<vesk::testing::HeapPeak> peak;
  if (vesk::testing::HeapPeak::available()) peak.emplace();
  ASSERT_TRUE(pass(restarted).ok());
  if (peak) {
    EXPECT_LT(peak->highest(), text_bytes / 8) << "the state's text is " << text_bytes << " bytes";
  }
  EXPECT_EQ(minted(), (std::multiset<std::string>{"new.png"}));
  const Result<WatchState> stored = load_watch_state(held_below(dir_.path() / "journal"), "p1-r1");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->shipped.size(), 100001u);
}

// Three roots whose states each take most of the drive's bound: after their
// passes, all kept states fit the one bound together (the first is kept
// whole, the others as the digests of their shipped files), and nothing is
// lost: a root kept as digests is walked without reading its state, and a
// change under it is still sent, its state read for the upload (and, while
// it cannot be read, the change waits for it).
TEST_F(RecursivePassTest, TheStatesOfAllRootsAreKeptWithinOneBoundTogether) {
  vesk::testing::LogCapture logs;
  constexpr int kEntries = 30000;
  std::vector<WatchRoot> roots;
  char name[64];
  for (const std::string id : {"r1", "r2", "r3"}) {
    WatchRoot root = root_;
    root.root_id = id;
    root.path = dir_.path() / ("tree-" + id);
    dir_.write("tree-" + id + "/a.png", "A of " + id);
    struct stat st {};
    ASSERT_EQ(::stat((root.path / "a.png").c_str(), &st), 0);
    WatchState state;
    for (int i = 0; i < kEntries; ++i) {
      std::snprintf(name, sizeof name, "photos/2024/%02d/IMG_%06d.jpg", i % 12 + 1, i);
      record_shipped(state, name, sha256_hex(name), 1000 + i, 1700000000000 + i, clock_);
    }
    record_shipped(state, "a.png", sha256_hex("A of " + id), static_cast<std::uint64_t>(st.st_size),
                   mtime_ms(st.st_mtim), clock_);
    ASSERT_TRUE(store_watch_state(held_below(dir_.path() / "journal"), "p1-" + id, state).ok());
    roots.push_back(root);
  }
  const auto pass_of = [&](ProjectDriveReconciler& r, const WatchRoot& root) {
    return run_async(recursive_pass(r, root, "p1-" + root.root_id, context_));
  };
  const auto kept_together = [](const ProjectDriveReconciler& r) {
    std::uint64_t kept = 0;
    for (const auto& [key, bytes] : r.kept_state_bytes) kept += bytes;
    return kept;
  };
  const fs::path third_file = dir_.path() / "journal" / "state-p1-r3.json";

  ProjectDriveReconciler r = journaled();
  std::optional<vesk::testing::HeapPeak> heap;
  if (vesk::testing::HeapPeak::available()) heap.emplace();
  for (const WatchRoot& root : roots) ASSERT_TRUE(pass_of(r, root).ok());
  const std::uint64_t one = r.kept_state_bytes.at(roots[0].key());
  EXPECT_GT(one, DRIVE_KEPT_STATES_BYTES / 2);  // two would not fit
  EXPECT_LE(kept_together(r), DRIVE_KEPT_STATES_BYTES);
  EXPECT_EQ(r.journals.size(), 1u);
  EXPECT_TRUE(r.journals.contains(roots[0].key()));
  EXPECT_EQ(r.settled_digests.size(), 2u);
  EXPECT_EQ(r.settled_digests.at(roots[2].key()).size(), static_cast<std::size_t>(kEntries + 1));
  if (heap) {
    // What the allocator holds after the passes: one root's state, not three.
    EXPECT_LT(heap->now(), DRIVE_KEPT_STATES_BYTES + (4u << 20)) << "one root keeps " << one;
  }
  EXPECT_TRUE(r.first_seen.empty());
  EXPECT_TRUE(gateway_.requests().empty());

  // A root kept as digests is walked by them alone: its state file is not
  // read (here it cannot be), and its shipped files stay left out.
  const std::string third_text = text_of(third_file);
  { std::ofstream(third_file, std::ios::binary | std::ios::trunc) << "{\"shipped\": {"; }
  ASSERT_TRUE(pass_of(r, roots[2]).ok());
  EXPECT_TRUE(r.first_seen.empty());
  EXPECT_EQ(logs.count("journal unreadable"), 0);

  // Changes under the kept first root and a digested one are seen; the
  // digested root's state is read when its change is admitted, and while
  // it cannot be, nothing is sent and the change waits, never lost.
  dir_.write("tree-r1/a.png", "A changed");
  dir_.write("tree-r3/b.png", "B new");
  for (const WatchRoot& root : roots) ASSERT_TRUE(pass_of(r, root).ok());
  clock_.advance(5s);
  for (const WatchRoot& root : roots) ASSERT_TRUE(pass_of(r, root).ok());
  EXPECT_EQ(minted(), (std::multiset<std::string>{"a.png"}));
  EXPECT_EQ(logs.count("project-drive: journal unreadable \xE2\x80\x94 root left out until it reads"), 1);
  EXPECT_TRUE(r.first_seen.contains(FileKey{"p1", "r3", "b.png"}));
  { std::ofstream(third_file, std::ios::binary | std::ios::trunc) << third_text; }
  ASSERT_TRUE(pass_of(r, roots[2]).ok());
  EXPECT_EQ(minted(), (std::multiset<std::string>{"a.png", "b.png"}));
  for (const WatchRoot& root : roots) ASSERT_TRUE(pass_of(r, root).ok());
  EXPECT_EQ(minted(), (std::multiset<std::string>{"a.png", "b.png"}));
  EXPECT_LE(kept_together(r), DRIVE_KEPT_STATES_BYTES);

  const Result<WatchState> first = load_watch_state(held_below(dir_.path() / "journal"), "p1-r1");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->shipped.at("a.png").sha256, sha256_hex("A changed"));
  const Result<WatchState> third = load_watch_state(held_below(dir_.path() / "journal"), "p1-r3");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->shipped.size(), static_cast<std::size_t>(kEntries + 2));
  EXPECT_EQ(third->shipped.at("b.png").sha256, sha256_hex("B new"));
}

// A state read takes what it will hold from the budget for peers' sizes
// before it reads: while others hold the budget the pass waits, its state
// unread, and goes on once they give it back; after the pass it holds
// nothing of the budget.
TEST_F(RecursivePassTest, AStateReadWaitsForItsBytesFromTheBudget) {
  vesk::testing::LogCapture logs;
  write("a.png", "AAAA");
  struct stat st {};
  ASSERT_EQ(::stat((root_.path / "a.png").c_str(), &st), 0);
  WatchState shipped;
  char name[64];
  for (int i = 0; i < 2000; ++i) {
    std::snprintf(name, sizeof name, "photos/IMG_%06d.jpg", i);
    record_shipped(shipped, name, sha256_hex(name), 1000 + i, 1700000000000 + i, clock_);
  }
  record_shipped(shipped, "a.png", sha256_hex("AAAA"), 4, mtime_ms(st.st_mtim), clock_);
  std::uint64_t file_bytes = 0;
  ASSERT_TRUE(store_watch_state(held_below(dir_.path() / "journal"), "p1-r1", shipped, &file_bytes).ok());

  runtime::PeerMemory memory(4 * file_bytes);
  DriveContext context = context_;
  context.memory = &memory;
  // Others hold all but one file's worth: a state holds more than its text.
  runtime::PeerBytes others = memory.try_reserve(3 * file_bytes);
  ASSERT_EQ(others.bytes(), 3 * file_bytes);

  ProjectDriveReconciler r = journaled();
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, recursive_pass(r, root_, "p1-r1", context),
                        [&](std::exception_ptr, Result<void>) { done = true; });
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done && logs.count("project-drive: watch state read waits for its memory") == 0 &&
         std::chrono::steady_clock::now() < give_up) {
    io.run_one_for(100ms);
  }
  ASSERT_FALSE(done) << "the state was read beside the others past the budget";
  EXPECT_FALSE(r.journals.contains(root_.key()));
  EXPECT_EQ(memory.in_use(), 3 * file_bytes);

  others.release();
  io.run_for(60s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(r.first_seen.empty()) << "a.png is shipped by the state read";
  EXPECT_TRUE(minted().empty());
  EXPECT_EQ(memory.in_use(), 0u);
}

// A state whose entries hold more than its read took from the budget (many
// entries with short names, written as compact arrays: some 90 bytes of
// text each, over 300 held) is charged at what it holds while it is held.
// When the budget cannot give the difference it is not held past it: it is
// dropped as a state that does not fit the drive's bound, its root left out
// of that pass, and read again at a later pass; nothing is lost.
TEST_F(RecursivePassTest, AStateHoldingMoreThanItsReadTookIsChargedAtWhatItHoldsOrDropped) {
  vesk::testing::LogCapture logs;
  std::string text = "{\"shipped\":{";
  char name[16];
  for (int i = 0; i < 3000; ++i) {
    std::snprintf(name, sizeof name, "s%04d", i);
    text += std::string(i == 0 ? "" : ",") + "\"" + name + "\":[\"" + name + "\",\"" + sha256_hex(name) + "\",1,1,1]";
  }
  text += "}}";
  ASSERT_TRUE(store_watch_state(held_below(dir_.path() / "journal"), "p1-r1", text).ok());
  write("b.png", "BBBB");
  struct stat st {};
  ASSERT_EQ(::stat((root_.path / "b.png").c_str(), &st), 0);
  // b.png has settled: the first pass that reads the state uploads it.
  const auto settled_b = [&](ProjectDriveReconciler& r) {
    r.first_seen.insert_or_assign(key("b.png"), FirstSeen{4, mtime_ms(st.st_mtim), clock_.steady_now() - 10s});
  };
  // What the budget lends while b.png's upload runs; the store fails first.
  auto lent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto failing = std::make_shared<std::atomic<bool>>(true);
  runtime::PeerMemory memory(64ull << 20);
  gateway_.route("POST", kMint,
                 Responder([lent, failing, &memory, base = gateway_.base_url()](const RecordedRequest&) {
                   lent->store(memory.in_use());
                   if (failing->load()) return FakeReply::with_status(503, "down");
                   return FakeReply::json(200, R"({"upload_session_token":"u","presigned_put_url":")" + base +
                                                   R"(/store/x","expires_at":"later"})");
                 }));
  DriveContext context = context_;
  context.memory = &memory;

  ProjectDriveReconciler r = journaled();
  settled_b(r);
  ASSERT_TRUE(run_async(recursive_pass(r, root_, "p1-r1", context)).ok());
  ASSERT_EQ(minted(), (std::multiset<std::string>{"b.png"}));
  ASSERT_EQ(r.journals.at(root_.key()).shipped.size(), 3000u);
  const std::uint64_t held = r.kept_state_bytes.at(root_.key());
  ASSERT_GT(held, watch_state_memory(text.size()));  // more than the read took
  EXPECT_EQ(lent->load(), held);
  EXPECT_EQ(memory.in_use(), 0u);

  // A budget that gives the read its estimate but not what the state holds.
  gateway_.clear_requests();
  failing->store(false);
  runtime::PeerMemory short_memory((watch_state_memory(text.size()) + held) / 2);
  context.memory = &short_memory;
  ProjectDriveReconciler s = journaled();
  settled_b(s);
  ASSERT_TRUE(run_async(recursive_pass(s, root_, "p1-r1", context)).ok());
  EXPECT_TRUE(minted().empty());
  EXPECT_FALSE(s.journals.contains(root_.key()));
  EXPECT_TRUE(s.first_seen.contains(key("b.png")));
  EXPECT_EQ(short_memory.in_use(), 0u);
  EXPECT_EQ(logs.count("project-drive: watch state holds more than its read took " + kDash +
                       " root left out until it fits root_id=r1"),
            1)
      << logs.text();

  // With room again the root goes on, its state read again: b.png is sent
  // and stored beside every entry.
  context.memory = &memory;
  ASSERT_TRUE(run_async(recursive_pass(s, root_, "p1-r1", context)).ok());
  EXPECT_EQ(minted(), (std::multiset<std::string>{"b.png"}));
  const Result<WatchState> stored = load_watch_state(held_below(dir_.path() / "journal"), "p1-r1");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->shipped.size(), 3001u);
  EXPECT_EQ(memory.in_use(), 0u);
}

// A root whose state, dropped after its pass, cannot be read again at its
// next is left out of that pass: taken for empty, its whole tree would be
// sent again and its file overwritten with the few files sent.
TEST_F(RecursivePassTest, AStateThatCannotBeReadAgainLeavesItsRootOutOfThePass) {
  vesk::testing::LogCapture logs;
  // Shipped by an earlier run of the agent: its state file lists them.
  write("a.png", "AAAA");
  write("b.png", "BBBB");
  WatchState shipped;
  for (const std::string name : {"a.png", "b.png"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root_.path / name).c_str(), &st), 0);
    record_shipped(shipped, name, sha256_hex(name == "a.png" ? "AAAA" : "BBBB"),
                   static_cast<std::uint64_t>(st.st_size), mtime_ms(st.st_mtim), clock_);
  }
  ASSERT_TRUE(store_watch_state(held_below(dir_.path() / "journal"), "p1-r1", shipped).ok());
  ProjectDriveReconciler r = journaled();

  // Nothing is kept between passes: the state is read again at every one.
  r.kept_states_bound = 0;
  ASSERT_TRUE(pass(r).ok());
  ASSERT_FALSE(r.journals.contains(root_.key()));
  ASSERT_TRUE(r.first_seen.empty());
  const fs::path file = dir_.path() / "journal" / "state-p1-r1.json";
  const std::string text = text_of(file);
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << "{\"shipped\": {"; }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pass(r).ok());
    clock_.advance(5s);
  }
  EXPECT_TRUE(r.first_seen.empty());
  EXPECT_TRUE(minted().empty());
  EXPECT_EQ(logs.count("project-drive: journal unreadable \xE2\x80\x94 root left out until it reads"), 2);
  EXPECT_EQ(text_of(file), "{\"shipped\": {");

  // Readable again: the shipped files stay left out, a change is sent.
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }
  write("b.png", "CHANGED");
  ASSERT_TRUE(pass(r).ok());
  clock_.advance(5s);
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(minted(), (std::multiset<std::string>{"b.png"}));
  const Result<WatchState> stored = load_watch_state(held_below(dir_.path() / "journal"), "p1-r1");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->shipped.size(), 2u);
}

// This process's shipment records stay within their bound, the oldest
// dropped, first those a watch state holds too: the walk leaves those files
// out by the state, and a non-recursive root's record, its only one, stays.
TEST_F(RecursivePassTest, ShipmentRecordsStayWithinTheirBound) {
  ProjectDriveReconciler r = journaled();
  r.shipped_bound = 8;
  WatchRoot single;
  single.project_id = "p1";
  single.root_id = "single";
  single.path = dir_.path() / "single";
  single.allowed_file_names = {"one.png"};
  single.debounce = 5s;
  dir_.write("single/one.png", "ONE");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(run_async(scan_file(r, single, "one.png", context_)).ok());
    clock_.advance(5s);
  }
  ASSERT_EQ(minted(), (std::multiset<std::string>{"one.png"}));

  std::multiset<std::string> sent{"one.png"};
  for (int i = 0; i < 20; ++i) {
    write(name_of(i), "content " + std::to_string(i));
    sent.insert(name_of(i));
  }
  ASSERT_TRUE(pass(r).ok());
  clock_.advance(5s);
  ASSERT_TRUE(pass(r).ok());
  ASSERT_EQ(minted(), sent);
  EXPECT_LE(r.shipped.size(), 8u);
  EXPECT_TRUE(r.shipped.contains(FileKey{"p1", "single", "one.png"}));

  // Nothing is sent again: not the files whose records were dropped, whose
  // state holds them (kept, or read again), nor the non-recursive one.
  for (const std::uint64_t bound : {DRIVE_KEPT_STATES_BYTES, std::uint64_t{0}}) {
    r.kept_states_bound = bound;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pass(r).ok());
      ASSERT_TRUE(run_async(scan_file(r, single, "one.png", context_)).ok());
      clock_.advance(5s);
    }
  }
  EXPECT_EQ(minted(), sent);
  EXPECT_TRUE(r.first_seen.empty());
}

TEST_F(RecursivePassTest, AFileChangedAfterItsAdmissionIsNotSentHalfWritten) {
  // Three settled files; at most two uploads run at once, so c.png is
  // captured only after a.png's or b.png's upload ended. It is overwritten
  // while a.png's mint is answered: after its admission, before its capture.
  write("a.png", "A");
  write("b.png", "B");
  write("c.png", "COMPLETE");
  ProjectDriveReconciler r = journaled();
  ASSERT_TRUE(pass(r).ok());
  clock_.advance(5s);
  const fs::path c = root_.path / "c.png";
  gateway_.route("POST", kMint, Responder([c, base = gateway_.base_url()](const RecordedRequest& req) {
                   if (file_of(req) == "a.png") {
                     std::ofstream(c, std::ios::trunc) << "HALF";
                   }
                   return FakeReply::json(200, R"({"upload_session_token":"u","presigned_put_url":")" + base +
                                                   R"(/store/x","expires_at":"later"})");
                 }));
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(minted(), (std::multiset<std::string>{"a.png", "b.png"}));
  // It settles again from what the capture saw.
  ASSERT_TRUE(r.first_seen.contains(key("c.png")));
  EXPECT_EQ(r.first_seen.at(key("c.png")).size_bytes, 4u);
  EXPECT_EQ(r.first_seen.at(key("c.png")).seen_at, clock_.steady_now());
  EXPECT_FALSE(r.shipped.contains(key("c.png")));

  // Once it has kept that state for the debounce, that state is sent.
  gateway_.clear_requests();
  ASSERT_TRUE(pass(r).ok());
  EXPECT_TRUE(gateway_.requests().empty());
  clock_.advance(5s);
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(minted(), (std::multiset<std::string>{"c.png"}));
  EXPECT_EQ(r.shipped.at(key("c.png")).sha256, sha256_hex("HALF"));
}

TEST_F(RecursivePassTest, WithoutAJournalFolderTheShippedRecordsAloneSkip) {
  write("a.png", "AAAA");
  ProjectDriveReconciler r = new_reconciler();
  ASSERT_TRUE(pass(r).ok());
  clock_.advance(5s);
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(minted(), (std::multiset<std::string>{"a.png"}));
  EXPECT_TRUE(r.journals.empty());
  gateway_.clear_requests();
  ASSERT_TRUE(pass(r).ok());
  EXPECT_TRUE(gateway_.requests().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);  // only the tree
}

TEST_F(RecursivePassTest, NoSessionFromTheFirstUnitLetsTheRunningOneFinishAndStartsNoOther) {
  for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"}) write(name, name);
  ProjectDriveReconciler r = journaled();
  ASSERT_TRUE(pass(r).ok());
  clock_.advance(5s);
  // Both units start from the cached child session.
  ASSERT_TRUE(run_async(uploader_->child_session_token("p1")).ok());

  // The kernel refuses a.png's session; the gateway then refuses the next
  // child mint (a.png's refresh). b.png's store is slow, so its unit is
  // still running when a.png's ends.
  auto refused = std::make_shared<std::atomic<int>>(0);  // 0: not yet, 1: a refused, 2: child refused
  gateway_.route("POST", kMint, Responder([refused, base = gateway_.base_url()](const RecordedRequest& req) {
                   if (file_of(req) == "a.png") {
                     int expected = 0;
                     refused->compare_exchange_strong(expected, 1);
                     return FakeReply::with_status(401, "stale");
                   }
                   return FakeReply::json(200, R"({"upload_session_token":"u","presigned_put_url":")" + base +
                                                   R"(/store/x","expires_at":"later"})");
                 }));
  gateway_.route("POST", kChildMint, Responder([refused](const RecordedRequest&) {
                   int expected = 1;
                   if (refused->compare_exchange_strong(expected, 2)) return FakeReply::with_status(401, "");
                   return FakeReply::json(200, testing_support::child_mint_reply("child"));
                 }));
  gateway_.route("PUT", kStore, FakeReply::with_status(200, "").after(300ms));

  const Result<void> ended = pass(r);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().is(UploadErrc::NoLiveParentSession));
  EXPECT_EQ(minted(), (std::multiset<std::string>{"a.png", "b.png"}));
  EXPECT_EQ(refused->load(), 2);                  // a.png's refresh was refused
  EXPECT_TRUE(r.shipped.contains(key("b.png")));  // applied
  EXPECT_TRUE(r.progress_made);
  // Written before returning.
  EXPECT_EQ(load_watch_state(held_below(dir_.path() / "journal"), "p1-r1")->shipped.size(), 1u);
  for (const char* name : {"a.png", "c.png", "d.png", "e.png"}) EXPECT_TRUE(r.first_seen.contains(key(name))) << name;

  // With a session again the rest goes at once, without a new debounce.
  gateway_.clear_requests();
  gateway_.route("POST", kMint, Responder([base = gateway_.base_url()](const RecordedRequest&) {
                   return FakeReply::json(200, R"({"upload_session_token":"u","presigned_put_url":")" + base +
                                                   R"(/store/x","expires_at":"later"})");
                 }));
  gateway_.route("PUT", kStore, FakeReply::with_status(200, ""));
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(minted(), (std::multiset<std::string>{"a.png", "c.png", "d.png", "e.png"}));
}

TEST_F(RecursivePassTest, FiftyRejectedFilesNoLongerHoldBackTheFiftyFirst) {
  vesk::testing::LogCapture logs;
  for (int i = 0; i <= 50; ++i) write(name_of(i), "x" + std::to_string(i));
  gateway_.route("POST", kMint, Responder([base = gateway_.base_url()](const RecordedRequest& req) {
                   if (file_of(req) != name_of(50)) return FakeReply::with_status(403, "quota");
                   return FakeReply::json(200, R"({"upload_session_token":"u","presigned_put_url":")" + base +
                                                   R"(/store/x","expires_at":"later"})");
                 }));
  ProjectDriveReconciler r = journaled();
  ASSERT_TRUE(pass(r).ok());  // the first 50 are seen; the batch is cut
  EXPECT_TRUE(r.backlog_pending);
  EXPECT_EQ(r.first_seen.size(), 50u);
  clock_.advance(5s);
  ASSERT_TRUE(pass(r).ok());  // all 50 refused
  EXPECT_EQ(minted().size(), 50u);
  EXPECT_EQ(r.backoff.size(), 50u);
  EXPECT_EQ(logs.count(std::string("project-drive: recursive upload rejected ") + kDash +
                       " backing off, will retry root_id=r1 file=f07.png error=mint rejected: HTTP 403 " + kDash +
                       " quota attempt=1"),
            1)
      << logs.text();
  EXPECT_FALSE(r.progress_made);

  // Backing off, they leave the batch to the rest of the tree.
  gateway_.clear_requests();
  ASSERT_TRUE(pass(r).ok());
  EXPECT_TRUE(r.first_seen.contains(key(name_of(50))));
  clock_.advance(5s);
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(minted(), (std::multiset<std::string>{name_of(50)}));
  EXPECT_TRUE(r.shipped.contains(key(name_of(50))));

  // Once their back-off runs out they are walked again: no longer settled,
  // so seen anew, then tried with the next back-off.
  gateway_.clear_requests();
  clock_.advance(50s);  // 5 s short of the back-off
  ASSERT_TRUE(pass(r).ok());
  EXPECT_TRUE(r.first_seen.empty());
  clock_.advance(5s);
  ASSERT_TRUE(pass(r).ok());
  EXPECT_TRUE(gateway_.requests().empty());
  EXPECT_EQ(r.first_seen.size(), 50u);
  clock_.advance(5s);
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(minted().size(), 50u);
  EXPECT_EQ(r.backoff.at(key(name_of(3))).attempt, 2u);
  EXPECT_EQ(r.backoff.at(key(name_of(3))).retry_at - clock_.steady_now(), 120s);
}

TEST_F(RecursivePassTest, AFailedCaptureBacksOffLikeARejection) {
  vesk::testing::LogCapture logs;
  // A root reached through a link: the walk lists it, every capture refuses it.
  dir_.write("real/a.png", "AAAA");
  dir_.write("real/b.png", "BBBB");
  fs::remove(root_.path);
  fs::create_directory_symlink(dir_.path() / "real", root_.path);
  const std::string failed = "project-drive: recursive capture failed, will retry";

  ProjectDriveReconciler r = journaled();
  ASSERT_TRUE(pass(r).ok());
  clock_.advance(5s);
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(logs.count(failed), 2);
  EXPECT_EQ(logs.count(failed + " root_id=r1 file=a.png error=watch root is not a non-reparse directory attempt=1"), 1)
      << logs.text();
  EXPECT_EQ(r.backoff.at(key("a.png")).retry_at - clock_.steady_now(), 60s);
  EXPECT_FALSE(r.first_seen.contains(key("a.png")));

  // Held back until the back-off runs out: not even captured.
  clock_.advance(59s);
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(logs.count(failed), 2);
  clock_.advance(1s);
  ASSERT_TRUE(pass(r).ok());  // seen anew
  clock_.advance(5s);
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(logs.count(failed), 4);
  EXPECT_EQ(r.backoff.at(key("b.png")).attempt, 2u);
  EXPECT_EQ(r.backoff.at(key("b.png")).retry_at - clock_.steady_now(), 120s);
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(RecursivePassTest, RateLimitsAndPassingFailuresBackOffAndKeepTheDebounce) {
  vesk::testing::LogCapture logs;
  // a, b: rate limits with and without a delay; c: the kernel's mint fails;
  // d: the store fails; e: nothing listens at the store; f: the finalize fails.
  for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png", "f.png"}) write(name, name);
  gateway_.route("POST", kMint, Responder([base = gateway_.base_url()](const RecordedRequest& req) {
                   const std::string file = file_of(req);
                   if (file == "a.png") return FakeReply::with_status(429, "").header("Retry-After", "30");
                   if (file == "b.png") return FakeReply::with_status(429, "");
                   if (file == "c.png") return FakeReply::with_status(503, "down");
                   const std::string store = file == "e.png" ? "http://127.0.0.1:1/store/e" : base + "/store/" + file;
                   return FakeReply::json(200, R"({"upload_session_token":"u","presigned_put_url":")" + store +
                                                   R"(","expires_at":"later"})");
                 }));
  gateway_.route("PUT", "/store/d.png", FakeReply::with_status(503, "full"));
  gateway_.route("POST", testing_support::kFinalize, Responder([](const RecordedRequest& req) {
                   if (file_of(req) == "f.png") return FakeReply::with_status(502, "gateway");
                   return FakeReply::json(200, testing_support::finalize_reply());
                 }));
  ProjectDriveReconciler r = journaled();
  ASSERT_TRUE(pass(r).ok());
  clock_.advance(5s);
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(r.backoff.at(key("a.png")).retry_at - clock_.steady_now(), 30s);
  for (const char* name : {"b.png", "c.png", "d.png", "e.png", "f.png"}) {
    ASSERT_TRUE(r.backoff.contains(key(name))) << name;
    EXPECT_EQ(r.backoff.at(key(name)).retry_at - clock_.steady_now(), 60s) << name;
  }
  EXPECT_EQ(r.first_seen.size(), 6u);  // each keeps its debounce record
  EXPECT_EQ(logs.count(std::string("project-drive: recursive upload rate-limited ") + kDash +
                       " backing off, will retry root_id=r1 file=a.png error=rate limited: mint 429 "
                       "(retry_after=Some(30)s) attempt=1 retry_in_s=30"),
            1)
      << logs.text();
  EXPECT_EQ(logs.count("project-drive: transient recursive upload failure, will retry root_id=r1 file=c.png "
                       "error=transient: mint 503: down attempt=1 retry_in_s=60"),
            1)
      << logs.text();
  EXPECT_EQ(logs.count("file=d.png error=transient: PUT 503: full attempt=1"), 1) << logs.text();
  EXPECT_EQ(logs.count("file=f.png error=transient: finalize 502: gateway attempt=1"), 1) << logs.text();

  // 30 s on only a is tried again; 60 s on the others go at once, with no
  // new debounce (and a again, after its second 30 s).
  gateway_.clear_requests();
  clock_.advance(30s);
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(minted(), (std::multiset<std::string>{"a.png"}));
  EXPECT_EQ(r.backoff.at(key("a.png")).attempt, 2u);
  gateway_.clear_requests();
  clock_.advance(30s);
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(minted(), (std::multiset<std::string>{"a.png", "b.png", "c.png", "d.png", "e.png", "f.png"}));
  EXPECT_EQ(r.backoff.at(key("d.png")).retry_at - clock_.steady_now(), 120s);
}

TEST_F(RecursivePassTest, ATruncatedWalkThatUploadedAsksForAQuickRescan) {
  for (int i = 0; i <= 50; ++i) write(name_of(i), "x" + std::to_string(i));
  ProjectDriveReconciler r = journaled();
  ASSERT_TRUE(pass(r).ok());
  EXPECT_TRUE(r.backlog_pending);
  EXPECT_FALSE(r.progress_made);
  clock_.advance(5s);
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(minted().size(), 50u);
  EXPECT_TRUE(r.backlog_pending);
  EXPECT_TRUE(r.progress_made);
  EXPECT_EQ(load_watch_state(held_below(dir_.path() / "journal"), "p1-r1")->shipped.size(), 50u);
}

TEST_F(RecursivePassTest, AnUnreadableStateFileStartsEmptyAndIsReplaced) {
  vesk::testing::LogCapture logs;
  dir_.write("journal/state-p1-r1.json", "{not json");
  write("a.png", "AAAA");
  ProjectDriveReconciler r = journaled();
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(logs.count(std::string("project-drive: journal unreadable ") + kDash + " starting empty root_id=r1"), 1);
  clock_.advance(5s);
  ASSERT_TRUE(pass(r).ok());
  EXPECT_EQ(logs.count("project-drive: journal unreadable"), 1);  // read once per root and process
  const Result<WatchState> stored = load_watch_state(held_below(dir_.path() / "journal"), "p1-r1");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->shipped.size(), 1u);
}

}  // namespace
}  // namespace vesk::project_drive
