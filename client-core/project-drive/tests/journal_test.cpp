/*
 * Checks the journal that remembers which files of a recursive watch root were shipped: how its
 * file is named, read, written and replaced. A state goes from record_shipped into a WatchState,
 * then to disk through store_watch_state, either as text from serialize_watch_state or straight
 * from memory, and comes back through load_watch_state. Loading has to agree with read_watch_state
 * on the same text, so several tests run both and compare. Forms the writer does not produce are
 * written by hand, and the tests that touch the disk work in temporary folders of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/digest/digest.h"
#include "client-core/project-drive/errors.h"
#include "client-core/project-drive/journal.h"
#include "tests/support/heap_peak.h"
#include "tests/support/log_capture.h"
#include "tests/support/held_folder.h"
#include "tests/support/temp_dir.h"

namespace vesk::project_drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// As long as a SHA-256 digest in hex. The parentheses matter: with braces the string would hold
// two characters, the one with code 64 and an 'a'.
const std::string kSha(64, 'a');

// One entry as compact JSON. The numbers are passed as text so that a test can put in a token no
// integer would print as, such as 12.0 or a quoted "12". The path is not escaped, so it must not
// hold quotes, backslashes or control characters.
std::string entry_json(std::string_view path, std::string_view size = "12", std::string_view mtime = "1700000000000",
                       std::string_view shipped_at = "1700000001000") {
  return "{\"relative_path\":\"" + std::string(path) + "\",\"sha256\":\"" + kSha + "\",\"size_bytes\":" +
         std::string(size) + ",\"last_seen_mtime_ms\":" + std::string(mtime) + ",\"shipped_at_ms\":" +
         std::string(shipped_at) + "}";
}

// Letters, digits, '-', '.' and '_' stay; another character becomes a single underscore, counted
// by UTF-8 character and not by byte.
TEST(StateFileName, SanitisedIdsOneUnderscorePerCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {"a:b", "a_b"},
      {"x y", "x_y"},
      {"Az09-._", "Az09-._"},
      {"caf\xC3\xA9", "caf_"},         // two bytes, one character
      {"\xF0\x9F\x93\xB7pics", "_pics"},  // four bytes, one character
      {"a/b\\c", "a_b_c"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_id_part(in), out) << in;
  // The project and root parts are sanitised separately and joined with '-': "a:b" and "x y" give
  // a_b-x_y, which the path wraps in "state-" and ".json".
  EXPECT_EQ(state_file_path("/j", state_file_id("a:b", "x y")), fs::path("/j/state-a_b-x_y.json"));
}

// Joining with '-' is ambiguous: project "a-b" with root "c" and project "a" with root "b-c" both
// come to a-b-c. Sharing one file, the two roots would overwrite each other's journal, so both get
// a longer id.
TEST(StateFileName, RootsWhosePlainIdsMeetGetLongerIds) {
  auto recursive = [](std::string project, std::string root) {
    return WatchRoot{std::move(project), std::move(root), "/w", {}, milliseconds(5000), true};
  };
  const WatchRoot flat{"a", "b-c", "/w", {"x.png"}, milliseconds(5000), false};

  testing::LogCapture logs;
  const std::vector<WatchRoot> roots = {recursive("a-b", "c"), recursive("a", "b-c"), recursive("p", "r")};
  const auto ids = state_file_ids(roots);
  // The suffix is the first 16 hex digits of the digest of project, NUL, root. The NUL keeps the
  // pairs apart where '-' does not. The explicit length 5 is needed because a string built from a
  // plain literal would end at the NUL.
  const std::string ab_c = "a-b-c-" + sha256_hex(std::string("a-b\0c", 5)).substr(0, 16);
  const std::string a_bc = "a-b-c-" + sha256_hex(std::string("a\0b-c", 5)).substr(0, 16);
  EXPECT_EQ(ids.at(WatchKey{"a-b", "c"}), ab_c);
  EXPECT_EQ(ids.at(WatchKey{"a", "b-c"}), a_bc);
  EXPECT_NE(ab_c, a_bc);
  EXPECT_EQ(ids.at(WatchKey{"p", "r"}), "p-r");  // no collision: the name files already carry
  // One line for each of the two roots that meet, none for p-r.
  EXPECT_EQ(logs.count("project-drive: watch roots share a state file name"), 2) << logs.text();
  EXPECT_EQ(logs.count("state_file=state-" + ab_c + ".json"), 1) << logs.text();

  // A flat root has no state file, so it takes nothing from a recursive one.
  logs.clear();
  // The flat root's plain id would be a-b-c too. Were it counted, the recursive root would get a
  // suffix and lose the journal it already has under the short name.
  const std::vector<WatchRoot> mixed = {recursive("a-b", "c"), flat};
  const auto mixed_ids = state_file_ids(mixed);
  EXPECT_EQ(mixed_ids.size(), 1u);
  EXPECT_EQ(mixed_ids.at(WatchKey{"a-b", "c"}), "a-b-c");
  EXPECT_EQ(logs.text(), "");
}

// Each text is read from memory and again from a file, and both must give the same state. In the
// array forms the members are taken by position: the state is an array of one, its shipped map,
// and an entry is path, digest, size, last-seen time and shipping time.
TEST(WatchStateFile, LenientFormsLoad) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t entries;
  };
  const Case cases[] = {
      {"byte order mark", "\xEF\xBB\xBF{\"shipped\":{\"a.png\":" + entry_json("a.png") + "}}", 1},
      {"extra member", "{\"version\":3,\"shipped\":{\"a.png\":" + entry_json("a.png") + "}}", 1},
      {"state as an array", "[{\"a.png\":" + entry_json("a.png") + "}]", 1},
      {"entry as an array",
       "{\"shipped\":{\"a.png\":[\"a.png\",\"" + kSha + "\",12,-1500,1700000001000]}}", 1},
      {"negative mtime", "{\"shipped\":{\"a.png\":" + entry_json("a.png", "12", "-86400000") + "}}", 1},
      {"white space", " \n{ \"shipped\" :\t{ } }\r\n", 0},
      {"later duplicate wins",
       "{\"shipped\":{\"a.png\":" + entry_json("a.png", "1") + ",\"a.png\":" + entry_json("a.png", "2") + "}}", 1},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    Result<WatchState> state = read_watch_state(c.text);
    ASSERT_TRUE(state.ok()) << c.name << ": " << state.error().message();
    EXPECT_EQ(state->shipped.size(), c.entries) << c.name;
    // The file is read in pieces, the same forms taken.
    dir.write("state-p-r.json", c.text);
    Result<WatchState> loaded = load_watch_state(testing::held_below(dir.path()), "p-r");
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, *state) << c.name;
  }
  // Distinct values show that each position lands in its own field, and that a time before 1970
  // stays negative.
  EXPECT_EQ(read_watch_state("[{\"a.png\":[\"a.png\",\"" + kSha + "\",12,-1500,7]}]")->shipped.at("a.png"),
            (ShippedEntry{"a.png", kSha, 12, -1500, 7}));
  // The count of one above cannot tell which duplicate was kept; the size can, 1 for the earlier
  // and 2 for the later.
  EXPECT_EQ(read_watch_state("{\"shipped\":{\"a.png\":" + entry_json("a.png", "1") + ",\"a.png\":" +
                             entry_json("a.png", "2") + "}}")
                ->shipped.at("a.png")
                .size_bytes,
            2u);
}

// A file that cannot be parsed gives the Malformed code, with a message that starts with the
// file's full path and then carries the reader's own reason.
TEST(WatchStateFile, MalformedFilesAreErrorsNamingThePath) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // part of the reader's message
  };
  // A state of many pieces, cut short, as a full disk or a crash leaves one.
  WatchState many;
  for (int i = 0; i < 3000; ++i) {
    const std::string path = "p/" + std::to_string(i) + ".png";
    many.shipped[path] = ShippedEntry{path, kSha, 1, 2, 3};
  }
  const std::string whole = serialize_watch_state(many);
  // The first reason stops at "EOF while parsing" so that it holds whether the middle of the text
  // falls inside a string, a map or an entry. In the second, \xC3 opens a two-byte character whose
  // second byte never comes, and this must be reported as an early end, not as bad UTF-8.
  const Case cases[] = {
      {"cut short", whole.substr(0, whole.size() / 2), "EOF while parsing"},
      {"cut inside a character", "{\"shipped\":{\"\xC3", "EOF while parsing a string"},
      {"size as a double", "{\"shipped\":{\"a.png\":" + entry_json("a.png", "12.0") + "}}", "floating point"},
      {"negative unsigned", "{\"shipped\":{\"a.png\":" + entry_json("a.png", "12", "0", "-1") + "}}", "u64"},
      {"null", "null", "expected struct WatchState"},
      {"empty file", "", "EOF while parsing"},
      {"shipped missing", "{\"version\":1}", "missing field `shipped`"},
      {"shipped twice", "{\"shipped\":{},\"shipped\":{}}", "duplicate field `shipped`"},
      {"array of two", "[{},{}]", ""},
      {"empty array", "[]", "expected struct WatchState with 1 element"},
      {"entry of four", "{\"shipped\":{\"a\":[\"a\",\"" + kSha + "\",1,2]}}",
       "expected struct ShippedEntry with 5 elements"},
      {"trailing text", "{\"shipped\":{}} x", "trailing characters"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    dir.write("state-p-r.json", c.text);
    Result<WatchState> state = load_watch_state(testing::held_below(dir.path()), "p-r");
    ASSERT_FALSE(state.ok()) << c.name;
    EXPECT_TRUE(state.error().is(ProjectDriveErrc::Malformed)) << c.name;
    const std::string prefix = "state file " + (dir.path() / "state-p-r.json").string() + " malformed: ";
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // message begins with the prefix.
    EXPECT_EQ(state.error().message().rfind(prefix, 0), 0u) << state.error().message();
    EXPECT_NE(state.error().message().find(c.reason), std::string::npos) << c.name << ": " << state.error().message();
  }
}

TEST(WatchStateFile, EntriesReadOneByOneFailInTheWordsOfTheWholeFilesReading) {
  // The state is read entry by entry; what is wrong with a file is said as
  // reading it whole says it, at the same place, the text's own faults
  // before an entry's.
  const std::string good = "\"a.png\":" + entry_json("a.png");
  // The newline before b.png puts the faulty entry on the second line, so a position counted from
  // the start of that entry would differ from one counted in the whole file. The third and fourth
  // texts hold two faults each, a bad entry and broken syntax after it, and the syntax has to be
  // the one reported.
  const std::string texts[] = {
      "{\"shipped\":{" + good + ",\n\"b.png\":" + entry_json("b.png", "\"12\"") + "}}",
      "{\"shipped\":{" + good + ",\n\"b.png\":{\"sha256\":\"x\"}}}",
      "{\"shipped\":{" + good + ",\n\"b.png\":" + entry_json("b.png", "-1") + "},\"x\":}",
      "{\"shipped\":{" + good + ",\"b.png\":[1]} x",
      "{\"shipped\":[" + entry_json("a.png") + "]}",
      "{\"shipped\":{" + good + "},\"shipped\":{}}",
  };
  testing::TempDir dir;
  const std::string prefix = "state file " + (dir.path() / "state-p-r.json").string() + " malformed: ";
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The reading of the whole text in one go is the reference. The expected words are taken from
    // it and not spelled out, so the two ways of reading cannot drift apart unnoticed.
    Result<WatchState> whole = json::read_text<WatchState>(text);
    Result<WatchState> read = read_watch_state(text);
    ASSERT_FALSE(whole.ok());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), whole.error().message());
    // So does the file, read in pieces.
    dir.write("state-p-r.json", text);
    Result<WatchState> loaded = load_watch_state(testing::held_below(dir.path()), "p-r");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), prefix + whole.error().message());
  }
  // Of two entries under one name the later wins, as before.
  Result<WatchState> twice =
      read_watch_state("{\"shipped\":{" + good + ",\"a.png\":" + entry_json("a.png", "7") + "}}");
  ASSERT_TRUE(twice.ok()) << twice.error().message();
  EXPECT_EQ(twice->shipped.at("a.png").size_bytes, 7u);
}

// A journal that cannot be loaded does not stop the pass; it only costs the memory of what was
// shipped. A missing file is the normal first start and logs nothing, while a malformed or
// unreadable one logs a line with the root and the cause.
TEST(WatchStateFile, TheRecursivePassStartsEmptyOnAnyLoadError) {
  testing::TempDir dir;
  testing::LogCapture logs;
  // Missing: empty and silent.
  EXPECT_TRUE(load_watch_state_or_empty(testing::held_below(dir.path()), "p-r", "r").shipped.empty());
  EXPECT_EQ(logs.text(), "");

  dir.write("state-p-r.json", "{\"shipped\":{\"a.png\":" + entry_json("a.png", "12.0") + "}}");
  EXPECT_TRUE(load_watch_state_or_empty(testing::held_below(dir.path()), "p-r", "r").shipped.empty());
  EXPECT_EQ(logs.count("project-drive: journal unreadable \xE2\x80\x94 starting empty root_id=r error=state file "), 1)
      << logs.text();
  EXPECT_EQ(logs.count(" malformed: invalid type: floating point `12.0`, expected u64"), 1) << logs.text();

  // A folder in the file's place: its metadata reads, its content does not.
  logs.clear();
  // The file has to go first, since a folder cannot be created under a name already taken.
  fs::remove(dir / "state-p-r.json");
  fs::create_directory(dir / "state-p-r.json");
  EXPECT_TRUE(load_watch_state_or_empty(testing::held_below(dir.path()), "p-r", "r").shipped.empty());
  EXPECT_EQ(logs.count("error=state file " + (dir / "state-p-r.json").string() + " unreadable: "), 1) << logs.text();
}

// The clock stands 999 microseconds past a whole millisecond, and the stamp must be cut down to
// ...5123, not rounded up to ...5124. Recording the same path again replaces the whole entry, size
// and times included.
TEST(WatchStateFile, RecordStampsTheWallClockAndReplaces) {
  FakeClock clock(system_clock::time_point(milliseconds(1700000005123)) + microseconds(999));
  WatchState state;
  record_shipped(state, "a/b.png", kSha, 5, -1, clock);
  record_shipped(state, "a/b.png", kSha, 6, 7, clock);
  ASSERT_EQ(state.shipped.size(), 1u);
  EXPECT_EQ(state.shipped.at("a/b.png"), (ShippedEntry{"a/b.png", kSha, 6, 7, 1700000005123}));

  // Ten seconds before the epoch would be -10000 ms, which the unsigned field cannot hold. It
  // becomes 0 instead of wrapping to a huge time.
  clock.set(system_clock::time_point(-seconds(10)));
  record_shipped(state, "c.png", kSha, 1, 1, clock);
  EXPECT_EQ(state.shipped.at("c.png").shipped_at_ms, 0u);
}

TEST(WatchStateFile, WrittenPrettyAndReadBack) {
  EXPECT_EQ(serialize_watch_state(WatchState{}), "{\n  \"shipped\": {}\n}");

  WatchState state;
  // The name needs both treatments: its accented letters stay as raw UTF-8, its quotes get a
  // backslash. It stands twice in the text, as the key and as relative_path.
  state.shipped["d\xC3\xA9j\xC3\xA0/\"q\".png"] = ShippedEntry{"d\xC3\xA9j\xC3\xA0/\"q\".png", kSha, 12, -5, 9};
  const std::string text = serialize_watch_state(state);
  EXPECT_EQ(text,
            "{\n"
            "  \"shipped\": {\n"
            "    \"d\xC3\xA9j\xC3\xA0/\\\"q\\\".png\": {\n"
            "      \"relative_path\": \"d\xC3\xA9j\xC3\xA0/\\\"q\\\".png\",\n"
            "      \"sha256\": \"" + kSha + "\",\n"
            "      \"size_bytes\": 12,\n"
            "      \"last_seen_mtime_ms\": -5,\n"
            "      \"shipped_at_ms\": 9\n"
            "    }\n"
            "  }\n"
            "}");

  testing::TempDir dir;
  const fs::path journal = dir / "health" / "project-drive-journal";
  ASSERT_TRUE(store_watch_state(testing::held_below(journal), "p-r", text).ok());
  Result<WatchState> back = load_watch_state(testing::held_below(journal), "p-r");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, state);

  struct stat st {};
  // The file is readable and writable by its owner alone. For the folder the mask 0027 picks out
  // group write and everything for others: 0750 passes, 0755 would leave 0005.
  ASSERT_EQ(::stat((journal / "state-p-r.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0027, 0u);  // no write for the group, nothing for others
  EXPECT_FALSE(fs::exists(journal / "state-p-r.json.tmp"));

  // A second store replaces the whole file.
  ASSERT_TRUE(store_watch_state(testing::held_below(journal), "p-r", serialize_watch_state(WatchState{})).ok());
  EXPECT_TRUE(load_watch_state(testing::held_below(journal), "p-r")->shipped.empty());
}

// The state stored from memory is the text serialize_watch_state gives, so
// the release before this one reads it: names that need escaping, the
// empty state, many entries.
TEST(WatchStateFile, AStateStoredAsItIsMadeIsItsTextByteForByte) {
  WatchState many;
  for (int i = 0; i < 3000; ++i) {
    const std::string path = "p/" + std::to_string(i) + ".png";
    many.shipped[path] = ShippedEntry{path, kSha, static_cast<std::uint64_t>(i), -i, 7};
  }
  WatchState escaped;
  // The first name needs escapes for a quote, a backslash, a newline and a control character. The
  // second holds U+2028, a line separator that JSON allows unescaped.
  for (const std::string& name : {std::string("a\"b\\c\n\x01.png"), std::string("d\xC3\xA9j\xC3\xA0/\xE2\x80\xA8.png"),
                                 std::string("")}) {
    escaped.shipped[name] = ShippedEntry{name, kSha, 1, 2, 3};
  }
  testing::TempDir dir;
  const fs::path journal = dir / "health" / "project-drive-journal";
  const WatchState empty;
  // Pointers, because a list of states would copy them. The empty state comes last, over a longer
  // file, so leftovers of the older text would show in the comparison.
  for (const WatchState* state : std::initializer_list<const WatchState*>{&many, &escaped, &empty}) {
    const WatchState& s = *state;
    std::uint64_t bytes = 0;
    ASSERT_TRUE(store_watch_state(testing::held_below(journal), "p-r", s, &bytes).ok());
    const std::string text = serialize_watch_state(s);
    EXPECT_EQ(testing::TempDir::read(journal / "state-p-r.json"), text);
    EXPECT_EQ(bytes, text.size());
    EXPECT_EQ(*load_watch_state(testing::held_below(journal), "p-r"), s);
  }
  struct stat st {};
  ASSERT_EQ(::stat((journal / "state-p-r.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WatchStateFile, ALargeStateIsLoadedWithoutATreeOfIt) {
  // A full drive's state is read at every start: a tree of the whole file
  // costs several times the file, the entries read one by one little more
  // than the file and the state kept.
  if (!testing::HeapPeak::available()) GTEST_SKIP() << "needs the address sanitizer's allocator count";
  WatchState state;
  for (int i = 0; i < 100000; ++i) {
    const std::string path = "photos/2024/folder-" + std::to_string(i % 97) + "/image-" + std::to_string(i) + ".png";
    state.shipped[path] = ShippedEntry{path, sha256_hex(path), 1000u + static_cast<std::uint64_t>(i),
                                       1714550400000 + i, 1714550460000u + static_cast<std::uint64_t>(i)};
  }
  testing::TempDir dir;
  const fs::path journal = dir / "health" / "project-drive-journal";
  ASSERT_TRUE(store_watch_state(testing::held_below(journal), "p-r", serialize_watch_state(state)).ok());
  const std::size_t file_bytes = fs::file_size(journal / "state-p-r.json");
  // Opened before the measuring starts, so that only the load itself is counted.
  const auto folder = testing::held_below(journal);

  testing::HeapPeak peak;
  Result<WatchState> back = load_watch_state(folder, "p-r");
  // Taken while the loaded state is alive and before the checks below allocate anything. The limit
  // is the file plus one and a half times this: a 30 MB file that leaves 40 MB kept may peak below
  // 90 MB.
  const std::size_t kept = peak.now();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->shipped.size(), 100000u);
  EXPECT_TRUE(*back == state);
  EXPECT_LT(peak.highest(), file_bytes + kept + kept / 2) << "file " << file_bytes << " bytes, kept " << kept;
}

TEST(WatchStateFile, AFailedStoreIsAnErrorAndKeepsTheOldFile) {
  testing::TempDir dir;
  // The journal folder cannot be created where a file stands.
  dir.write("blocked", "");
  EXPECT_FALSE(store_watch_state(testing::held_below(dir / "blocked"), "p-r", "{}").ok());

  // The rename cannot replace a non-empty folder standing at the target.
  const fs::path journal = dir / "j";
  fs::create_directories(journal / "state-p-r.json" / "inside");
  EXPECT_FALSE(store_watch_state(testing::held_below(journal), "p-r", "{\"shipped\":{}}").ok());
  // A failed store must not have cleared its way by removing what stood at the target.
  EXPECT_TRUE(fs::is_directory(journal / "state-p-r.json" / "inside"));
}

}  // namespace
}  // namespace vesk::project_drive
