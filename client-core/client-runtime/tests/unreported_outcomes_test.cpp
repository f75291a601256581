#include "client-core/client-runtime/unreported_outcomes.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "client-core/client-runtime/tests/journal_keys.h"
#include "client-core/run-journal/run_journal.h"
#include "json/core/reader.h"
#include "json/core/writer.h"

#include "tests/support/held_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"

namespace vesk::client_runtime {
namespace {

using run_journal::id_key;
using testing::keys_of;
using vesk::testing::TempDir;

OutcomeReport completed(json::Value result) { return {true, std::move(result), {}, false, std::nullopt}; }
OutcomeReport failed(std::string text, bool terminal, std::optional<json::Value> payload = std::nullopt) {
  return {false, {}, std::move(text), terminal, std::move(payload)};
}

struct stat stat_of(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st;
}

std::string entry(const std::string& id) {
  return R"({"command_id":")" + id + R"(","completed":true,"result":null})";
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// Heap bytes in use now, as the address sanitizer counts them; nothing in a
// build without it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
std::optional<std::size_t> heap_in_use() {
  if (__sanitizer_get_current_allocated_bytes == nullptr) return std::nullopt;
  return __sanitizer_get_current_allocated_bytes();
}

// Bytes this process has written through system calls so far.
std::uint64_t bytes_written_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

TEST(UnreportedOutcomes, KeptOutcomesOutliveTheProcessInAnOwnerOnlyFile) {
  vesk::testing::TempDir dir;
  const auto file = dir / "unreported-outcomes.json";
  const json::Value receipt = json::Object{{"printed", true}, {"bytes", 1234567890123}, {"ratio", 0.1}};
  {
    UnreportedOutcomes kept(vesk::testing::held_file(file));
    kept.keep("c1", completed(receipt));
    kept.keep("c2", failed("printer offline", false));
    kept.keep("c3", failed("queue missing", true, json::Value(nullptr)));  // a rejection whose payload is null
    ASSERT_TRUE(kept.save().ok());
    EXPECT_EQ(stat_of(file).st_mode & 0777, 0600u);
    // A later save adds what changed to the same file, and leaves no
    // temporary behind.
    const ino_t before = stat_of(file).st_ino;
    const auto size = std::filesystem::file_size(file);
    kept.drop("c2");
    ASSERT_TRUE(kept.save().ok());
    EXPECT_EQ(stat_of(file).st_ino, before);
    EXPECT_LT(std::filesystem::file_size(file) - size, 100u);
    EXPECT_EQ(stat_of(file).st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"unreported-outcomes.json"});
  }

  // The next process, and the one after it, which appends to what it read.
  {
    UnreportedOutcomes again(vesk::testing::held_file(file));
    EXPECT_EQ(again.load(), keys_of({"c1", "c3"}));
    EXPECT_EQ(again.ids(), (std::vector<std::string>{"c1", "c3"}));
    EXPECT_EQ(again.find("c1"), completed(receipt));
    EXPECT_EQ(again.find("c3"), failed("queue missing", true, json::Value(nullptr)));
    EXPECT_EQ(again.find("c2"), std::nullopt);
    again.keep("c4", completed(json::Value(4)));
    ASSERT_TRUE(again.save().ok());
  }
  UnreportedOutcomes third(vesk::testing::held_file(file));
  third.load();
  EXPECT_EQ(third.ids(), (std::vector<std::string>{"c1", "c3", "c4"}));
}

// The store is reached through its folder as held when the agent started:
// the folder's name re-pointed since (moved aside, a link to another folder
// in its place) leads none of its reads or writes elsewhere.
TEST(UnreportedOutcomes, AStateFolderRePointedAfterTheStartKeepsItsOutcomes) {
  vesk::testing::TempDir dir;
  const auto file = dir / "state/unreported-outcomes.json";
  UnreportedOutcomes kept(vesk::testing::held_file(file));
  std::filesystem::rename(dir / "state", dir / "moved");
  std::filesystem::create_directory(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "state");

  EXPECT_TRUE(kept.load().empty());
  kept.keep("c1", failed("printer offline", false));
  ASSERT_TRUE(kept.save().ok());
  EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{});
  UnreportedOutcomes again(vesk::testing::held_file(dir / "moved/unreported-outcomes.json"));
  again.load();
  EXPECT_EQ(again.ids(), std::vector<std::string>{"c1"});
}

TEST(UnreportedOutcomes, AtMostSixtyFourAreKeptTheOldestGivenUp) {
  vesk::testing::TempDir dir;
  const auto file = dir / "unreported-outcomes.json";
  UnreportedOutcomes kept(vesk::testing::held_file(file));
  for (int i = 0; i < 70; ++i) kept.keep("c" + std::to_string(i), failed("x", false));
  ASSERT_TRUE(kept.save().ok());
  UnreportedOutcomes again(vesk::testing::held_file(file));
  again.load();
  const auto ids = again.ids();
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids.front(), "c6");
  EXPECT_EQ(ids.back(), "c69");
  EXPECT_EQ(again.given_up_keys(), keys_of({"c0", "c1", "c2", "c3", "c4", "c5"}));
}

TEST(UnreportedOutcomes, AFileThatDoesNotLoadCountsAsEmptyWithAWarning) {
  const UnreportedOutcomes::Limits small{64 * 1024};
  std::string many = R"({"outcomes":[)";
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + entry("c" + std::to_string(i));
  many += "]}";
  std::string many_given_up = R"({"outcomes":[],"given_up":[)";
  for (int i = 0; i < 257; ++i) many_given_up += std::string(i ? "," : "") + entry("g" + std::to_string(i));
  many_given_up += "]}";
  const std::string header = R"({"unreported":"vesk.unreported-outcomes/v2"})";
  const std::string good = R"({"op":"kept","command_id":"c1","report":{"completed":true}})";
  const std::string key = id_key("c1");
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"not JSON", "{\"outcomes\":["},
      {"empty", ""},
      {"another shape", R"([{"command_id":"c1","completed":true}])"},
      {"a list that is no list", R"({"outcomes":{"c1":{}}})"},
      {"an unknown member", R"({"outcomes":[{"command_id":"c1","completed":true,"run":"again"}]})"},
      {"a wrong type", R"({"outcomes":[{"command_id":"c1","completed":"yes"}]})"},
      {"no command id", R"({"outcomes":[{"completed":true}]})"},
      {"an id kept twice", R"({"outcomes":[)" + entry("c1") + "," + entry("c1") + "]}"},
      {"more than 64", many},
      {"not UTF-8", "{\"outcomes\":[{\"command_id\":\"c\xff\",\"completed\":true}]}"},
      {"nested past the reader's depth", R"({"outcomes":[{"command_id":"c1","completed":true,"result":)" +
                                             std::string(5000, '[') + std::string(5000, ']') + "}]}"},
      {"given-up ids that are no list", R"({"outcomes":[],"given_up":"c1"})"},
      {"a given-up outcome that is no object", R"({"outcomes":[],"given_up":[1]})"},
      {"given-up bare ids beside an unknown member", R"({"outcomes":[],"given_up":["c1"],"x":1})"},
      {"a given-up outcome without a command id", R"({"outcomes":[],"given_up":[{"completed":true}]})"},
      {"an id given up twice", R"({"outcomes":[],"given_up":[)" + entry("c1") + "," + entry("c1") + "]}"},
      {"more than 256 given up", many_given_up},
      {"larger than the limit", R"({"outcomes":[],"given_up":[")" + std::string(128 * 1024, 'g') + "\"]}"},
      {"a line in the middle that is no entry", header + "\n" + good + "\nnot json\n" + good + "\n"},
      {"a given-up entry under no digest", header + "\n" + R"({"op":"given_up","id_sha256":"c1","report":{"completed":true}})" + "\n"},
      {"a kept entry without its report", header + "\n" + R"({"op":"kept","command_id":"c1"})" + "\n"},
      {"a kept entry under a digest", header + "\n" + R"({"op":"kept","id_sha256":")" + key + R"(","report":{"completed":true}})" + "\n"},
      {"a line longer than any entry", header + "\n" + std::string(small.budget_bytes + 1, ' ') + "\n"},
      {"the header after the first line", good + "\n" + header + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::testing::TempDir dir;
    const auto file = dir.write("unreported-outcomes.json", c.content);
    vesk::testing::LogCapture logs;
    UnreportedOutcomes kept(vesk::testing::held_file(file), small);
    kept.keep("earlier", failed("x", false));  // what memory held is replaced too
    EXPECT_TRUE(kept.load().empty());
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(logs.count("kept outcomes file unreadable ("), 1) << logs.text();
    // The next save replaces the damaged file.
    kept.keep("c9", failed("x", false));
    ASSERT_TRUE(kept.save().ok());
    UnreportedOutcomes again(vesk::testing::held_file(file), small);
    again.load();
    EXPECT_EQ(again.ids(), std::vector<std::string>{"c9"});
  }

  // A folder where the file should be: the same.
  vesk::testing::TempDir dir;
  std::filesystem::create_directories(dir / "unreported-outcomes.json");
  vesk::testing::LogCapture logs;
  UnreportedOutcomes kept(vesk::testing::held_file(dir / "unreported-outcomes.json"));
  kept.load();
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(logs.count("kept outcomes file unreadable ("), 1) << logs.text();
}

// What a later release adds is passed over: a kind of line, or a line whose
// own members it does not know, with one warning; a member of a report,
// unread, the outcome kept with what this release knows of it.
TEST(UnreportedOutcomes, LinesOfALaterReleaseArePassedOverWithAWarning) {
  const std::string header = R"({"unreported":"vesk.unreported-outcomes/v2"})";
  const std::string content =
      header + "\n" + R"({"op":"kept","command_id":"c1","report":{"completed":true}})" + "\n" +
      R"({"op":"parked","id_sha256":")" + id_key("c2") + "\"}\n" +
      R"({"op":"kept","command_id":"c3","report":{"completed":true},"tries":2})" + "\n" +
      R"({"op":"kept","command_id":"c4","report":{"completed":true,"signed":"x"}})" + "\n";
  vesk::testing::TempDir dir;
  const auto file = dir.write("unreported-outcomes.json", content);
  vesk::testing::LogCapture logs;
  UnreportedOutcomes kept(vesk::testing::held_file(file));
  EXPECT_EQ(kept.load(), (std::vector<std::string>{id_key("c1"), id_key("c4")}));
  EXPECT_EQ(kept.ids(), (std::vector<std::string>{"c1", "c4"}));
  ASSERT_TRUE(kept.find("c4").has_value());
  EXPECT_TRUE(kept.find("c4")->completed);
  EXPECT_EQ(logs.count("lines of a later release passed over"), 1) << logs.text();
  EXPECT_EQ(logs.count("unreadable"), 0) << logs.text();
}

// The previous release's own kept outcomes, written by its program (tests/
// e2e/data/previous-release): the print whose report failed ("kept") loads
// as that release kept it, a completion with its result, and nothing is
// passed over or unreadable.
TEST(UnreportedOutcomes, ThePreviousReleasesOwnKeptOutcomesLoad) {
  const std::optional<std::string> bytes =
      TempDir::read(vesk::testing::source_root() / "tests/e2e/data/previous-release/unreported-outcomes.json");
  ASSERT_TRUE(bytes.has_value());
  TempDir dir;
  const auto file = dir.write("unreported-outcomes.json", *bytes);
  vesk::testing::LogCapture logs;
  UnreportedOutcomes kept(vesk::testing::held_file(file));
  EXPECT_EQ(kept.load(), keys_of({"kept"}));
  const std::optional<OutcomeReport> report = kept.find("kept");
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->completed);
  EXPECT_TRUE(report->result.is_object()) << json::write_compact(report->result);
  EXPECT_EQ(logs.count("unreadable"), 0) << logs.text();
  EXPECT_EQ(logs.count("passed over"), 0) << logs.text();
}

// A later release's file (a later form named in its header, a kind of line
// this one does not know, or a file of a later form it cannot read at all)
// keeps what this release passed over: it is read for what this release
// knows and only appended to. The first outcome kept after it, and lines no
// longer needed outweighing the live ones, leave every byte of it in place;
// a save that could only write it whole (no room left to append) fails,
// memory holding the outcome, and leaves the file as it is.
TEST(UnreportedOutcomes, ALaterReleasesFileIsOnlyAppendedToNeverRewrittenWhole) {
  const std::string kept_c1 = R"({"op":"kept","command_id":"c1","report":{"completed":true}})" "\n";
  const std::string parked = R"({"op":"parked","id_sha256":")" + id_key("c2") + "\"}\n";
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> loaded;
  } cases[] = {
      {"a later form in the header", R"({"unreported":"vesk.unreported-outcomes/v3"})" "\n" + kept_c1 + parked,
       {"c1"}},
      {"a kind of line of a later release", R"({"unreported":"vesk.unreported-outcomes/v2"})" "\n" + kept_c1 + parked,
       {"c1"}},
      {"the latest form there can be in the header",
       R"({"unreported":"vesk.unreported-outcomes/v999999999"})" "\n" + kept_c1 + parked, {"c1"}},
      {"a later form this release cannot read",
       R"({"unreported":"vesk.unreported-outcomes/v3"})" "\n" "[\"a list\"]\n", {}},
  };
  const std::string big(100 * 1024, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::testing::TempDir dir;
    const auto file = dir.write("unreported-outcomes.json", c.bytes);
    {
      UnreportedOutcomes kept(vesk::testing::held_file(file));
      kept.load();
      EXPECT_EQ(kept.ids(), c.loaded);
      kept.keep("c9", failed("x", false));
      const Result<void> saved = kept.save();
      if (c.loaded.empty()) {
        EXPECT_FALSE(saved.ok());
        EXPECT_EQ(TempDir::read(file), c.bytes);
        continue;
      }
      ASSERT_TRUE(saved.ok()) << saved.error().message();
      EXPECT_TRUE(TempDir::read(file).value_or("").starts_with(c.bytes));
      // 1.5 MiB of lines no longer needed, past the 2 bytes of live ones.
      for (int i = 0; i < 15; ++i) {
        kept.keep("t", failed(big, false));
        kept.drop("t");
        ASSERT_TRUE(kept.save().ok());
      }
      EXPECT_TRUE(TempDir::read(file).value_or("").starts_with(c.bytes));
    }
    UnreportedOutcomes again(vesk::testing::held_file(file));
    again.load();
    std::vector<std::string> ids = c.loaded;
    ids.push_back("c9");
    EXPECT_EQ(again.ids(), ids);

    // No room left to append under a smaller budget: not written whole.
    const auto small_file = dir.write("small/unreported-outcomes.json", c.bytes);
    UnreportedOutcomes small(vesk::testing::held_file(small_file), UnreportedOutcomes::Limits{64 * 1024});
    small.load();
    Result<void> saved = ok();
    for (int i = 0; saved.ok() && i < 10; ++i) {
      small.keep("s" + std::to_string(i), failed(std::string(40 * 1024, 'y'), false));
      saved = small.save();
    }
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().message().find("not rewritten whole"), std::string::npos) << saved.error().message();
    EXPECT_TRUE(TempDir::read(small_file).value_or("").starts_with(c.bytes));
    EXPECT_FALSE(small.empty()) << "memory holds the outcomes";
  }
}

// A named pipe at the file's name has no writer: reading it would wait for
// one, and the session's start with it. It counts as unreadable at once, and
// the next save puts a file in its place.
TEST(UnreportedOutcomes, ANamedPipeAtTheNameIsUnreadableWithoutWaiting) {
  vesk::testing::TempDir dir;
  const auto file = dir / "unreported-outcomes.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  vesk::testing::LogCapture logs;
  UnreportedOutcomes kept(vesk::testing::held_file(file));
  auto loading = std::async(std::launch::async, [&kept] { return kept.load(); });
  if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // A writer lets the waiting open go on, so the test ends either way.
    ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
    ADD_FAILURE() << "load waits for a writer of the named pipe";
  }
  EXPECT_TRUE(loading.get().empty());
  EXPECT_EQ(logs.count("kept outcomes file unreadable (not a regular file)"), 1) << logs.text();
  kept.keep("c1", completed(json::Value(1)));
  ASSERT_TRUE(kept.save().ok());
  EXPECT_TRUE(S_ISREG(stat_of(file).st_mode));
  UnreportedOutcomes again(vesk::testing::held_file(file));
  again.load();
  EXPECT_EQ(again.ids(), std::vector<std::string>{"c1"});
}

// A crash while a save appends leaves its line cut short: the lines before
// it load, the cut one is dropped, and the file goes on from there.
TEST(UnreportedOutcomes, ALastLineCutShortByACrashIsDropped) {
  vesk::testing::TempDir dir;
  const auto file = dir / "unreported-outcomes.json";
  {
    UnreportedOutcomes kept(vesk::testing::held_file(file));
    kept.keep("c1", completed(json::Value(1)));
    ASSERT_TRUE(kept.save().ok());
    kept.keep("c2", completed(json::Value(2)));
    ASSERT_TRUE(kept.save().ok());
  }
  std::filesystem::resize_file(file, std::filesystem::file_size(file) - 5);
  vesk::testing::LogCapture logs;
  UnreportedOutcomes again(vesk::testing::held_file(file));
  EXPECT_EQ(again.load(), keys_of({"c1"}));
  EXPECT_EQ(logs.count("a last line cut short by a crash was dropped"), 1) << logs.text();
  EXPECT_EQ(logs.count("unreadable"), 0) << logs.text();
  again.keep("c3", completed(json::Value(3)));
  ASSERT_TRUE(again.save().ok());
  UnreportedOutcomes third(vesk::testing::held_file(file));
  third.load();
  EXPECT_EQ(third.ids(), (std::vector<std::string>{"c1", "c3"}));
  EXPECT_EQ(third.find("c3"), completed(json::Value(3)));
}

// An outcome given up stays behind under its id's digest, in memory and in
// the file, so that a command the gateway goes on offering (with its id)
// never runs again and is answered; taken at last, it is forgotten. A small
// one (a print's result) is kept whole; a large one reduced, a completion
// then answered as a failure that says its result was not kept, never as a
// success without it. The given-up outcomes are bounded, the oldest
// forgotten first.
TEST(UnreportedOutcomes, GivenUpOutcomesAreKeptWholeOrReducedUnderTheirIdsDigest) {
  vesk::testing::TempDir dir;
  const auto file = dir / "unreported-outcomes.json";
  const OutcomeReport rejected = failed(std::string(5000, 'e'), true, json::Value(json::Object{{"why", 1}}));
  const OutcomeReport rejected_reduced = failed(std::string(UnreportedOutcomes::kReducedErrorChars, 'e'), true);
  const OutcomeReport printed = completed(json::Object{{"printed", true}});
  const OutcomeReport inferred = completed(json::Object{{"text", std::string(5000, 'a')}});
  const OutcomeReport not_kept = failed(std::string(kResultNotKept), true);
  const std::string long_id(100'000, 'L');
  {
    UnreportedOutcomes kept(vesk::testing::held_file(file));
    kept.keep("c1", rejected);
    kept.keep("c2", printed);
    kept.keep("c3", printed);
    kept.keep("c4", inferred);
    kept.keep(long_id, printed);
    kept.give_up("c1");
    kept.give_up("c3");
    kept.give_up("c4");
    kept.give_up(long_id);
    kept.give_up("c9");  // not kept: nothing to give up
    EXPECT_EQ(kept.ids(), std::vector<std::string>{"c2"});
    EXPECT_TRUE(kept.given_up("c1"));
    EXPECT_FALSE(kept.given_up("c2"));
    EXPECT_FALSE(kept.given_up("c9"));
    EXPECT_TRUE(kept.given_up(long_id));
    EXPECT_EQ(kept.find("c1"), std::nullopt);
    EXPECT_EQ(kept.find_given_up("c1"), rejected_reduced);
    EXPECT_EQ(kept.find_given_up("c3"), printed);
    EXPECT_EQ(kept.find_given_up("c4"), not_kept);
    EXPECT_EQ(kept.find_given_up(long_id), printed);
    // The long id is held as its digest alone.
    EXPECT_LT(kept.held_bytes(), 8u * 1024);
    ASSERT_TRUE(kept.save().ok());
  }
  UnreportedOutcomes again(vesk::testing::held_file(file));
  again.load();
  EXPECT_LT(std::filesystem::file_size(file), 110'000u + 8 * 1024);
  EXPECT_EQ(again.ids(), std::vector<std::string>{"c2"});
  EXPECT_EQ(again.given_up_keys(), keys_of({"c1", "c3", "c4", long_id}));
  EXPECT_EQ(again.find_given_up("c1"), rejected_reduced);
  EXPECT_EQ(again.find_given_up("c3"), printed);
  EXPECT_EQ(again.find_given_up("c4"), not_kept);
  EXPECT_TRUE(again.given_up(long_id));
  again.drop("c1");  // the gateway took it
  EXPECT_FALSE(again.given_up("c1"));
  EXPECT_EQ(again.given_up_keys(), keys_of({"c3", "c4", long_id}));

  // Past the bound the oldest is forgotten; an outcome pushed out of the
  // kept ones by newer ones is given up with its outcome.
  UnreportedOutcomes many;
  for (std::size_t i = 0; i < UnreportedOutcomes::kMaxGivenUp + 2; ++i) {
    many.keep("g" + std::to_string(i), failed("x", false));
    many.give_up("g" + std::to_string(i));
  }
  const auto keys = many.given_up_keys();
  ASSERT_EQ(keys.size(), UnreportedOutcomes::kMaxGivenUp);
  EXPECT_EQ(keys.front(), id_key("g2"));
  UnreportedOutcomes full;
  for (std::size_t i = 0; i <= UnreportedOutcomes::kMaxKept; ++i) full.keep("c" + std::to_string(i), failed("x", false));
  EXPECT_EQ(full.given_up_keys(), keys_of({"c0"}));
  EXPECT_EQ(full.find_given_up("c0"), failed("x", false));
}

// Files written before this shape still load, and are rewritten in it.
TEST(UnreportedOutcomes, FilesOfTheEarlierShapesLoadAndAreRewritten) {
  vesk::testing::TempDir dir;
  const auto file = dir.write("unreported-outcomes.json",
                              R"({"outcomes":[{"command_id":"c1","completed":true,"result":{"printed":true},)"
                              R"("error":"","terminal":false,"with_payload":false,"response_payload":null}],)"
                              R"("given_up":[{"command_id":"g1","completed":false,"error":"no","terminal":true}]})");
  {
    UnreportedOutcomes kept(vesk::testing::held_file(file));
    EXPECT_EQ(kept.load(), keys_of({"c1", "g1"}));
    EXPECT_EQ(kept.find("c1"), completed(json::Object{{"printed", true}}));
    EXPECT_EQ(kept.find_given_up("g1"), failed("no", true));
    ASSERT_TRUE(kept.save().ok());
  }
  EXPECT_TRUE(vesk::testing::TempDir::read(file)->starts_with(R"({"unreported":"vesk.unreported-outcomes/v2"})"));
  UnreportedOutcomes rewritten(vesk::testing::held_file(file));
  rewritten.load();
  EXPECT_EQ(rewritten.find("c1"), completed(json::Object{{"printed", true}}));
  EXPECT_EQ(rewritten.find_given_up("g1"), failed("no", true));

  // The shape that kept given-up outcomes as bare ids (the empty one
  // included): its kept outcomes load; the ids hold no outcome, but their
  // commands ran: load names them, with every other, for the run journal.
  vesk::testing::LogCapture logs;
  const auto bare = dir.write("bare-ids.json", R"({"outcomes":[)" + entry("c1") + R"(],"given_up":["g1",""]})");
  UnreportedOutcomes with_ids(vesk::testing::held_file(bare));
  EXPECT_EQ(with_ids.load(), keys_of({"g1", "", "c1"}));
  EXPECT_EQ(with_ids.ids(), std::vector<std::string>{"c1"});
  EXPECT_TRUE(with_ids.given_up_keys().empty());
  EXPECT_EQ(logs.count("kept outcomes file of an earlier shape: its given-up ids go into the run journal"), 1)
      << logs.text();
  EXPECT_EQ(logs.count("unreadable"), 0) << logs.text();
}

// One budget in bytes over kept and given-up outcomes together. Past it the
// oldest given-up outcomes go first, then the oldest kept ones are given up
// (small, under their digests), each logged once; an outcome too large to
// keep whole is kept reduced, and one whose id alone passes the budget is
// given up at once. What the file holds after a restart is what memory held.
TEST(UnreportedOutcomes, OutcomesAreBoundedByBytesTheOldestGoingFirst) {
  const UnreportedOutcomes::Limits limits{1024 * 1024};
  const std::string k1(400'000, '1'), k2(400'000, '2'), k3(400'000, '3');
  struct Row {
    const char* name;
    std::vector<std::string> given_up_before;  // given up, in order, before the kept ones
    std::vector<std::string> kept_before;
    std::string kept_now;
    std::vector<std::string> kept_after;
    std::vector<std::string> given_up_after;
    int forgotten_logged;
    int given_up_logged;
  };
  const Row rows[] = {
      {"room enough", {"g1"}, {k1}, k2, {k1, k2}, {"g1"}, 0, 0},
      // Giving up the oldest kept one makes the room; the given-up ones,
      // which would free next to nothing, stay to answer their commands.
      {"the oldest kept is given up, the given-up ones stay", {"g1", "g2"}, {k1, k2}, k3, {k2, k3},
       {"g1", "g2", k1}, 0, 1},
      {"large kept ones one after the other are each given up in turn, none forgotten", {"g1"}, {k1, k2, k3},
       std::string("k4"), {k2, k3, "k4"}, {"g1", k1}, 0, 1},
      {"an id too long to keep is given up at once", {"g1"}, {k1}, std::string(1'100'000, 'x'), {k1},
       {"g1", std::string(1'100'000, 'x')}, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vesk::testing::TempDir dir;
    const auto file = dir / "unreported-outcomes.json";
    vesk::testing::LogCapture logs;
    {
      UnreportedOutcomes kept(vesk::testing::held_file(file), limits);
      for (const auto& id : row.given_up_before) {
        kept.keep(id, failed("gone", true));
        kept.give_up(id);
      }
      for (const auto& id : row.kept_before) kept.keep(id, completed(json::Value(1)));
      ASSERT_TRUE(kept.save().ok());
      kept.keep(row.kept_now, completed(json::Value(2)));
      ASSERT_TRUE(kept.save().ok());
      EXPECT_EQ(kept.ids(), row.kept_after);
      EXPECT_EQ(kept.given_up_keys(), keys_of(row.given_up_after));
      EXPECT_LE(kept.held_bytes(), limits.budget_bytes);
    }
    EXPECT_EQ(logs.count("given-up outcome forgotten: no room"), row.forgotten_logged) << logs.text();
    EXPECT_EQ(logs.count("unreported outcome given up: no room"), row.given_up_logged) << logs.text();
    EXPECT_LE(std::filesystem::file_size(file), 2 * limits.budget_bytes);
    UnreportedOutcomes again(vesk::testing::held_file(file), limits);
    again.load();
    EXPECT_EQ(again.ids(), row.kept_after);
    EXPECT_EQ(again.given_up_keys(), keys_of(row.given_up_after));
  }

  // A result too large to keep whole is kept without it.
  vesk::testing::LogCapture logs;
  UnreportedOutcomes kept(limits);
  kept.keep("big", completed(json::Object{{"content", std::string(1'100'000, 'a')}}));
  EXPECT_EQ(kept.find("big"), failed(std::string(kResultNotKept), true));
  EXPECT_EQ(logs.count("kept outcome too large to keep \u2014 kept without its result"), 1) << logs.text();
}

// The flood: outcomes of distinct commands with ids of a million characters
// that no report can carry, each kept and then given up, as a gateway whose
// front end refuses such request lines makes the agent do. The given-up
// outcomes hold their ids' digests, not the ids; the file stays within its
// cap, and each save writes what changed (about one id a command), not the
// whole store again.
TEST(UnreportedOutcomes, LongIdsLeaveMemoryTheFileAndEverySaveBounded) {
  if (!heap_in_use()) GTEST_SKIP() << "needs the address sanitizer's heap figures";
  vesk::testing::TempDir dir;
  const auto file = dir / "unreported-outcomes.json";
  const std::size_t kIdChars = 1'000'000;
  const int kCommands = 16;
  UnreportedOutcomes kept(vesk::testing::held_file(file));
  kept.load();
  const std::size_t heap_before = *heap_in_use();
  const std::uint64_t written_before = bytes_written_by_process();
  std::size_t heap_most = 0;
  for (int i = 0; i < kCommands; ++i) {
    const std::string id = std::string(kIdChars - 2, 'a' + static_cast<char>(i)) + std::to_string(10 + i);
    kept.keep(id, failed("printer offline", false));
    ASSERT_TRUE(kept.save().ok());
    kept.give_up(id);
    ASSERT_TRUE(kept.save().ok());
    heap_most = std::max(heap_most, *heap_in_use());
    EXPECT_TRUE(kept.given_up(id));
  }
  const std::uint64_t written = bytes_written_by_process() - written_before;
  // The id of the command at hand, a few times over while it is written.
  EXPECT_LT(heap_most - heap_before, 6 * kIdChars);
  EXPECT_LE(written, 3ull * kCommands * kIdChars);
  EXPECT_LE(std::filesystem::file_size(file), 32ull << 20);
  UnreportedOutcomes again(vesk::testing::held_file(file));
  again.load();
  EXPECT_EQ(again.given_up_keys().size(), static_cast<std::size_t>(kCommands));
}

// What the loader refuses in one outcome (too deep, not UTF-8) is kept
// reduced at once, whatever the size; a failure's text is cut and mended.
TEST(UnreportedOutcomes, AnOutcomeTheLoaderWouldRefuseIsKeptReduced) {
  auto nested = [](std::size_t depth) {
    json::Value v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = json::Value(json::Array{std::move(v)});
    return v;
  };
  // The line and its report hold the result: 125 levels fit.
  const std::size_t fits = json::kMaxDepth - 2;
  const struct {
    const char* name;
    OutcomeReport report;
    OutcomeReport loaded;
  } cases[] = {
      {"as deep as the file allows", completed(nested(fits)), completed(nested(fits))},
      {"one level deeper", completed(nested(fits + 1)), failed(std::string(kResultNotKept), true)},
      {"a rejection's payload too deep", failed("no", true, nested(fits + 1)), failed("no", true)},
      {"a text that is not UTF-8", failed("bad \xff " + std::string(1500, 'x'), false),
       failed("bad \xEF\xBF\xBD " + std::string(UnreportedOutcomes::kReducedErrorChars - 6, 'x'), false)},
      {"a result text that is not UTF-8", completed(json::Object{{"out", "\xc3"}}),
       failed(std::string(kResultNotKept), true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::testing::TempDir dir;
    const auto file = dir / "unreported-outcomes.json";
    {
      UnreportedOutcomes kept(vesk::testing::held_file(file));
      kept.keep("c1", c.report);
      kept.keep("g1", c.report);
      kept.give_up("g1");
      ASSERT_TRUE(kept.save().ok());
    }
    vesk::testing::LogCapture logs;
    UnreportedOutcomes again(vesk::testing::held_file(file));
    again.load();
    EXPECT_EQ(logs.count("unreadable"), 0) << logs.text();
    EXPECT_EQ(again.find("c1"), c.loaded);
    EXPECT_EQ(again.find_given_up("g1"), c.loaded);
  }
}

// One rule for the writer and the loader: every outcome kept or given up,
// under any id a command can carry (the empty one included), comes back from
// the file after a restart, whole or reduced, never refused.
TEST(UnreportedOutcomes, EveryOutcomeWrittenLoadsBack) {
  auto nested = [](std::size_t depth) {
    json::Value v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = json::Value(json::Array{std::move(v)});
    return v;
  };
  const std::vector<std::string> ids{"",     "c1",  "a \"quoted\" \\ id", std::string("nul\0in", 6),
                                     "\t\n", "é€😀", std::string(5000, 'l'), "/slash/"};
  const std::vector<OutcomeReport> reports{
      completed(json::Value()),
      completed(json::Object{{"printed", true}, {"ratio", 0.1}, {"n", -0}}),
      completed(nested(json::kMaxDepth)),
      completed(json::Object{{"out", "\xc3"}}),
      failed("", false),
      failed("bad \xff text", true),
      failed(std::string(3000, '\x01'), false, json::Value(nullptr)),
      failed("no", true, nested(json::kMaxDepth)),
      failed("no", true, json::Value(json::Array{"a", 2})),
  };
  for (const bool give_up : {false, true}) {
    SCOPED_TRACE(give_up ? "given up" : "kept");
    for (std::size_t r = 0; r < reports.size(); ++r) {
      SCOPED_TRACE(r);
      vesk::testing::TempDir dir;
      const auto file = dir / "unreported-outcomes.json";
      {
        UnreportedOutcomes kept(vesk::testing::held_file(file));
        for (const auto& id : ids) {
          kept.keep(id, reports[r]);
          ASSERT_TRUE(kept.save().ok());
          if (give_up) kept.give_up(id);
        }
        ASSERT_TRUE(kept.save().ok());
      }
      vesk::testing::LogCapture logs;
      UnreportedOutcomes again(vesk::testing::held_file(file));
      again.load();
      EXPECT_EQ(logs.count("unreadable"), 0) << logs.text();
      if (give_up) {
        EXPECT_EQ(again.given_up_keys(), keys_of(ids));
      } else {
        EXPECT_EQ(again.ids(), ids);
      }
      for (const auto& id : ids) {
        const std::optional<OutcomeReport> back = give_up ? again.find_given_up(id) : again.find(id);
        ASSERT_TRUE(back.has_value()) << id;
        EXPECT_TRUE(*back == reports[r] || *back == reduced_report(reports[r]));
        if (give_up) {
          EXPECT_FALSE(back->completed && back->result.is_null()) << "an empty success";
        }
      }
    }
  }
}

TEST(UnreportedOutcomes, NoFileIsNothingKeptAndSilent) {
  vesk::testing::TempDir dir;
  vesk::testing::LogCapture logs;
  UnreportedOutcomes kept(vesk::testing::held_file(dir / "unreported-outcomes.json"));
  kept.load();
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(logs.text(), "");
  EXPECT_TRUE(kept.persistent());
  EXPECT_FALSE(UnreportedOutcomes().persistent());
}

}  // namespace
}  // namespace vesk::client_runtime
