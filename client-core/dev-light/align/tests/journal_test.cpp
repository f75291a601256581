/*
 * Pins the text form of the alignment journal and what its reader accepts. A journal built in
 * memory goes through the writer, is compared byte for byte or saved under the journal's file name
 * in a temporary folder, and comes back through the parser, the folder reader or the lookup by
 * alignment id. The parser answers a whole journal or nothing, while the lookup adds its own
 * conditions on id and version. Most cases start from one shared sample and change a single thing,
 * so a failure points at that change.
 */
#include "client-core/dev-light/align/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace vesk::dev_light::align {
namespace {


// Leaves version unset, so the struct's default of 1 is what gets written. The conflict count of 1
// matches the single conflict path; a test that changes one sets the other itself where it
// matters.
AlignJournal sample() {
  AlignJournal j;
  j.alignment_id = "align-1";
  j.target_base_manifest_hash = "t";
  j.observed_tree_hash = "o";
  j.observed_base_manifest_hash = "b";
  j.checkpoint_receipt_id = "r";
  j.pin_advanced = false;
  j.counts = {.updated = 1, .deleted = 2, .preserved = 3, .already_aligned = 4, .conflicts = 1};
  j.conflict_paths = {"docs/x.md"};
  j.backup = "/w/ws.align-backup";
  return j;
}

TEST(AlignJournal, WrittenPrettyInFieldOrderWithoutFinalLineEnd) {
  Result<std::string> bytes = write_align_journal(sample());
  ASSERT_TRUE(bytes);
  // Compared as exact text, so a change in indentation, key order or a line end after the last
  // brace fails here even though the parser might still accept it.
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"version\": 1,\n"
            "  \"alignmentId\": \"align-1\",\n"
            "  \"targetBaseManifestHash\": \"t\",\n"
            "  \"observedTreeHash\": \"o\",\n"
            "  \"observedBaseManifestHash\": \"b\",\n"
            "  \"checkpointReceiptId\": \"r\",\n"
            "  \"pinAdvanced\": false,\n"
            "  \"counts\": {\n"
            "    \"updated\": 1,\n"
            "    \"deleted\": 2,\n"
            "    \"preserved\": 3,\n"
            "    \"alreadyAligned\": 4,\n"
            "    \"conflicts\": 1\n"
            "  },\n"
            "  \"conflictPaths\": [\n"
            "    \"docs/x.md\"\n"
            "  ],\n"
            "  \"backup\": \"/w/ws.align-backup\"\n"
            "}");
  EXPECT_EQ(parse_align_journal(*bytes), sample());

  AlignJournal no_conflicts = sample();
  no_conflicts.conflict_paths.clear();
  // An empty list keeps its key and is written as [] on one line, not spread over two or dropped.
  bytes = write_align_journal(no_conflicts);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("\"conflictPaths\": []"), std::string::npos) << *bytes;
}

TEST(AlignJournal, MinimalJournalTakesDefaults) {
  // The input opens with a UTF-8 byte order mark and a space, has its keys out of the writer's
  // order and ends in whitespace. "AlignmentId" differs from the real key only in case: it is
  // neither a duplicate nor a wrong type, so its 7 is ignored.
  const auto j = parse_align_journal("\xEF\xBB\xBF {\"backup\":\"/b\",\"targetBaseManifestHash\":\"t\","
                                     "\"alignmentId\":\"a\",\"AlignmentId\":7} \n");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->version, 1u);
  EXPECT_EQ(j->alignment_id, "a");
  EXPECT_EQ(j->observed_tree_hash, "");
  EXPECT_FALSE(j->pin_advanced);
  // Counts may be absent as a whole and then equal a default JournalCounts, but an object that is
  // present must be complete, as the first fault case below shows.
  EXPECT_EQ(j->counts, JournalCounts{});
  EXPECT_TRUE(j->conflict_paths.empty());
}

TEST(AlignJournal, AnyFaultMakesTheWholeJournalUnreadable) {
  // Holds the three required keys but no closing brace. Each case built on it adds its own ending,
  // so the fault named is the sole reason for refusal; left as it is, it serves as the truncated
  // case.
  const std::string head = R"({"alignmentId":"a","targetBaseManifestHash":"t","backup":"/b")";
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"counts lacking alreadyAligned",
       head +
           R"(,"counts":{"updated":0,"deleted":0,"preserved":0,"conflicts":0}})"},
      {"repeated key", head + R"(,"alignmentId":"a"})"},
      {"wrong type", head + R"(,"pinAdvanced":"yes"})"},
      {"null where a value belongs", head + R"(,"observedTreeHash":null})"},
      {"negative count",
       head +
           R"(,"counts":{"updated":-1,"deleted":0,"preserved":0,"alreadyAligned":0,"conflicts":0}})"},
      {"missing backup", R"({"alignmentId":"a","targetBaseManifestHash":"t"})"},
      {"a second value after the object", head + "}{}"},
      {"a stray character after the object", head + "} x"},
      {"truncated", head},
      {"not an object", "[]"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_align_journal(c.text)) << c.why;
}

TEST(AlignJournal, FoundByIdOnlyAtVersionOne) {
  testing::TempDir dir;
  EXPECT_FALSE(read_align_journal(dir.path()));  // no file

  Result<std::string> bytes = write_align_journal(sample());
  ASSERT_TRUE(bytes);
  dir.write(std::string(kJournalFileName), *bytes);
  EXPECT_EQ(find_journal_by_alignment_id(dir.path(), "align-1"), sample());
  // Ids are compared with letter case.
  EXPECT_FALSE(find_journal_by_alignment_id(dir.path(), "ALIGN-1"));

  AlignJournal v2 = sample();
  v2.version = 2;
  bytes = write_align_journal(v2);
  ASSERT_TRUE(bytes);
  dir.write(std::string(kJournalFileName), *bytes);
  EXPECT_EQ(read_align_journal(dir.path()), v2);  // the reader itself does not check the version
  // The id still matches, so the version alone makes the lookup answer nothing.
  EXPECT_FALSE(find_journal_by_alignment_id(dir.path(), "align-1"));

  // A folder in the journal's place reads as none.
  std::filesystem::remove(dir / std::string(kJournalFileName));
  // The journal file has to be removed first, because a folder cannot be created under a name a
  // file still holds.
  std::filesystem::create_directory(dir / std::string(kJournalFileName));
  EXPECT_FALSE(read_align_journal(dir.path()));
}

// The conflicts come from the base manifest the gateway sends (up to
// 64 MiB): a journal listing them all would pass what its reader takes, and
// a completed swap would then neither be recognised when the command comes
// again nor explain an interrupted one. The paths are cut at the writer; the
// count stays whole.
TEST(AlignJournal, ConflictsPastWhatTheReaderTakesAreCutAtTheWriter) {
  testing::TempDir dir;
  AlignJournal j = sample();
  const std::size_t total = 5'000;
  j.conflict_paths.clear();
  // The index in front makes each path distinct, so the checks below can tell which entries
  // survived. 5,000 paths of just over 4,000 characters come to about 20 MB before quotes and
  // indentation.
  for (std::size_t i = 0; i < total; ++i) j.conflict_paths.push_back(std::to_string(i) + std::string(4'000, 'p'));
  j.counts.conflicts = total;
  Result<std::string> bytes = write_align_journal(j);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_LE(bytes->size(), kMaxAlignJournalBytes);
  dir.write(std::string(kJournalFileName), *bytes);
  const std::optional<AlignJournal> back = find_journal_by_alignment_id(dir.path(), "align-1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->counts.conflicts, total);
  // Must hold before front(), back() and size() - 1 are used below, which need at least one path.
  ASSERT_FALSE(back->conflict_paths.empty());
  EXPECT_LT(back->conflict_paths.size(), total);
  EXPECT_EQ(back->conflict_paths.front(), j.conflict_paths.front());
  // The last path kept sits at the same index in the full list: with n paths kept, it is number n
  // - 1. The cut therefore drops paths from the end rather than picking among them.
  EXPECT_EQ(back->conflict_paths.back(), j.conflict_paths[back->conflict_paths.size() - 1]);
}

}  // namespace
}  // namespace vesk::dev_light::align
