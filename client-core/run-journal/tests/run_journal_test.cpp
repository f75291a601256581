#include "client-core/run-journal/run_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/digest/digest.h"
#include "json/core/record.h"
#include "tests/support/held_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"

namespace vesk::run_journal {
namespace {

using namespace std::chrono_literals;
using vesk::testing::TempDir;

const std::chrono::system_clock::time_point kT0{std::chrono::seconds(1772359200)};

std::string header() { return std::string(kHeaderLine) + "\n"; }

// A command digest as the runtime records it.
std::string dg(std::string_view what) { return sha256_hex(what); }

std::vector<std::string> keys_of(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) out.push_back(id_key(id));
  return out;
}

// A line of this shape, as the journal writes it.
std::string ran_line(const std::string& id, const std::string& more = {}) {
  return R"({"op":"ran","id_sha256":")" + id_key(id) + R"(","at":1772359200000)" + more + "}\n";
}

std::size_t lines_in(const std::filesystem::path& file) {
  const std::string text = TempDir::read(file).value_or("");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A journal over `file`, opened at `now`.
struct Opened {
  explicit Opened(const std::filesystem::path& file, std::chrono::system_clock::time_point now = kT0,
                  Limits limits = {})
      : journal(vesk::testing::held_file(file), limits), result(journal.open(now)) {}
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
    ASSERT_TRUE(j.journal.record("c1", dg("1"), kT0).ok());
    ASSERT_TRUE(j.journal.record("", dg("empty"), kT0).ok()) << "an empty id is an id like any other";
    ASSERT_TRUE(j.journal.record("c\n\"3", "", kT0).ok());
    ASSERT_TRUE(j.journal.record(std::string("c\0\xff", 3), "", kT0).ok()) << "any bytes: only a digest is kept";
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Opened again(file, kT0 + 1h);
  ASSERT_TRUE(again.result.ok()) << again.result.error().message();
  EXPECT_EQ(again.journal.seen("c1"), Seen::Ran);
  EXPECT_EQ(again.journal.seen(""), Seen::Ran);
  EXPECT_EQ(again.journal.seen("c\n\"3"), Seen::Ran);
  EXPECT_EQ(again.journal.seen(std::string("c\0\xff", 3)), Seen::Ran);
  EXPECT_EQ(again.journal.seen("c"), Seen::No);
  EXPECT_EQ(again.journal.seen("c2"), Seen::No);
  EXPECT_EQ(again.journal.digest_of("c1"), dg("1"));
  EXPECT_EQ(again.journal.digest_of("c\n\"3"), "");
  EXPECT_EQ(again.journal.digest_of("c2"), std::nullopt);
}

// The journal is reached through its folder as held when the agent started:
// the folder's name re-pointed since (moved aside, a link to another folder
// in its place) leads none of its reads or writes elsewhere.
TEST(RunJournal, AStateFolderRePointedAfterTheStartKeepsItsJournal) {
  TempDir dir;
  const auto file = dir / "state/run-journal.jsonl";
  RunJournal journal(vesk::testing::held_file(file));
  std::filesystem::rename(dir / "state", dir / "moved");
  std::filesystem::create_directory(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "state");

  ASSERT_TRUE(journal.open(kT0).ok());
  ASSERT_TRUE(journal.record("c1", dg("1"), kT0).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere/run-journal.jsonl"));
  Opened held(dir / "moved/run-journal.jsonl");
  ASSERT_TRUE(held.result.ok()) << held.result.error().message();
  EXPECT_EQ(held.journal.seen("c1"), Seen::Ran);
}

// A crash in the middle of an append leaves the last line without its end:
// that command never started (its handler waits for the flush), so the
// fragment is dropped and the file goes on from its last whole line.
TEST(RunJournal, AnAppendCutShortByACrashIsDroppedAndTheRestReads) {
  const std::string whole = header() + ran_line("c1", R"(,"sha256":")" + dg("1") + "\"");
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases{
      {"entry cut short", whole + ran_line("c2").substr(0, 50), {"c1"}},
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
      EXPECT_EQ(j.journal.keys(), keys_of(c.ids)) << c.name;
      ASSERT_TRUE(j.journal.record("c3", dg("3"), kT0).ok()) << c.name;
    }
    Opened again(file);
    ASSERT_TRUE(again.result.ok()) << c.name << ": " << again.result.error().message();
    std::vector<std::string> expected = c.ids;
    expected.push_back("c3");
    EXPECT_EQ(again.journal.keys(), keys_of(expected)) << c.name;
  }
}

// Anything else that does not read back leaves which commands ran unknown:
// nothing is recorded, every question is answered "unknown", the file is
// left as it was for whoever repairs it, and the log says so.
TEST(RunJournal, AJournalThatDoesNotReadBackFailsClosed) {
  const std::string entry = ran_line("c1");
  const std::string key = id_key("c1");
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  };
  const std::vector<Case> cases{
      {"a line in the middle that is not an entry", header() + "garbage\n" + entry, "line 2: "},
      {"a later release's line whose key is no digest",
       header() + R"({"op":"ran-twice","id_sha256":"c1","who":"x"})" + "\n", "line 2: "},
      {"a later release's member of the wrong type", header() + R"({"op":"ran","id_sha256":")" + key +
                                                          R"(","at":"noon","who":"x"})" + "\n", "line 2: "},
      {"a key that is no digest", header() + R"({"op":"ran","id_sha256":"c1"})" + "\n", "line 2: "},
      {"an upper-case key", header() + ran_line("c1").replace(25, 1, "A"), "line 2: "},
      {"a line of the earlier shape under this header", header() + R"({"op":"ran","id":"c1"})" + "\n", "line 2: "},
      {"a line longer than any this shape writes",
       header() + entry + R"({"op":"ran","id_sha256":")" + key + R"(","at":1)" + std::string(300, '0') + "}\n",
       "line 3 longer than 256 bytes"},
      {"no header", entry, "not a run journal"},
      {"another file put in its place", R"({"outcomes":[]})", "not a run journal"},
      {"a header longer than any", std::string(kHeaderLine) + "   \n", "not a run journal"},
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
    Result<void> recorded = j.journal.record("c9", dg("9"), kT0);
    ASSERT_FALSE(recorded.ok()) << c.name;
    EXPECT_TRUE(recorded.error().is(JournalErrc::Damaged)) << c.name;
    j.journal.refresh("c1", kT0);
    j.journal.release("c1");
    EXPECT_EQ(TempDir::read(file), c.bytes) << c.name;
    EXPECT_EQ(logs.count("run journal damaged"), 1) << c.name << logs.text();
    EXPECT_EQ(logs.count("no command runs until it is repaired or moved aside"), 1) << c.name;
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
    EXPECT_EQ(j.journal.keys(), keys_of({"c", "a", "d"}));
    // Refreshing an id that is not there adds nothing.
    j.journal.refresh("b", kT0 + 3s);
    EXPECT_EQ(j.journal.seen("b"), Seen::No);
  }
  {
    Limits limits;
    limits.max_entries = 3;
    Opened j(file, kT0 + 3s, limits);
    ASSERT_TRUE(j.result.ok());
    EXPECT_EQ(j.journal.keys(), keys_of({"c", "a", "d"})) << "the file replays to the same";
    j.journal.refresh("a", kT0 + 20 * 24h);
  }
  // A month after c and d ran, a was offered within the month.
  Opened late(file, kT0 + Limits{}.max_age + 3s);
  ASSERT_TRUE(late.result.ok());
  EXPECT_EQ(late.journal.keys(), keys_of({"a"}));
  Opened reread(file, kT0 + Limits{}.max_age + 4s);
  EXPECT_EQ(reread.journal.keys(), keys_of({"a"})) << "the forgotten ones are gone from the file";
}

// A retryable failure the gateway took releases the command: it may run
// again, after a restart too.
TEST(RunJournal, AReleasedCommandMayRunAgain) {
  TempDir dir;
  const auto file = dir / "run-journal.jsonl";
  {
    Opened j(file);
    ASSERT_TRUE(j.journal.record("c1", dg("1"), kT0).ok());
    ASSERT_TRUE(j.journal.record("c2", dg("2"), kT0).ok());
    j.journal.release("c1");
    EXPECT_EQ(j.journal.seen("c1"), Seen::No);
  }
  Opened again(file);
  EXPECT_EQ(again.journal.keys(), keys_of({"c2"}));
}

TEST(RunJournal, IdsOfAnOlderStoreAreAdoptedOnce) {
  TempDir dir;
  const auto file = dir / "run-journal.jsonl";
  {
    Opened j(file);
    ASSERT_TRUE(j.journal.record("k1", dg("1"), kT0).ok());
    ASSERT_TRUE(j.journal.adopt({"g1", "k1", "g2", "g1"}, kT0).ok());
    EXPECT_EQ(j.journal.keys(), keys_of({"k1", "g1", "g2"}));
    EXPECT_EQ(j.journal.digest_of("k1"), dg("1")) << "a known entry keeps its digest";
  }
  Opened again(file);
  EXPECT_EQ(again.journal.keys(), keys_of({"k1", "g1", "g2"}));
  EXPECT_EQ(lines_in(file), 5u) << "the head's two lines, k1, g1, g2";
}

// Whether a command's handler finished outlives the process, through a
// rewrite of the file too: one a kill cut short is told apart from one that
// ran to its end. Ids adopted from kept outcomes finished (their outcomes
// were kept).
TEST(RunJournal, WhetherAHandlerFinishedOutlivesTheProcessAndARewrite) {
  TempDir dir;
  const auto file = dir / "run-journal.jsonl";
  {
    Opened j(file);
    ASSERT_TRUE(j.journal.record("old", dg("0"), kT0 - std::chrono::days(40)).ok());
    ASSERT_TRUE(j.journal.record("done", dg("1"), kT0).ok());
    ASSERT_TRUE(j.journal.record("cut", dg("2"), kT0).ok());
    EXPECT_FALSE(j.journal.finished("done"));
    j.journal.finish("done");
    j.journal.finish("never-recorded");
    ASSERT_TRUE(j.journal.adopt({"kept"}, kT0).ok());
    EXPECT_TRUE(j.journal.finished("done"));
    EXPECT_FALSE(j.journal.finished("cut"));
    EXPECT_FALSE(j.journal.finished("never-recorded"));
  }
  // Opened first as it was appended to; then once "old" is past its age,
  // which rewrites the file.
  for (const auto now : {kT0 - std::chrono::days(39), kT0}) {
    Opened again(file, now);
    ASSERT_TRUE(again.result.ok());
    EXPECT_EQ(again.journal.seen("cut"), Seen::Ran);
    EXPECT_TRUE(again.journal.finished("done"));
    EXPECT_FALSE(again.journal.finished("cut"));
    EXPECT_TRUE(again.journal.finished("kept"));
  }
  EXPECT_EQ(lines_in(file), 5u) << "rewritten: the head's two lines and one line per entry";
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
      ASSERT_TRUE(j.journal.record(id, dg("d"), kT0).ok());
      if (i % 7 == 0) j.journal.refresh(id, kT0);
    }
    last = j.journal.keys();
    ASSERT_EQ(last.size(), 100u);
    EXPECT_EQ(last.back(), id_key("c2999"));
  }
  EXPECT_LE(lines_in(file), 1 + 2 * 1024 + 2u);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "run-journal.jsonl") << "left behind: " << entry.path();
  }
  Opened again(file, kT0, limits);
  ASSERT_TRUE(again.result.ok());
  EXPECT_EQ(again.journal.keys(), last);
}

// A process file size limit of `bytes` while it lives: writes past it fail,
// as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved_;
    tight.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &tight);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// An append the file system refuses (here: past the file size limit) leaves
// the command unrecorded, so it must not run, and the file as it was.
TEST(RunJournal, AFailedAppendLeavesTheFileWholeAndTheCommandUnrecorded) {
  TempDir dir;
  const auto file = dir / "run-journal.jsonl";
  Opened j(file);
  ASSERT_TRUE(j.journal.record("c1", dg("1"), kT0).ok());
  const std::string before = TempDir::read(file).value_or("");

  Result<void> recorded = [&] {
    const FileSizeLimit tight(before.size() + 10);  // room for part of the next entry only
    return j.journal.record("c2", dg("2"), kT0);
  }();

  ASSERT_FALSE(recorded.ok());
  EXPECT_TRUE(recorded.error().is(JournalErrc::Write));
  EXPECT_EQ(j.journal.seen("c2"), Seen::No);
  EXPECT_FALSE(j.journal.damaged());
  EXPECT_EQ(TempDir::read(file), before);
  ASSERT_TRUE(j.journal.record("c3", dg("3"), kT0).ok());
  Opened again(file);
  ASSERT_TRUE(again.result.ok());
  EXPECT_EQ(again.journal.keys(), keys_of({"c1", "c3"}));
}

TEST(RunJournal, InMemoryItAnswersTheSameWithoutAFile) {
  RunJournal journal;
  ASSERT_TRUE(journal.open(kT0).ok());
  ASSERT_TRUE(journal.record("c1", dg("1"), kT0).ok());
  EXPECT_EQ(journal.seen("c1"), Seen::Ran);
  journal.release("c1");
  EXPECT_EQ(journal.seen("c1"), Seen::No);
  EXPECT_FALSE(journal.persistent());
}

// The gateway chooses the ids and their length; the file must stay what its
// reader takes whatever they are, or one gateway stops the device for good.
// The lines hold a digest of each id, so an id offered again and again, and
// many long ids, leave a small file that reads back and goes on recording.
TEST(RunJournal, IdsOfAnyLengthLeaveAFileFarUnderItsCap) {
  TempDir dir;
  const auto file = dir / "run-journal.jsonl";
  const std::string huge(4'000'000, 'h');
  {
    Opened j(file);
    ASSERT_TRUE(j.result.ok());
    ASSERT_TRUE(j.journal.record(huge, dg("huge"), kT0).ok());
    // Its report never lands: the gateway offers it at every pull.
    for (int offer = 0; offer < 40; ++offer) j.journal.refresh(huge, kT0 + std::chrono::seconds(offer));
    // An ordinary gateway with long ids, every command run once.
    for (int i = 0; i < 1150; ++i) {
      std::string id(60'000, 'a' + static_cast<char>(i % 26));
      id += std::to_string(i);
      ASSERT_TRUE(j.journal.record(id, dg(id), kT0).ok()) << i;
    }
  }
  const std::string text = TempDir::read(file).value_or("");
  EXPECT_LT(text.size(), 1024u * 1024) << "far under the reader's cap of " << kMaxFileBytes;
  EXPECT_EQ(text.find("hhhh"), std::string::npos) << "no id is written";
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, kMaxLineBytes);
    start = end + 1;
  }

  Opened again(file, kT0 + 1h);
  ASSERT_TRUE(again.result.ok()) << again.result.error().message();
  EXPECT_EQ(again.journal.seen(huge), Seen::Ran);
  EXPECT_EQ(again.journal.seen(std::string(60'000, 'a') + "0"), Seen::Ran);
  EXPECT_EQ(again.journal.seen(huge + "x"), Seen::No);
  EXPECT_TRUE(again.journal.record("next", dg("next"), kT0 + 1h).ok()) << "the next command runs";
}

// A file of the earlier shape, ids in full, is read (beyond this shape's cap
// too: the earlier writer had none) and rewritten with digests; what it said
// still holds, and a file of that shape with lines of this one appended
// reads too.
TEST(RunJournal, AFileOfTheEarlierShapeIsReadAndRewritten) {
  const std::string legacy_header = std::string(kLegacyHeaderLine) + "\n";
  const std::string odd = "c\n\"{\u2028";
  const std::string odd_text = R"(c\n\"{\u2028)";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> ran;
  };
  std::string big = legacy_header;
  const std::string long_id(4'000'000, 'L');
  for (int offer = 0; offer < 18; ++offer) {
    big += R"({"op":")" + std::string(offer == 0 ? "ran" : "seen") + R"(","id":")" + long_id +
           R"(","at":1772359200000})" + "\n";
  }
  const std::vector<Case> cases{
      {"ids in full",
       legacy_header + R"({"op":"ran","id":"c1","at":1772359200000,"sha256":")" + dg("1") + "\"}\n" +
           R"({"op":"ran","id":")" + odd_text + R"(","at":1772359200000})" + "\n" +
           R"({"op":"ran","id":"c2","at":1772359200000})" + "\n" + R"({"op":"released","id":"c2"})" + "\n",
       {"c1", odd}},
      {"lines of this shape appended",
       legacy_header + R"({"op":"ran","id":"c1","at":1772359200000})" + "\n" + ran_line("c3"),
       {"c1", "c3"}},
      {"larger than this shape's cap", big, {long_id}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto file = dir.write("run-journal.jsonl", c.bytes);
    {
      Opened j(file);
      ASSERT_TRUE(j.result.ok()) << c.name << ": " << j.result.error().message();
      EXPECT_EQ(j.journal.keys(), keys_of(c.ran)) << c.name;
      ASSERT_TRUE(j.journal.record("c4", dg("4"), kT0).ok()) << c.name;
    }
    const std::string text = TempDir::read(file).value_or("");
    EXPECT_TRUE(text.starts_with(header())) << c.name;
    EXPECT_EQ(text.find(R"("id":)"), std::string::npos) << c.name << ": " << text.substr(0, 300);
    Opened again(file);
    ASSERT_TRUE(again.result.ok()) << c.name;
    std::vector<std::string> expected = c.ran;
    expected.push_back("c4");
    EXPECT_EQ(again.journal.keys(), keys_of(expected)) << c.name;
    if (c.bytes.find(dg("1")) != std::string::npos) EXPECT_EQ(again.journal.digest_of("c1"), dg("1")) << c.name;
  }
}


// A journal that could not be made (moved aside while the disk is full) is
// no damage: which commands ran is known (none since it was moved, and the
// adopted ids held in memory); commands are refused retryably while it
// cannot be written, and it works once there is room, without a restart.
TEST(RunJournal, AJournalThatCannotBeMadeYetIsTriedAgainNotDamaged) {
  TempDir dir;
  const auto file = dir / "state/run-journal.jsonl";
  vesk::testing::LogCapture logs;
  RunJournal journal(vesk::testing::held_file(file));
  {
    FileSizeLimit full(0);
    Result<void> opened = journal.open(kT0);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().is(JournalErrc::Write)) << opened.error().message();
    EXPECT_FALSE(journal.damaged());
    EXPECT_NE(journal.unwritable(), "");
    EXPECT_EQ(journal.seen("c1"), Seen::No);
    Result<void> adopted = journal.adopt({"kept1"}, kT0);
    EXPECT_TRUE(!adopted.ok() && adopted.error().is(JournalErrc::Write));
    EXPECT_EQ(journal.seen("kept1"), Seen::Ran) << "an adopted id is on record in memory at once";
    Result<void> recorded = journal.record("c1", dg("1"), kT0);
    ASSERT_FALSE(recorded.ok());
    EXPECT_TRUE(recorded.error().is(JournalErrc::Write)) << recorded.error().message();
    EXPECT_EQ(journal.seen("c1"), Seen::No);
    EXPECT_FALSE(journal.damaged());
  }
  EXPECT_EQ(logs.count("run journal damaged"), 0) << logs.text();
  ASSERT_TRUE(journal.record("c1", dg("1"), kT0).ok()) << "room again: the next command is recorded";
  EXPECT_EQ(journal.unwritable(), "");
  Opened again(file);
  ASSERT_TRUE(again.result.ok()) << again.result.error().message();
  EXPECT_EQ(again.journal.keys(), keys_of({"kept1", "c1"}));
}

// A damaged journal repaired or moved aside reads back without a restart.
TEST(RunJournal, ADamagedJournalRepairedOrMovedAsideReadsBackOnReopen) {
  for (const bool moved_aside : {true, false}) {
    TempDir dir;
    const auto file = dir.write("run-journal.jsonl", header() + "garbage\n");
    Opened j(file);
    ASSERT_TRUE(j.journal.damaged());
    EXPECT_FALSE(j.journal.reopen(kT0).ok()) << "still damaged";
    EXPECT_TRUE(j.journal.damaged());
    if (moved_aside) {
      std::filesystem::rename(file, dir / "run-journal.jsonl.aside");
    } else {
      dir.write("run-journal.jsonl", header() + ran_line("c0"));
    }
    ASSERT_TRUE(j.journal.reopen(kT0).ok()) << moved_aside;
    EXPECT_FALSE(j.journal.damaged());
    EXPECT_EQ(j.journal.seen("c0"), moved_aside ? Seen::No : Seen::Ran);
    EXPECT_EQ(j.journal.seen("c1"), Seen::No);
    EXPECT_TRUE(j.journal.record("c1", dg("1"), kT0).ok());
  }
}

// Every descriptor the process may hold is taken until it goes out of scope.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit tight = saved_;
    tight.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) taken_.push_back(fd);
  }
  ~NoFreeDescriptors() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// A whole file the process could not open for a while (no free descriptor)
// is no damage: the journal is unwritable, refuses commands retryably, and
// serves at the next try once descriptors are free again, though the file
// itself never changed.
TEST(RunJournal, AFileThatCannotBeOpenedForAWhileIsTriedAgainNotDamaged) {
  TempDir dir;
  vesk::testing::LogCapture logs;
  const auto file = dir.write("run-journal.jsonl", header() + ran_line("c0"));
  RunJournal journal(vesk::testing::held_file(file));
  // The sanitizers' own checks of a logging call need a descriptor the first
  // time; one call beforehand spares them that.
  { Opened damaged(dir.write("damaged.jsonl", "garbage\n")); }
  Result<void> opened = ok();
  {
    NoFreeDescriptors none;
    opened = journal.open(kT0);
  }
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().is(JournalErrc::Write)) << opened.error().message();
  EXPECT_FALSE(journal.damaged()) << journal.damage();
  EXPECT_NE(journal.unwritable(), "");
  ASSERT_TRUE(journal.reopen(kT0).ok()) << "the unchanged file is read again";
  EXPECT_EQ(journal.seen("c0"), Seen::Ran);
  ASSERT_TRUE(journal.record("c1", dg("1"), kT0).ok());
  EXPECT_EQ(journal.unwritable(), "");
}

// A release that could not be written (the file unwritable meanwhile) still
// holds once the file is read again: the gateway asked for the command to
// run again, and the file's older line does not bring back its entry.
TEST(RunJournal, AReleaseNotWrittenHoldsWhenTheFileIsReadAgain) {
  TempDir dir;
  const auto file = dir / "run-journal.jsonl";
  vesk::testing::LogCapture logs;
  Opened j(file);
  ASSERT_TRUE(j.journal.record("c1", dg("1"), kT0).ok());
  ASSERT_TRUE(j.journal.record("c2", dg("2"), kT0).ok());
  {
    FileSizeLimit full(std::filesystem::file_size(file));
    EXPECT_FALSE(j.journal.adopt({"kept1"}, kT0).ok());
    ASSERT_NE(j.journal.unwritable(), "");
    j.journal.release("c1");
    EXPECT_EQ(j.journal.seen("c1"), Seen::No);
  }
  ASSERT_TRUE(j.journal.reopen(kT0).ok());
  EXPECT_EQ(j.journal.seen("c1"), Seen::No) << "released while unwritable";
  EXPECT_EQ(j.journal.seen("c2"), Seen::Ran);
  EXPECT_EQ(j.journal.seen("kept1"), Seen::Ran);
  Opened again(file);
  ASSERT_TRUE(again.result.ok());
  EXPECT_EQ(again.journal.keys(), keys_of({"c2", "kept1"}));
  // Run again, as asked, it is on record again; a later read keeps it.
  ASSERT_TRUE(again.journal.record("c1", dg("1"), kT0).ok());
  Opened third(file);
  EXPECT_EQ(third.journal.seen("c1"), Seen::Ran);
}

// What the damage names (in the log, the health file, the page) stays
// short, whatever the damaged line holds: a line of the earlier shape may be
// megabytes long.
TEST(RunJournal, TheDamageNamedIsShortWhateverTheLineHolds) {
  TempDir dir;
  vesk::testing::LogCapture logs;
  const std::string huge(1'000'000, 'X');
  const auto file = dir.write("run-journal.jsonl", std::string(kLegacyHeaderLine) + "\n" + R"({"op":")" + huge +
                                                       R"(","id":"c1","at":1772359200000})" + "\n");
  Opened j(file);
  ASSERT_TRUE(j.journal.damaged());
  EXPECT_LT(j.journal.damage().size(), 1000u) << j.journal.damage().substr(0, 200);
  EXPECT_NE(j.journal.damage().find("line 2"), std::string::npos) << j.journal.damage().substr(0, 200);
  EXPECT_LT(logs.text().size(), 10'000u);
}

}  // namespace
}  // namespace vesk::run_journal

namespace vesk::run_journal {
namespace {

// The readers of the earlier releases, as they were: after their header,
// every line an object of exactly these members (the previous release's
// knows "finished" too), the operation one of these, the keys and digests
// SHA-256 hex; any other line is damage. What they make of the lines: the
// keys on record, their times, and (the previous release) whether each
// finished: a bare "ran" line is a command started and not known to have
// finished, a "finished" line or member says it did.
struct EarlierLine {
  std::string op;
  std::string id_sha256;
  std::int64_t at = 0;
  std::string sha256;
  std::optional<bool> finished;
};

inline auto json_describe(json::Of<EarlierLine>) {
  using L = EarlierLine;
  return json::record<L>("RunJournalLine", json::required("op", &L::op), json::required("id_sha256", &L::id_sha256),
                         json::optional("at", &L::at), json::optional("sha256", &L::sha256).omit_empty(),
                         json::optional("finished", &L::finished))
      .refuse_unknown()
      .objects_only();
}

enum class Earlier {
  Previous,  // wrote a bare "ran" before a handler started and "finished" when it returned
  Before,    // knew nothing of a handler's end
};

struct EarlierReading {
  std::string damage;  // empty: it read
  std::map<std::string, std::int64_t> seen_at;
  std::map<std::string, bool> finished;
};

EarlierReading read_as(Earlier release, const std::string& text) {
  EarlierReading out;
  std::size_t number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a torn tail: dropped
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (++number == 1) {
      if (line != kHeaderLine) return {"not a run journal", {}, {}};
      continue;
    }
    Result<EarlierLine> read = json::read_text<EarlierLine>(line);
    const auto hex = [](const std::string& t) {
      return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    const std::string where = "line " + std::to_string(number) + ": ";
    if (!read.ok()) return {where + read.error().message(), {}, {}};
    if (release == Earlier::Before && read->finished) return {where + "unknown field finished", {}, {}};
    if (!hex(read->id_sha256) || (!read->sha256.empty() && !hex(read->sha256))) {
      return {where + "not a digest", {}, {}};
    }
    const std::string& key = read->id_sha256;
    if (read->op == "ran") {
      out.seen_at[key] = read->at;
      out.finished[key] = read->finished.value_or(false);
    } else if (read->op == "seen") {
      if (auto it = out.seen_at.find(key); it != out.seen_at.end()) it->second = read->at;
    } else if (read->op == "released") {
      out.seen_at.erase(key);
      out.finished.erase(key);
    } else if (read->op == "finished" && release == Earlier::Previous) {
      if (out.finished.count(key)) out.finished[key] = true;
    } else {
      return {where + "unknown variant " + read->op, {}, {}};
    }
  }
  return out;
}

// A roll-back to the previous release reads what this one wrote, every way
// it writes (a run, its end, a command cut short, an offer, a release, ids
// adopted, a rewrite), without damage, and knows every command on record,
// at its own time, and whether it finished, as this one does: none runs
// twice, none is forgotten early, a finished one is answered as run and
// one cut short as not known. The release before it, which knew nothing
// of a handler's end, reads the end's line as damage (and then runs
// nothing until the file is moved aside), as the README says.
TEST(RunJournal, ThePreviousReleaseReadsWhatThisOneWritesAsItMeantIt) {
  TempDir dir;
  const auto file = dir / "run-journal.jsonl";
  const std::int64_t t0 = std::chrono::duration_cast<std::chrono::milliseconds>(kT0.time_since_epoch()).count();
  auto check = [&file, t0](const char* when) {
    const std::string text = TempDir::read(file).value_or("");
    const EarlierReading read = read_as(Earlier::Previous, text);
    ASSERT_EQ(read.damage, "") << when;
    EXPECT_EQ(read.seen_at.size(), 3u) << when;
    for (const char* id : {"done", "cut", "kept"}) {
      ASSERT_TRUE(read.seen_at.count(id_key(id))) << when << ": " << id;
      EXPECT_GE(read.seen_at.at(id_key(id)), t0) << when << ": " << id;
    }
    EXPECT_TRUE(read.finished.at(id_key("done"))) << when;
    EXPECT_TRUE(read.finished.at(id_key("kept"))) << when;
    EXPECT_FALSE(read.finished.at(id_key("cut"))) << when;
    EXPECT_EQ(read.seen_at.count(id_key("released")), 0u) << when;
    EXPECT_NE(read_as(Earlier::Before, text).damage, "") << when;
  };
  {
    Opened j(file);
    ASSERT_TRUE(j.journal.record("done", dg("1"), kT0).ok());
    ASSERT_TRUE(j.journal.record("cut", dg("2"), kT0).ok());
    ASSERT_TRUE(j.journal.record("released", dg("3"), kT0).ok());
    j.journal.finish("done");
    j.journal.finish("released");
    j.journal.release("released");
    j.journal.refresh("cut", kT0 + 1min);
    ASSERT_TRUE(j.journal.adopt({"kept"}, kT0).ok());
  }
  check("as appended");
  // A rewrite (an entry past its age) writes the same.
  ASSERT_TRUE(RunJournal(vesk::testing::held_file(file)).record("old", dg("0"), kT0 - std::chrono::days(40)).ok());
  Opened rewritten(file, kT0 + 1h);
  ASSERT_TRUE(rewritten.result.ok());
  check("rewritten");
  EXPECT_TRUE(rewritten.journal.finished("done"));
  EXPECT_FALSE(rewritten.journal.finished("cut"));
}

// An upgrade: a file whose head names no form is an earlier release's, and
// there a bare "ran" line is a command not known to have finished (the
// previous release wrote it before a handler started; the one before knew
// nothing of a handler's end; a build between wrote it of both meanings).
// An offer of one is then answered as cut short, never as run. What such a
// file says finished reads as finished. The first open rewrites the file
// with a head naming this release's form, every meaning kept.
TEST(RunJournal, EarlierFormsReadABareRanAsNotKnownToHaveFinished) {
  const std::string started = R"(,"sha256":"0000000000000000000000000000000000000000000000000000000000000001")";
  const std::string ended = R"(,"sha256":"0000000000000000000000000000000000000000000000000000000000000002")";
  const auto seen_line = [](const std::string& id, const std::string& more) {
    return R"({"op":"seen","id_sha256":")" + id_key(id) + R"(","at":1772359200000)" + more + "}\n";
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> finished;
    std::vector<std::string> not_known;
  };
  const std::vector<Case> cases{
      {"the previous release's rewrite", header() + ran_line("done", R"(,"finished":true)") + ran_line("cut"),
       {"done"}, {"cut"}},
      {"the previous release's lines, a finished line after its run",
       header() + ran_line("done") + ran_line("cut") + R"({"op":"finished","id_sha256":")" + id_key("done") +
           R"(","at":0})" "\n",
       {"done"}, {"cut"}},
      {"the release before it, which knew nothing of a handler's end",
       header() + ran_line("a", R"(,"sha256":")" + dg("a") + "\"") + ran_line("b") + seen_line("a", ""), {}, {"a", "b"}},
      {"a build that marked a handler's end in seen lines",
       header() + ran_line("done") + seen_line("done", started) + seen_line("done", ended) + ran_line("cut") +
           seen_line("cut", started) + ran_line("bare"),
       {"done"}, {"cut", "bare"}},
  };
  Limits limits;
  limits.max_age = std::chrono::days(365 * 100);
  for (const Case& c : cases) {
    TempDir dir;
    const auto file = dir.write("run-journal.jsonl", c.bytes);
    for (const char* when : {"read", "rewritten and read again"}) {
      Opened j(file, kT0, limits);
      ASSERT_TRUE(j.result.ok()) << c.name << ", " << when << ": " << j.result.error().message();
      for (const std::string& id : c.finished) {
        EXPECT_EQ(j.journal.seen(id), Seen::Ran) << c.name << ", " << when << ": " << id;
        EXPECT_TRUE(j.journal.finished(id)) << c.name << ", " << when << ": " << id;
      }
      for (const std::string& id : c.not_known) {
        EXPECT_EQ(j.journal.seen(id), Seen::Ran) << c.name << ", " << when << ": " << id;
        EXPECT_FALSE(j.journal.finished(id)) << c.name << ", " << when << ": " << id;
      }
    }
    const std::string rewritten = TempDir::read(file).value_or("");
    EXPECT_TRUE(rewritten.starts_with(header() + R"({"op":"released","id_sha256":")" + std::string(64, '0') +
                                      R"(","at":3})" "\n"))
        << c.name << ": the head names the form\n"
        << rewritten;
  }
}

// The previous release's own journal, written by its program (tests/e2e/
// data/previous-release): what it said finished ("done", "made", "kept")
// reads as finished, the print its stop cut short ("cut") as started and not
// known to have finished, before and after the first open rewrites it; and
// the rewrite still reads, to that release's own rules, as it meant it.
TEST(RunJournal, ThePreviousReleasesOwnJournalReadsAsItMeantIt) {
  const std::string bytes =
      TempDir::read(vesk::testing::source_root() / "tests/e2e/data/previous-release/run-journal.jsonl").value_or("");
  ASSERT_FALSE(bytes.empty());
  const EarlierReading before = read_as(Earlier::Previous, bytes);
  ASSERT_EQ(before.damage, "");
  ASSERT_FALSE(before.finished.at(id_key("cut")));
  TempDir dir;
  const auto file = dir.write("run-journal.jsonl", bytes);
  Limits limits;
  limits.max_age = std::chrono::days(365 * 100);
  for (const char* when : {"read", "rewritten and read again"}) {
    Opened j(file, kT0, limits);
    ASSERT_TRUE(j.result.ok()) << when << ": " << j.result.error().message();
    for (const char* id : {"done", "made", "kept", "cut"}) EXPECT_EQ(j.journal.seen(id), Seen::Ran) << when << ": " << id;
    for (const char* id : {"done", "made", "kept"}) EXPECT_TRUE(j.journal.finished(id)) << when << ": " << id;
    EXPECT_FALSE(j.journal.finished("cut")) << when;
  }
  const std::string rewritten = TempDir::read(file).value_or("");
  EXPECT_NE(rewritten, bytes);
  const EarlierReading after = read_as(Earlier::Previous, rewritten);
  ASSERT_EQ(after.damage, "");
  EXPECT_EQ(after.finished, before.finished);
}

// What a later release adds (a member, an operation, a later form named in
// the head) is passed over with one warning; what this release knows of the
// file is kept, and the journal serves, appending to the file. The file is
// never rewritten whole, which would lose what was passed over: not when
// entries pass their age, nor when its size would call for it.
TEST(RunJournal, WhatALaterReleaseAddsIsPassedOverAndNeverRewrittenWhole) {
  const std::string key = id_key("c1");
  struct Case {
    const char* name;
    std::string bytes;
    bool c1_on_record;
  };
  const std::vector<Case> cases{
      {"a member it does not know",
       header() + R"({"op":"ran","id_sha256":")" + key + R"(","at":1772359200000,"who":"x"})" + "\n", true},
      {"an operation it does not know",
       header() + ran_line("c0") + R"({"op":"ran-twice","id_sha256":")" + key + "\"}\n", false},
      {"a later header", R"({"journal":"vesk.run-journal/v7"})" "\n" + ran_line("c1"), true},
      // Longer than this release's own header.
      {"a later header of two digits", R"({"journal":"vesk.run-journal/v10"})" "\n" + ran_line("c1"), true},
      {"the latest header there can be", R"({"journal":"vesk.run-journal/v999999999"})" "\n" + ran_line("c1"), true},
      {"a later form named in the head",
       header() + R"({"op":"released","id_sha256":")" + std::string(64, '0') + R"(","at":4})" "\n" + ran_line("c1"),
       true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    vesk::testing::LogCapture logs;
    const auto file = dir.write("run-journal.jsonl", c.bytes);
    {
      Opened j(file);
      ASSERT_TRUE(j.result.ok()) << c.name << ": " << j.result.error().message();
      EXPECT_FALSE(j.journal.damaged()) << c.name;
      EXPECT_EQ(j.journal.seen("c1"), c.c1_on_record ? Seen::Ran : Seen::No) << c.name;
      EXPECT_EQ(logs.count("of a later release passed over"), 1) << c.name << logs.text();
      EXPECT_TRUE(j.journal.record("c2", dg("2"), kT0).ok()) << c.name;
      j.journal.finish("c2");
    }
    // Every entry past its age, which would rewrite a file of this
    // release's own.
    Opened later(file, kT0 + std::chrono::days(31));
    ASSERT_TRUE(later.result.ok()) << c.name << ": " << later.result.error().message();
    EXPECT_EQ(later.journal.size(), 0u) << c.name;
    const std::string after = TempDir::read(file).value_or("");
    EXPECT_TRUE(after.starts_with(c.bytes)) << c.name << ": rewritten\n" << after;
    EXPECT_NE(after.find(id_key("c2")), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace vesk::run_journal
