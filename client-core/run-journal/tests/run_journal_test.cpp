#include "client-core/run-journal/run_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vesk::run_journal {
namespace {

using namespace std::chrono_literals;
using vesk::testing::TempDir;

const std::chrono::system_clock::time_point kT0{std::chrono::seconds(1772359200)};

std::string header() { return std::string(kHeaderLine) + "\n"; }

std::size_t lines_in(const std::filesystem::path& file) {
  const std::string text = TempDir::read(file).value_or("");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A journal over `file`, opened at `now`.
struct Opened {
  explicit Opened(const std::filesystem::path& file, std::chrono::system_clock::time_point now = kT0,
                  Limits limits = {})
      : journal(file, limits), result(journal.open(now)) {}
  RunJournal journal;
  Result<void> result;
};

TEST(RunJournal, RecordedCommandsOutliveTheProcessInAnOwnerOnlyFile) {
  TempDir dir;
  const auto file = dir / "state/run-journal.jsonl";
  {
    Opened j(file);
    ASSERT_TRUE(j.result.ok()) << j.result.error().message();
    EXPECT_EQ(j.journal.seen("c1"), Seen::No);
    ASSERT_TRUE(j.journal.record("c1", "d1", kT0).ok());
    ASSERT_TRUE(j.journal.record("", "d-empty", kT0).ok()) << "an empty id is an id like any other";
    ASSERT_TRUE(j.journal.record("c\n\"3", "", kT0).ok());
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Opened again(file, kT0 + 1h);
  ASSERT_TRUE(again.result.ok()) << again.result.error().message();
  EXPECT_EQ(again.journal.seen("c1"), Seen::Ran);
  EXPECT_EQ(again.journal.seen(""), Seen::Ran);
  EXPECT_EQ(again.journal.seen("c\n\"3"), Seen::Ran);
  EXPECT_EQ(again.journal.seen("c2"), Seen::No);
  EXPECT_EQ(again.journal.digest_of("c1"), "d1");
  EXPECT_EQ(again.journal.digest_of("c\n\"3"), "");
  EXPECT_EQ(again.journal.digest_of("c2"), std::nullopt);
}

// A crash in the middle of an append leaves the last line without its end:
// that command never started (its handler waits for the flush), so the
// fragment is dropped and the file goes on from its last whole line.
TEST(RunJournal, AnAppendCutShortByACrashIsDroppedAndTheRestReads) {
  const std::string whole = header() + R"({"op":"ran","id":"c1","at":1772359200000,"sha256":"d1"})" + "\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases{
      {"entry cut short", whole + R"({"op":"ran","id":"c2","a)", {"c1"}},
      {"zeros after the last line", whole + std::string(40, '\0'), {"c1"}},
      {"header cut short", std::string(kHeaderLine.substr(0, 9)), {}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto file = dir.write("run-journal.jsonl", c.bytes);
    {
      Opened j(file);
      ASSERT_TRUE(j.result.ok()) << c.name << ": " << j.result.error().message();
      EXPECT_EQ(j.journal.ids(), c.ids) << c.name;
      ASSERT_TRUE(j.journal.record("c3", "d3", kT0).ok()) << c.name;
    }
    Opened again(file);
    ASSERT_TRUE(again.result.ok()) << c.name << ": " << again.result.error().message();
    std::vector<std::string> expected = c.ids;
    expected.push_back("c3");
    EXPECT_EQ(again.journal.ids(), expected) << c.name;
  }
}

// Anything else that does not read back leaves which commands ran unknown:
// nothing is recorded, every question is answered "unknown", the file is
// left as it was for whoever repairs it, and the log says so.
TEST(RunJournal, AJournalThatDoesNotReadBackFailsClosed) {
  const std::string entry = R"({"op":"ran","id":"c1","at":1772359200000})";
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  };
  const std::vector<Case> cases{
      {"a line in the middle that is not an entry", header() + "garbage\n" + entry + "\n", "line 2: "},
      {"an entry of another shape", header() + R"({"op":"ran","id":"c1","who":"x"})" + "\n", "line 2: "},
      {"an unknown step", header() + R"({"op":"ran-twice","id":"c1"})" + "\n", "line 2: "},
      {"no header", entry + "\n", "not a run journal"},
      {"another file put in its place", R"({"outcomes":[]})", "not a run journal"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    vesk::testing::LogCapture logs;
    const auto file = dir.write("run-journal.jsonl", c.bytes);
    Opened j(file);
    ASSERT_FALSE(j.result.ok()) << c.name;
    EXPECT_TRUE(j.result.error().is(JournalErrc::Damaged)) << c.name;
    EXPECT_NE(j.journal.damage().find(c.why), std::string::npos) << c.name << ": " << j.journal.damage();
    EXPECT_EQ(j.journal.seen("c1"), Seen::Unknown) << c.name;
    EXPECT_EQ(j.journal.seen("c9"), Seen::Unknown) << c.name;
    Result<void> recorded = j.journal.record("c9", "d9", kT0);
    ASSERT_FALSE(recorded.ok()) << c.name;
    EXPECT_TRUE(recorded.error().is(JournalErrc::Damaged)) << c.name;
    j.journal.refresh("c1", kT0);
    j.journal.release("c1");
    EXPECT_EQ(TempDir::read(file), c.bytes) << c.name;
    EXPECT_EQ(logs.count("run journal damaged"), 1) << c.name << logs.text();
    EXPECT_EQ(logs.count("no command runs until it is repaired or moved aside and the agent started again"), 1)
        << c.name;
  }
}

TEST(RunJournal, APathThatIsNoRegularFileFailsClosed) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a-folder");
  const auto target = dir.write("elsewhere.jsonl", header());
  std::filesystem::create_symlink(target, dir / "link.jsonl");
  for (const char* name : {"a-folder", "link.jsonl"}) {
    Opened j(dir / name);
    EXPECT_FALSE(j.result.ok()) << name;
    EXPECT_EQ(j.journal.seen("c1"), Seen::Unknown) << name;
  }
  EXPECT_EQ(TempDir::read(target), header());
}

// Entries leave only once not seen for the age bound, or past the count
// bound the one seen longest ago; an offer of the command counts as seen.
TEST(RunJournal, AnOfferKeepsAnEntryThatAgeOrCountWouldForget) {
  TempDir dir;
  const auto file = dir / "run-journal.jsonl";
  {
    Limits limits;
    limits.max_entries = 3;
    Opened j(file, kT0, limits);
    ASSERT_TRUE(j.result.ok());
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(j.journal.record(id, "", kT0).ok());
    j.journal.refresh("a", kT0 + 1s);  // offered again
    ASSERT_TRUE(j.journal.record("d", "", kT0 + 2s).ok());
    EXPECT_EQ(j.journal.ids(), (std::vector<std::string>{"c", "a", "d"}));
    // Refreshing an id that is not there adds nothing.
    j.journal.refresh("b", kT0 + 3s);
    EXPECT_EQ(j.journal.seen("b"), Seen::No);
  }
  {
    Limits limits;
    limits.max_entries = 3;
    Opened j(file, kT0 + 3s, limits);
    ASSERT_TRUE(j.result.ok());
    EXPECT_EQ(j.journal.ids(), (std::vector<std::string>{"c", "a", "d"})) << "the file replays to the same";
    j.journal.refresh("a", kT0 + 20 * 24h);
  }
  // A month after c and d ran, a was offered within the month.
  Opened late(file, kT0 + Limits{}.max_age + 3s);
  ASSERT_TRUE(late.result.ok());
  EXPECT_EQ(late.journal.ids(), std::vector<std::string>{"a"});
  Opened reread(file, kT0 + Limits{}.max_age + 4s);
  EXPECT_EQ(reread.journal.ids(), std::vector<std::string>{"a"}) << "the forgotten ones are gone from the file";
}

// A retryable failure the gateway took releases the command: it may run
// again, after a restart too.
TEST(RunJournal, AReleasedCommandMayRunAgain) {
  TempDir dir;
  const auto file = dir / "run-journal.jsonl";
  {
    Opened j(file);
    ASSERT_TRUE(j.journal.record("c1", "d1", kT0).ok());
    ASSERT_TRUE(j.journal.record("c2", "d2", kT0).ok());
    j.journal.release("c1");
    EXPECT_EQ(j.journal.seen("c1"), Seen::No);
  }
  Opened again(file);
  EXPECT_EQ(again.journal.ids(), std::vector<std::string>{"c2"});
}

TEST(RunJournal, IdsOfAnOlderStoreAreAdoptedOnce) {
  TempDir dir;
  const auto file = dir / "run-journal.jsonl";
  {
    Opened j(file);
    ASSERT_TRUE(j.journal.record("k1", "d1", kT0).ok());
    ASSERT_TRUE(j.journal.adopt({"g1", "k1", "g2", "g1"}, kT0).ok());
    EXPECT_EQ(j.journal.ids(), (std::vector<std::string>{"k1", "g1", "g2"}));
    EXPECT_EQ(j.journal.digest_of("k1"), "d1") << "a known entry keeps its digest";
  }
  Opened again(file);
  EXPECT_EQ(again.journal.ids(), (std::vector<std::string>{"k1", "g1", "g2"}));
  EXPECT_EQ(lines_in(file), 4u);
}

// A long-lived journal is rewritten whole now and then, through a temporary
// sibling: it stays within a few lines per entry and reads back the same.
TEST(RunJournal, TheFileIsCompactedAndReadsBackTheSame) {
  TempDir dir;
  const auto file = dir / "run-journal.jsonl";
  Limits limits;
  limits.max_entries = 100;
  std::vector<std::string> last;
  {
    Opened j(file, kT0, limits);
    for (int i = 0; i < 3000; ++i) {
      const std::string id = "c" + std::to_string(i);
      ASSERT_TRUE(j.journal.record(id, "d", kT0).ok());
      if (i % 7 == 0) j.journal.refresh(id, kT0);
    }
    last = j.journal.ids();
    ASSERT_EQ(last.size(), 100u);
    EXPECT_EQ(last.back(), "c2999");
  }
  EXPECT_LE(lines_in(file), 1 + 2 * 1024 + 2u);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "run-journal.jsonl") << "left behind: " << entry.path();
  }
  Opened again(file, kT0, limits);
  ASSERT_TRUE(again.result.ok());
  EXPECT_EQ(again.journal.ids(), last);
}

// An append the file system refuses (here: past the file size limit) leaves
// the command unrecorded, so it must not run, and the file as it was.
TEST(RunJournal, AFailedAppendLeavesTheFileWholeAndTheCommandUnrecorded) {
  TempDir dir;
  const auto file = dir / "run-journal.jsonl";
  Opened j(file);
  ASSERT_TRUE(j.journal.record("c1", "d1", kT0).ok());
  const std::string before = TempDir::read(file).value_or("");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  tight.rlim_cur = before.size() + 10;  // room for part of the next entry only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  Result<void> recorded = j.journal.record("c2", "d2", kT0);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  ASSERT_FALSE(recorded.ok());
  EXPECT_TRUE(recorded.error().is(JournalErrc::Write));
  EXPECT_EQ(j.journal.seen("c2"), Seen::No);
  EXPECT_FALSE(j.journal.damaged());
  EXPECT_EQ(TempDir::read(file), before);
  ASSERT_TRUE(j.journal.record("c3", "d3", kT0).ok());
  Opened again(file);
  ASSERT_TRUE(again.result.ok());
  EXPECT_EQ(again.journal.ids(), (std::vector<std::string>{"c1", "c3"}));
}

TEST(RunJournal, InMemoryItAnswersTheSameWithoutAFile) {
  RunJournal journal;
  ASSERT_TRUE(journal.open(kT0).ok());
  ASSERT_TRUE(journal.record("c1", "d1", kT0).ok());
  EXPECT_EQ(journal.seen("c1"), Seen::Ran);
  journal.release("c1");
  EXPECT_EQ(journal.seen("c1"), Seen::No);
  EXPECT_FALSE(journal.persistent());
}

}  // namespace
}  // namespace vesk::run_journal
