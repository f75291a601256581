#include "client-core/fs-provenance/provenance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "client-core/fs-provenance/last_lines.h"
#include "json/core/reader.h"
#include "tests/support/heap_peak.h"
#include "tests/support/held_folder.h"
#include "tests/support/permission_checks.h"
#include "tests/support/temp_dir.h"

namespace vesk::fs_provenance {
namespace {

namespace fs = std::filesystem;

const JournalScope kScope{"p1", "ref", "docs", "7"};

fs::path tmp_sibling(fs::path p) {
  p.replace_extension("json.tmp");
  return p;
}

using testing::held_below;

std::string load_outcome(const fs::path& folder, const JournalScope& scope = kScope) {
  auto r = load_journal(held_below(folder), scope);
  return r.ok() ? "ok: " + std::to_string(r->records.size()) : fmt_provenance_error(r.error());
}

// Every key placed in one slot, as two folder names the gateway chose with
// one 64-bit hash are: the table must still know them apart.
struct OnePlace {
  std::size_t operator()(const auto&) const { return 42; }
};

// Which line is each key's last decides what a rewrite keeps: keys placed
// alike each keep their own last line, in a table small and grown.
TEST(ProvenanceLastLines, KeysPlacedAlikeEachKeepTheirLastLine) {
  detail::LastLines<OnePlace> last;
  last.add("a/one", 2, 10);
  last.add("b/two", 3, 20);
  last.add("a/one", 4, 30);
  last.add("c/three", 5, 40);
  EXPECT_EQ(last.last_of(5), std::vector<bool>({false, false, false, true, true, true}));
  EXPECT_EQ(last.live(), 90u);

  detail::LastLines<OnePlace> grown;
  constexpr std::size_t kKeys = 1500;
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < kKeys; ++i) grown.add("folder-" + std::to_string(i), 2 + round * kKeys + i, 1);
  }
  const std::vector<bool> is_last = grown.last_of(1 + 2 * kKeys);
  EXPECT_EQ(std::count(is_last.begin(), is_last.end(), true), static_cast<std::ptrdiff_t>(kKeys));
  EXPECT_TRUE(std::all_of(is_last.begin() + 2 + kKeys, is_last.end(), [](bool b) { return b; }));
  EXPECT_EQ(grown.live(), kKeys);
}

TEST(ProvenanceNames, FileNameFromTheSanitisedScope) {
  EXPECT_EQ(journal_file_name("/j", {"p 1", "ref/x", "root.main", "7"}),
            fs::path("/j/provenance-p_1__ref_x__root_main__7.json"));
  EXPECT_EQ(sanitize_name_part("caf\xC3\xA9-\xE2\x82\xAC!"), "caf_-__");
  EXPECT_EQ(sanitize_name_part("-12"), "-12");
  EXPECT_EQ(normalize_key("docs\\a\\b.txt"), "docs/a/b.txt");
  EXPECT_EQ(normalize_key("Docs/./a"), "Docs/./a");
}

TEST(ProvenanceLoad, FileContents) {
  testing::TempDir tmp;
  const fs::path file = journal_file_name(tmp.path(), kScope);
  const std::string path = file.string();
  const std::string pending =
      R"({"entry_type":"directory","display_relative_path":"d","created_by_command_id":"c1",)"
      R"("last_mutation_command_id":"c1","state":"pending","mutation_id":"m1"})";
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty object", "{}", "provenance-corrupt: " + path + ": versione 0 non riconosciuta (attesa 1)"},
      {"version 2", R"({"version":2})", "provenance-corrupt: " + path + ": versione 2 non riconosciuta (attesa 1)"},
      {"version only", R"({"version":1})", "ok: 0"},
      {"unknown top-level key", R"({"version":1,"extra":[1,2]})", "ok: 0"},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"version":1,"records":{"d":)" + pending + "}}", "ok: 1"},
      {"version twice", R"({"version":1,"version":1})",
       "provenance-corrupt: " + path + ": duplicate field `version` at line 1 column 22"},
      {"trailing text", R"({"version":1} x)",
       "provenance-corrupt: " + path + ": trailing characters at line 1 column 15"},
      {"pending without mutation id",
       R"({"version":1,"records":{"d":{"entry_type":"directory","display_relative_path":"d",)"
       R"("created_by_command_id":"c1","last_mutation_command_id":"c1","state":"pending"}}})",
       "provenance-corrupt: " + path + ": missing field `mutation_id` at line 1 column 161"},
      {"key twice in a record",
       R"({"version":1,"records":{"d":{"entry_type":"file","entry_type":"file"}}})",
       "provenance-corrupt: " + path + ": duplicate field `entry_type` at line 1 column 61"},
      {"same scope stored", R"({"version":1,"scope":{"project":"p1","lease_ref":"ref","root":"docs","generation":"7"}})",
       "ok: 0"},
      {"another scope with the same file name",
       R"({"version":1,"scope":{"project":"p1","lease_ref":"ref","root":"docs","generation":"7 "}})",
       "provenance-corrupt: " + path + ": journal of another scope (project, lease reference, root or generation)"},
  };
  for (const auto& c : cases) {
    tmp.write(file.filename().string(), c.text);
    EXPECT_EQ(load_outcome(tmp.path()), c.want) << c.name;
  }
  fs::remove(file);
  EXPECT_EQ(load_outcome(tmp.path()), "ok: 0") << "a missing file is an empty journal";

  fs::create_directory(file);
  EXPECT_EQ(load_outcome(tmp.path()), "provenance-io: read " + path + ": Is a directory");
}

TEST(ProvenanceRecords, StateTransitionsAndKeys) {
  ProvenanceJournal j;
  j.scope = kScope;
  EXPECT_EQ(insert_record(j, "docs\\a.txt", EntryType::File, "m1", "c1"), "docs/a.txt");
  const ProvenanceRecord* r = get_record(j, "docs/a.txt");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r, get_record(j, "docs\\a.txt"));
  EXPECT_EQ(get_record(j, "Docs/a.txt"), nullptr);
  EXPECT_EQ(r->display_relative_path, "docs\\a.txt");
  EXPECT_EQ(r->state, (ProvenanceState{StateKind::Pending, "m1"}));

  update_record(j, "docs/a.txt", std::string(64, 'a'), 5);
  EXPECT_EQ(r->state, (ProvenanceState{StateKind::Active, ""}));
  EXPECT_EQ(r->size_bytes, 5u);

  insert_record(j, "docs/a.txt", EntryType::File, "m2", "c2");
  r = get_record(j, "docs/a.txt");
  EXPECT_EQ(r->created_by_command_id, "c1") << "the creator is kept";
  EXPECT_EQ(r->last_mutation_command_id, "c2");
  EXPECT_EQ(r->display_relative_path, "docs/a.txt");
  EXPECT_FALSE(r->sha256.has_value());
  EXPECT_EQ(r->state, (ProvenanceState{StateKind::Pending, "m2"}));

  update_record(j, "docs/a.txt", std::string(64, 'b'), 9);
  update_removed(j, "docs/a.txt", "m3");
  EXPECT_EQ(r->state, (ProvenanceState{StateKind::Tombstone, "m3"}));
  EXPECT_FALSE(r->sha256.has_value());
  EXPECT_FALSE(r->size_bytes.has_value());

  update_record(j, "none", std::nullopt, std::nullopt);
  update_removed(j, "none", "m4");
  EXPECT_EQ(j.records.size(), 1u);
}

TEST(ProvenanceStore, WrittenFormAndRoundTrip) {
  testing::TempDir tmp;
  const fs::path folder = tmp.path() / "state" / "provenance";
  ProvenanceJournal j;
  j.scope = kScope;
  insert_record(j, "b", EntryType::Directory, "m1", "c1");
  update_record(j, "b", std::nullopt, std::nullopt);
  insert_record(j, "a\\f.bin", EntryType::File, "m2", "c2");
  ASSERT_TRUE(store_journal(held_below(folder), j).ok());

  const fs::path file = journal_file_name(folder, kScope);
  const std::string header =
      R"({"journal":"vesk.provenance/v2","scope":{"project":"p1","lease_ref":"ref","root":"docs","generation":"7"}})"
      "\n";
  const std::string want =
      header +
      R"({"key":"a/f.bin","record":{"entry_type":"file","display_relative_path":"a\\f.bin",)"
      R"("created_by_command_id":"c2","last_mutation_command_id":"c2","state":"pending","mutation_id":"m2"}})"
      "\n"
      R"({"key":"b","record":{"entry_type":"directory","display_relative_path":"b","created_by_command_id":"c1",)"
      R"("last_mutation_command_id":"c1","state":"active"}})"
      "\n";
  EXPECT_EQ(testing::TempDir::read(file), want);
  EXPECT_EQ(journal_text(j), want);

  auto loaded = load_journal(held_below(folder), kScope);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->records, j.records);
  ASSERT_TRUE(store_journal(held_below(folder), *loaded).ok());
  EXPECT_EQ(testing::TempDir::read(file), want) << "a store of nothing changed writes nothing";
  EXPECT_FALSE(fs::exists(tmp_sibling(file)));

  ProvenanceJournal empty;
  empty.scope = {"x", "y", "z", "0"};
  EXPECT_EQ(journal_text(empty),
            R"({"journal":"vesk.provenance/v2","scope":{"project":"x","lease_ref":"y","root":"z","generation":"0"}})"
            "\n");
}

// A store appends the lines of what changed, flushed: each file command
// costs its own records, however many the journal holds, and the file is
// written whole again only once the lines no longer needed outweigh the
// live ones. A last line a crash cut short is dropped, and the next store
// writes the file whole.
TEST(ProvenanceStore, AStoreAppendsWhatChangedAndCompactsWhatIsNoLongerNeeded) {
  testing::TempDir tmp;
  const auto folder = held_below(tmp.path());
  const fs::path file = journal_file_name(tmp.path(), kScope);
  ProvenanceJournal j;
  j.scope = kScope;
  for (int i = 0; i < 2000; ++i) insert_record(j, "f" + std::to_string(i), EntryType::File, "m", "c");
  ASSERT_TRUE(store_journal(folder, j).ok());
  const std::uintmax_t whole = fs::file_size(file);

  auto loaded = load_journal(folder, kScope);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  insert_record(*loaded, "new", EntryType::Directory, "m-new", "c-new");
  ASSERT_TRUE(store_journal(folder, *loaded).ok());
  const std::uintmax_t one = fs::file_size(file) - whole;
  EXPECT_LT(one, 300u) << "one record's line appended";
  update_record(*loaded, "new", std::nullopt, std::nullopt);
  ASSERT_TRUE(store_journal(folder, *loaded).ok());
  EXPECT_LT(fs::file_size(file), whole + 2 * one);

  auto again = load_journal(folder, kScope);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->records, loaded->records);

  // One record changed over and over: the file stays within about twice
  // the journal.
  for (int round = 0; round < 3000; ++round) {
    update_removed(*again, "f1", "removal-" + std::to_string(round));
    ASSERT_TRUE(store_journal(folder, *again).ok());
  }
  EXPECT_LT(fs::file_size(file), 2 * whole + 64 * 1024 + 4096);
  auto compacted = load_journal(folder, kScope);
  ASSERT_TRUE(compacted.ok()) << compacted.error().message();
  EXPECT_EQ(compacted->records, again->records);

  // A crash in the middle of an append.
  std::ofstream(file, std::ios::app) << R"({"key":"torn","rec)";
  auto torn = load_journal(folder, kScope);
  ASSERT_TRUE(torn.ok()) << torn.error().message();
  EXPECT_EQ(torn->records, again->records);
  insert_record(*torn, "after", EntryType::Directory, "m", "c");
  ASSERT_TRUE(store_journal(folder, *torn).ok());
  EXPECT_EQ(testing::TempDir::read(file), journal_text(*torn));

  // A line in the middle that does not read back is no journal.
  std::string text = testing::TempDir::read(file).value_or("");
  text.insert(text.find('\n') + 1, "{\"key\":1}\n");
  tmp.write(file.filename().string(), text);
  auto bad = load_journal(folder, kScope);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(ProvenanceErrc::Corrupt)) << bad.error().message();
}

// A later release's journal (a later form named in its header, a record
// with a member this one does not know), loaded whole, is read for what
// this release knows and only appended to, never rewritten whole: not when the lines no longer
// needed outweigh the live ones, and a store that could only write it whole
// (the file changed since it was read) fails and leaves it as it is.
TEST(ProvenanceStore, ALaterReleasesJournalIsOnlyAppendedToNeverRewrittenWhole) {
  const std::string scope = R"("scope":{"project":"p1","lease_ref":"ref","root":"docs","generation":"7"})";
  const std::string record =
      R"({"key":"a.txt","record":{"entry_type":"file","display_relative_path":"a.txt",)"
      R"("created_by_command_id":"c","last_mutation_command_id":"c","state":"pending","mutation_id":"m"}})" "\n";
  const std::string later_member =
      R"({"key":"b.txt","record":{"entry_type":"directory","display_relative_path":"b.txt",)"
      R"("created_by_command_id":"c","last_mutation_command_id":"c","state":"active","signed_by":"x"}})" "\n";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a later form in the header", R"({"journal":"vesk.provenance/v3",)" + scope + "}\n" + record},
      {"the latest form there can be in the header",
       R"({"journal":"vesk.provenance/v999999999",)" + scope + "}\n" + record},
      {"a member of a later release", R"({"journal":"vesk.provenance/v2",)" + scope + "}\n" + record + later_member},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const auto folder = held_below(tmp.path());
    const fs::path file = tmp.write(journal_name(kScope), c.bytes);
    // Past 64 KiB of lines no longer needed, which compacts a journal of
    // this release's own.
    auto loaded = load_journal(folder, kScope);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    ASSERT_NE(get_record(*loaded, "a.txt"), nullptr);
    const std::string removal = "removal-" + std::string(50, 'r') + "-";
    for (int round = 0; round < 300; ++round) {
      update_removed(*loaded, "a.txt", removal + std::to_string(round));
      ASSERT_TRUE(store_journal(folder, *loaded).ok());
    }
    const std::string after = testing::TempDir::read(file).value_or("");
    EXPECT_TRUE(after.starts_with(c.bytes)) << after.substr(0, 400);
    EXPECT_GT(after.size(), 300u * 200) << "every change appended";
    auto whole = load_journal(folder, kScope);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    EXPECT_EQ(whole->records.at("a.txt").state.mutation_id, removal + "299");

    loaded = load_journal(folder, kScope);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    std::ofstream(file, std::ios::app) << record;
    update_removed(*loaded, "a.txt", "too-late");
    const Result<void> stored = store_journal(folder, *loaded);
    ASSERT_FALSE(stored.ok());
    EXPECT_NE(stored.error().message().find("not rewritten whole"), std::string::npos) << stored.error().message();
    EXPECT_EQ(testing::TempDir::read(file), after + record);
  }
}

// The gateway chooses the ids: past 64 bytes each is kept as its digest,
// in files of either shape, and still matches the id it came from.
TEST(ProvenanceStore, LongIdsAreKeptAsTheirDigest) {
  testing::TempDir tmp;
  const auto folder = held_below(tmp.path());
  const std::string long_command(1'000'000, 'c');
  const std::string long_mutation(70, 'm');
  const std::string exact(64, 'x');
  EXPECT_EQ(kept_id(exact), exact);
  EXPECT_EQ(kept_id(long_command).size(), 7u + 64u);
  EXPECT_TRUE(kept_id(long_command).starts_with("sha256:"));
  EXPECT_TRUE(same_id(kept_id(long_mutation), long_mutation));
  EXPECT_FALSE(same_id(kept_id(long_mutation), long_mutation + "!"));
  EXPECT_FALSE(same_id(kept_id(long_mutation), kept_id(long_mutation))) << "a digest given as an id is another id";

  ProvenanceJournal j;
  j.scope = kScope;
  for (int i = 0; i < 40; ++i) {
    insert_record(j, "d" + std::to_string(i), EntryType::Directory, long_mutation, long_command + std::to_string(i));
    ASSERT_TRUE(store_journal(folder, j).ok());
    update_record(j, "d" + std::to_string(i), std::nullopt, std::nullopt);
    ASSERT_TRUE(store_journal(folder, j).ok());
  }
  update_removed(j, "d0", long_mutation);
  ASSERT_TRUE(store_journal(folder, j).ok());
  EXPECT_LT(fs::file_size(journal_file_name(tmp.path(), kScope)), 40u * 2 * 400);
  auto loaded = load_journal(folder, kScope);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(same_id(get_record(*loaded, "d0")->state.mutation_id, long_mutation));
  EXPECT_EQ(get_record(*loaded, "d7")->created_by_command_id, kept_id(long_command + "7"));

  // A journal of the earlier shape, its ids whole: read, its ids kept as
  // their digest from then on, and written in the line shape at its next
  // store.
  testing::TempDir earlier;
  earlier.write(journal_name(kScope),
                R"({"version":1,"records":{"x":{"entry_type":"file","display_relative_path":"x",)"
                R"("created_by_command_id":")" + long_command + R"(","last_mutation_command_id":"c",)"
                R"("state":"tombstone","mutation_id":")" + long_mutation + R"("}}})");
  auto old = load_journal(held_below(earlier.path()), kScope);
  ASSERT_TRUE(old.ok()) << old.error().message();
  EXPECT_EQ(get_record(*old, "x")->created_by_command_id, kept_id(long_command));
  EXPECT_TRUE(same_id(get_record(*old, "x")->state.mutation_id, long_mutation));
  insert_record(*old, "y", EntryType::Directory, "m", "c");
  ASSERT_TRUE(store_journal(held_below(earlier.path()), *old).ok());
  const std::string rewritten = testing::TempDir::read(journal_file_name(earlier.path(), kScope)).value_or("");
  EXPECT_TRUE(rewritten.starts_with(kHeaderPrefix)) << rewritten.substr(0, 200);
  EXPECT_LT(rewritten.size(), 1000u);
}

// Two roots whose names reduce to the same file name never share a journal:
// the second is refused instead of reading or overwriting the first's records.
TEST(ProvenanceStore, ScopesThatShareAFileNameAreKeptApart) {
  testing::TempDir tmp;
  const JournalScope dotted{"p", "r", "docs.v1", "1"};
  const JournalScope underscored{"p", "r", "docs_v1", "1"};
  ASSERT_EQ(journal_file_name(tmp.path(), dotted), journal_file_name(tmp.path(), underscored));

  ProvenanceJournal j;
  j.scope = dotted;
  insert_record(j, "f", EntryType::File, "m", "c");
  ASSERT_TRUE(store_journal(held_below(tmp.path()), j).ok());

  EXPECT_EQ(load_outcome(tmp.path(), dotted), "ok: 1");
  auto other = load_journal(held_below(tmp.path()), underscored);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().is(ProvenanceErrc::Corrupt));
}

TEST(ProvenanceStore, AFileWithoutScopeReadsAsBefore) {
  testing::TempDir tmp;
  tmp.write(journal_file_name(tmp.path(), kScope).filename().string(),
            R"({"version":1,"records":{"x":{"entry_type":"file","sha256":null,"size_bytes":3,)"
            R"("display_relative_path":"x","created_by_command_id":"c","last_mutation_command_id":"c",)"
            R"("state":"active","mutation_id":"ignored","extra":true}}})");
  auto j = load_journal(held_below(tmp.path()), kScope);
  ASSERT_TRUE(j.ok()) << j.error().message();
  const ProvenanceRecord* r = get_record(*j, "x");
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->sha256.has_value());
  EXPECT_EQ(r->size_bytes, 3u);
  EXPECT_EQ(r->state, (ProvenanceState{StateKind::Active, ""}));
  EXPECT_EQ(journal_text(*j).find("mutation_id"), std::string::npos) << "never written for an active record";
}

TEST(ProvenanceStore, FailedStoreLeavesThePreviousJournal) {
  testing::TempDir tmp;
  ProvenanceJournal j;
  j.scope = kScope;
  insert_record(j, "a", EntryType::File, "m", "c");
  ASSERT_TRUE(store_journal(held_below(tmp.path()), j).ok());
  const fs::path file = journal_file_name(tmp.path(), kScope);
  const auto before = testing::TempDir::read(file);

  // A journal that takes no line and a folder that takes no new file make
  // the store fail.
  insert_record(j, "b", EntryType::File, "m", "c");
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0500), 0);
  Result<void> stored = ok();
  {
    testing::ScopedPermissionChecks checks;
    stored = store_journal(held_below(tmp.path()), j);
  }
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  ASSERT_FALSE(stored.ok());
  EXPECT_TRUE(stored.error().message().starts_with("provenance-io: open tmp: ")) << stored.error().message();
  EXPECT_EQ(testing::TempDir::read(file), before);

  const fs::path blocked = tmp.path() / "file-not-folder";
  tmp.write("file-not-folder", "");
  auto mk = store_journal(held_below(blocked), j);
  ASSERT_FALSE(mk.ok());
  EXPECT_TRUE(mk.error().message().starts_with("provenance-io: mkdir " + blocked.string() + ": "))
      << mk.error().message();
}

// The journal decides what file.remove deletes: it is read and written only
// in the journals' folder reached through the held folder, never through a
// link at the folder's name or the journal's, and a named pipe at its name
// never holds a command.
TEST(ProvenanceStore, NoLinkAtTheFolderOrTheJournalIsFollowedAndNoPipeWaitedOn) {
  testing::TempDir tmp;
  testing::TempDir theirs;
  ProvenanceJournal planted;
  planted.scope = kScope;
  insert_record(planted, "victim.txt", EntryType::File, "m", "c");
  update_record(planted, "victim.txt", std::string(64, 'a'), 1);
  const std::string planted_text = journal_text(planted);
  const fs::path planted_file = theirs.write(journal_name(kScope), planted_text);
  ProvenanceJournal mine;
  mine.scope = kScope;
  insert_record(mine, "mine", EntryType::Directory, "m", "c");

  // A link at the journals' folder's name.
  fs::create_directory_symlink(theirs.path(), tmp.path() / "provenance");
  EXPECT_TRUE(load_outcome(tmp.path() / "provenance").starts_with("provenance-io: read ")) << "planted records read";
  EXPECT_FALSE(store_journal(held_below(tmp.path() / "provenance"), mine).ok());
  EXPECT_EQ(testing::TempDir::read(planted_file), planted_text);
  fs::remove(tmp.path() / "provenance");

  // A link at the journal's own name: not read; a store puts the journal
  // in its place and leaves the link's target alone.
  fs::create_directory(tmp.path() / "provenance");
  fs::create_symlink(planted_file, journal_file_name(tmp.path() / "provenance", kScope));
  EXPECT_EQ(load_outcome(tmp.path() / "provenance"),
            "provenance-io: read " + journal_file_name(tmp.path() / "provenance", kScope).string() +
                ": symbolic link not followed");
  ASSERT_TRUE(store_journal(held_below(tmp.path() / "provenance"), mine).ok());
  EXPECT_EQ(load_outcome(tmp.path() / "provenance"), "ok: 1");
  EXPECT_EQ(testing::TempDir::read(planted_file), planted_text);

  // A named pipe at the journal's name answers at once.
  fs::remove(journal_file_name(tmp.path() / "provenance", kScope));
  ASSERT_EQ(::mkfifo(journal_file_name(tmp.path() / "provenance", kScope).c_str(), 0600), 0);
  EXPECT_EQ(load_outcome(tmp.path() / "provenance"),
            "provenance-io: read " + journal_file_name(tmp.path() / "provenance", kScope).string() +
                ": not a regular file");

  // The folder held, then its name re-pointed: the journals stay in the
  // folder that was held.
  fs::remove(journal_file_name(tmp.path() / "provenance", kScope));
  const platform::fs::HeldFolder journals = held_below(tmp.path() / "provenance");
  fs::rename(tmp.path(), tmp.path().string() + ".moved");
  fs::create_directory_symlink(theirs.path(), tmp.path());
  insert_record(mine, "more", EntryType::Directory, "m", "c");
  ASSERT_TRUE(store_journal(journals, mine).ok());
  fs::remove(tmp.path());
  fs::rename(tmp.path().string() + ".moved", tmp.path());
  EXPECT_EQ(load_outcome(tmp.path() / "provenance"), "ok: 2");
  EXPECT_EQ(testing::TempDir::read(planted_file), planted_text);
}

TEST(ProvenanceStore, AJournalPastSixteenMebibytesStaysReadable) {
  // The agent's other state files stop at 16 MiB; a journal of a busy root
  // passes that, and every command of its scope then refused for good.
  testing::TempDir tmp;
  ProvenanceJournal j;
  j.scope = kScope;
  const std::string folder(700, 'd');
  for (int i = 0; i < 12000; ++i) {
    const std::string path = folder + "/file-" + std::to_string(i);
    insert_record(j, path, EntryType::File, "delivery-" + std::to_string(i), "cmd-" + std::to_string(i));
    update_record(j, path, std::string(64, 'a'), 1000);
  }
  ASSERT_TRUE(store_journal(held_below(tmp.path()), j).ok());
  ASSERT_GT(fs::file_size(journal_file_name(tmp.path(), kScope)), std::uintmax_t{16} << 20);
  Result<ProvenanceJournal> loaded = load_journal(held_below(tmp.path()), kScope);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->records.size(), 12000u);
}

TEST(ProvenanceStore, ALargeJournalIsLoadedWithoutATreeOfIt) {
  // Every file command of a scope loads its journal: a tree of the whole
  // file costs several times the file, the records read one by one little
  // more than the file and the journal kept.
  if (!testing::HeapPeak::available()) GTEST_SKIP() << "needs the address sanitizer's allocator count";
  testing::TempDir tmp;
  ProvenanceJournal j;
  j.scope = kScope;
  for (int i = 0; i < 50000; ++i) {
    const std::string path = "reports/2024/week-" + std::to_string(i % 53) + "/sheet-" + std::to_string(i) + ".pdf";
    insert_record(j, path, EntryType::File, "delivery-" + std::to_string(i), "cmd-" + std::to_string(i));
    if (i % 3 != 0) update_record(j, path, std::string(64, 'a'), 1000);
  }
  ASSERT_TRUE(store_journal(held_below(tmp.path()), j).ok());
  const std::size_t file_bytes = fs::file_size(journal_file_name(tmp.path(), kScope));
  const auto folder = held_below(tmp.path());

  testing::HeapPeak peak;
  Result<ProvenanceJournal> loaded = load_journal(folder, kScope);
  const std::size_t kept = peak.now();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(loaded->records == j.records);
  EXPECT_LT(peak.highest(), file_bytes + kept + kept / 2) << "file " << file_bytes << " bytes, kept " << kept;
}

// A file command serves one path: it goes through the journal's lines
// for that key's last record alone, and a journal written whole again from
// such a load streams the other keys' last lines from the file. Neither
// holds the journal: both stay within half the file's size.
TEST(ProvenanceStore, ACommandHoldsOnlyItsOwnRecordAndRewritesTheRestFromTheFile) {
  if (!testing::HeapPeak::available()) GTEST_SKIP() << "needs the address sanitizer's allocator count";
  testing::TempDir tmp;
  const auto folder = held_below(tmp.path());
  const fs::path file = journal_file_name(tmp.path(), kScope);
  ProvenanceJournal j;
  j.scope = kScope;
  for (int i = 0; i < 24000; ++i) {
    insert_record(j, "drafts/week-" + std::to_string(i % 53) + "/folder-" + std::to_string(i), EntryType::Directory,
                  "mkdir-" + std::to_string(i), "cmd-" + std::to_string(i));
  }
  insert_record(j, "say \"hi\"", EntryType::Directory, "m-q", "c-q");  // a key written with escapes
  ASSERT_TRUE(store_journal(folder, j).ok());
  // A later line of a key replaces the earlier one.
  {
    auto one = load_journal_entry(folder, kScope, "drafts/week-7/folder-7");
    ASSERT_TRUE(one.ok()) << one.error().message();
    update_record(*one, "drafts/week-7/folder-7", std::nullopt, std::nullopt);
    ASSERT_TRUE(store_journal(folder, *one).ok());
    j.records = load_journal(folder, kScope)->records;
  }
  const std::uintmax_t file_bytes = fs::file_size(file);

  const struct {
    const char* path;
    std::size_t held;
  } cases[] = {{"drafts/week-7/folder-7", 1}, {"drafts\\week-8\\folder-8", 1}, {"say \"hi\"", 1}, {"not/there", 0}};
  for (const auto& c : cases) {
    testing::HeapPeak peak;
    auto one = load_journal_entry(folder, kScope, c.path);
    ASSERT_TRUE(one.ok()) << c.path << ": " << one.error().message();
    EXPECT_LT(peak.highest(), file_bytes / 2) << c.path << ": file of " << file_bytes << " bytes";
    ASSERT_EQ(one->records.size(), c.held) << c.path;
    if (c.held == 1) EXPECT_EQ(one->records.begin()->second, j.records.at(normalize_key(c.path))) << c.path;
  }
  auto active = load_journal_entry(folder, kScope, "drafts/week-7/folder-7");
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(get_record(*active, "drafts/week-7/folder-7")->state.kind, StateKind::Active) << "the key's last line";

  // A crash cut the last append short: the next store writes the file
  // whole, from the file.
  std::ofstream(file, std::ios::app) << R"({"key":"torn","rec)";
  auto one = load_journal_entry(folder, kScope, "say \"hi\"");
  ASSERT_TRUE(one.ok()) << one.error().message();
  ASSERT_TRUE(one->file.whole);
  update_removed(*one, "say \"hi\"", "rm-q");
  {
    testing::HeapPeak peak;
    ASSERT_TRUE(store_journal(folder, *one).ok());
    EXPECT_LT(peak.highest(), file_bytes / 2) << "file of " << file_bytes << " bytes";
  }
  j.records.at("say \"hi\"") = one->records.begin()->second;
  auto whole = load_journal(folder, kScope);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_TRUE(whole->records == j.records);
  ProvenanceJournal none;
  none.scope = kScope;
  EXPECT_EQ(whole->file.bytes, whole->file.live_bytes + journal_text(none).size())
      << "no line left that is not a key's last";
  EXPECT_FALSE(whole->file.whole);
}

TEST(ProvenanceRecordReader, StatesAndTypes) {
  auto read = [](const char* text) {
    auto r = read_provenance_record(*json::parse(text));
    return r.ok() ? std::string("ok") : r.error().message();
  };
  const std::string base = R"("display_relative_path":"x","created_by_command_id":"c","last_mutation_command_id":"c")";
  EXPECT_EQ(read(("{\"entry_type\":\"file\"," + base + R"(,"state":"tombstone","mutation_id":"m"})").c_str()), "ok");
  EXPECT_EQ(read(("{\"entry_type\":\"file\"," + base + R"(,"state":"tombstone","mutation_id":null})").c_str()),
            "missing field `mutation_id`");
  EXPECT_EQ(read(("{\"entry_type\":\"link\"," + base + R"(,"state":"active"})").c_str()),
            "unknown variant `link`, expected `file` or `directory`");
  EXPECT_EQ(read(("{\"entry_type\":\"file\"," + base + R"(,"state":"gone"})").c_str()),
            "unknown variant `gone`, expected one of `pending`, `active`, `tombstone`");
}

}  // namespace
}  // namespace vesk::fs_provenance
