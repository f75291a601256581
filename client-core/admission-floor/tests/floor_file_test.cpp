/*
 * Checks the floor's text form, the store that keeps it on disk, and the start-up load that marks
 * a loss and merges values. The text tests work on strings alone, while the store and start-up
 * tests mostly use real files in a temporary folder. Start-up results are read from the shared
 * admission state and from captured log lines, whose Italian wording the assertions match
 * literally.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client-core/admission-floor/floor_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/permission_checks.h"
#include "tests/support/temp_dir.h"

namespace vesk::admission_floor {
namespace {

using decision_gate::AdmissionFloorSnapshot;
using testing::LogCapture;
using testing::TempDir;

// The exact text of a default snapshot. It serves as input to load, as the expected output of
// render and write, and as the wiped file in the start-up table.
constexpr std::string_view kFresh = R"({"max_keyset_version":0,"max_trusted_ms":0,"seen_nonces":{}})";

// Compares the whole snapshot for rows that load and the exact message for rows that fail. The
// snapshots are filled by position: version, trusted time, nonces, then loss reason and start.
TEST(FloorLoad, ContentRules) {
  struct Case {
    std::string bytes;
    std::optional<AdmissionFloorSnapshot> expected;  // empty: fails
    // Compared only in failing rows; the others leave it empty.
    std::string error;
  };
  // Only integer notation is taken, so 1e3 and 1.0 are refused although their values are whole.
  // 9223372036854775807 is the largest value that fits, and one more is refused. A null fails for
  // max_trusted_ms and seen_nonces but means no reason for floor_lost_reason.
  const Case cases[] = {
      {std::string(kFresh), AdmissionFloorSnapshot{}, ""},
      {"{}", AdmissionFloorSnapshot{}, ""},
      {"[]", AdmissionFloorSnapshot{}, ""},
      {" \t\r\n{\"max_keyset_version\":3}\n", AdmissionFloorSnapshot{3, 0, {}}, ""},
      {"\xEF\xBB\xBF{\"max_trusted_ms\":7}", AdmissionFloorSnapshot{0, 7, {}}, ""},
      {R"([3, -5, {"n": 9}])", AdmissionFloorSnapshot{3, -5, {{"n", 9}}}, ""},
      {R"({"seen_nonces":{"n":1,"n":2}})", AdmissionFloorSnapshot{0, 0, {{"n", 2}}}, ""},
      {R"({"other":[1.5, null, {"x":{}}],"max_keyset_version":9223372036854775807})",
       AdmissionFloorSnapshot{9223372036854775807, 0, {}}, ""},
      {R"({"max_trusted_ms":-9223372036854775808})",
       AdmissionFloorSnapshot{0, std::numeric_limits<std::int64_t>::min(), {}}, ""},
      // Refused.
      // A pending suspension; a start without a reason means nothing.
      {R"({"max_trusted_ms":7,"floor_lost_reason":"lost","floor_lost_since_ms":5})",
       AdmissionFloorSnapshot{0, 7, {}, "lost", 5}, ""},
      {R"({"floor_lost_reason":"lost"})", AdmissionFloorSnapshot{0, 0, {}, "lost"}, ""},
      {R"({"floor_lost_reason":null,"floor_lost_since_ms":5})", AdmissionFloorSnapshot{}, ""},
      {R"({"floor_lost_reason":1})", std::nullopt, "JSON non valido"},
      {R"({"floor_lost_reason":"a","floor_lost_since_ms":1.5})", std::nullopt, "JSON non valido"},
      {"\xEF\xBB\xBF", std::nullopt, "JSON non valido"},
      {"", std::nullopt, "JSON non valido"},
      {R"({"max_trusted_ms":1,"max_trusted_ms":1})", std::nullopt, "JSON non valido"},
      {R"({"max_trusted_ms":1.5})", std::nullopt, "JSON non valido"},
      {R"({"max_trusted_ms":1e3})", std::nullopt, "JSON non valido"},
      {R"({"max_trusted_ms":null})", std::nullopt, "JSON non valido"},
      {R"({"max_trusted_ms":9223372036854775808})", std::nullopt, "JSON non valido"},
      {R"({"seen_nonces":{"n":1.0}})", std::nullopt, "JSON non valido"},
      {R"({"seen_nonces":null})", std::nullopt, "JSON non valido"},
      {R"([1,2,{},4])", std::nullopt, "JSON non valido"},
      {R"({} {})", std::nullopt, "JSON non valido"},
      {R"("floor")", std::nullopt, "JSON non valido"},
      // UTF-8 is checked before anything else, wherever the bad byte sits.
      {"{\"seen_nonces\":{\"\xC0\x80\":1}}", std::nullopt, "non e' UTF-8"},
      {"\xFF{", std::nullopt, "non e' UTF-8"},
      {"{} \xED\xA0\x80", std::nullopt, "non e' UTF-8"},
  };
  for (const Case& c : cases) {
    Result<AdmissionFloorSnapshot> r = load(c.bytes);
    if (c.expected) {
      // ASSERT, because the next line reads the value, which must exist. A failure ends the whole
      // test, so later rows do not run.
      ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.error().message();
      EXPECT_EQ(*r, *c.expected) << c.bytes;
    } else {
      ASSERT_FALSE(r.ok()) << c.bytes;
      EXPECT_EQ(r.error().message(), c.error) << c.bytes;
    }
  }
}

// Exact text is compared as well as the round trip, because a mistake shared by render and load
// would cancel out in the round trip alone.
TEST(FloorRender, CompactTextThatLoadsBack) {
  EXPECT_EQ(render(AdmissionFloorSnapshot{}), kFresh);
  // The nonces are listed out of order to show that the text follows key order, "a" before "b".
  // The quote and the line feed in the key must come out escaped.
  const AdmissionFloorSnapshot s{4, -1, {{"b\"\n", -2}, {"a", 1735787045000}}};
  EXPECT_EQ(render(s),
            R"({"max_keyset_version":4,"max_trusted_ms":-1,"seen_nonces":{"a":1735787045000,"b\"\n":-2}})");
  Result<AdmissionFloorSnapshot> back = load(render(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);

  // A pending suspension follows the three members, its start once known.
  const AdmissionFloorSnapshot pending{4, 9, {}, "lost", 8};
  EXPECT_EQ(render(pending),
            R"({"max_keyset_version":4,"max_trusted_ms":9,"seen_nonces":{},"floor_lost_reason":"lost",)"
            R"("floor_lost_since_ms":8})");
  EXPECT_EQ(*load(render(pending)), pending);
  // With no start yet, the fifth member is left out and not written as null.
  EXPECT_EQ(render(AdmissionFloorSnapshot{4, 9, {}, "lost"}),
            R"({"max_keyset_version":4,"max_trusted_ms":9,"seen_nonces":{},"floor_lost_reason":"lost"})");
}

TEST(FloorStore, WritesTheFileOwnerOnlyInAFolderItCreates) {
  TempDir dir;
  // Only the folder part of this path matters: the floor goes there under its own name, and the
  // policy cache file is never created.
  auto store = FileFloorStore::beside_policy_cache(dir / "state/drovane-policy-cache.json");
  EXPECT_EQ(store.location(), (dir / "state/admission-floor.json").string());
  ASSERT_TRUE(store.write(AdmissionFloorSnapshot{}).ok());
  EXPECT_EQ(TempDir::read(dir / "state/admission-floor.json"), kFresh);
  // A leftover here would mean the temporary file was not renamed over the floor.
  EXPECT_FALSE(std::filesystem::exists(dir / "state/admission-floor.json.tmp"));

  struct stat st {};
  ASSERT_EQ(::stat((dir / "state/admission-floor.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving exactly read and write for
  // the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "state").c_str(), &st), 0);
  // The folder is held to less than the file: only the bits for others must be clear, so both 0700
  // and 0750 would pass.
  EXPECT_EQ(st.st_mode & 0007, 0u);

  // Each write replaces the whole file.
  ASSERT_TRUE(store.write(AdmissionFloorSnapshot{2, 5, {{"n", 9}}}).ok());
  decision_gate::FloorRead r = store.read();
  ASSERT_EQ(r.status, decision_gate::FloorRead::Status::Loaded);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(r.snapshot, (AdmissionFloorSnapshot{2, 5, {{"n", 9}}}));
}

TEST(FloorStore, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  const auto victim = dir.write("victim.txt", "keep me");
  std::filesystem::create_directory(dir / "state");
  // The link has the very name the store writes to first, so a plain open for writing would
  // overwrite victim.txt.
  std::filesystem::create_symlink(victim, dir / "state/admission-floor.json.tmp");
  auto store = FileFloorStore::beside_policy_cache(dir / "state/cache.json");
  ASSERT_TRUE(store.write(AdmissionFloorSnapshot{1, 2, {}}).ok());
  EXPECT_EQ(TempDir::read(victim), "keep me");
  EXPECT_EQ(TempDir::read(dir / "state/admission-floor.json"),
            R"({"max_keyset_version":1,"max_trusted_ms":2,"seen_nonces":{}})");
  // Reading the text follows links, so it cannot show whether the floor itself became one; its
  // type is checked separately.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "state/admission-floor.json"));
}

TEST(FloorStore, FailuresAreReportedNotSwallowed) {
  // No folder for the floor: a write must never be reported as stored.
  auto nowhere = FileFloorStore::beside_policy_cache("/");
  EXPECT_FALSE(nowhere.write(AdmissionFloorSnapshot{}).ok());
  EXPECT_EQ(nowhere.read().status, decision_gate::FloorRead::Status::Missing);

  // A folder that cannot be written (a file stands where it should be).
  TempDir dir;
  // A plain file in the folder's place blocks the write even for root, so this case needs no
  // permission bits.
  dir.write("state", "not a folder");
  auto blocked = FileFloorStore::beside_policy_cache(dir / "state/cache.json");
  Result<void> r = blocked.write(AdmissionFloorSnapshot{});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(FloorErrc::Io));

  // A write that fails leaves the previous floor intact (a folder that
  // takes no new file).
  TempDir dir2;
  auto store = FileFloorStore::beside_policy_cache(dir2 / "cache.json");
  ASSERT_TRUE(store.write(AdmissionFloorSnapshot{3, 0, {}}).ok());
  // 0500 lets the owner list and enter the folder but add no name to it, so the temporary file
  // cannot be created.
  ASSERT_EQ(::chmod(dir2.path().c_str(), 0500), 0);
  {
    // Root passes over permission bits, and 0500 alone would not stop its write. The guard lives
    // for this block only and is gone before the mode is restored.
    testing::ScopedPermissionChecks checks;
    EXPECT_FALSE(store.write(AdmissionFloorSnapshot{4, 0, {}}).ok());
  }
  ASSERT_EQ(::chmod(dir2.path().c_str(), 0700), 0);
  EXPECT_EQ(store.read().snapshot.max_keyset_version, 3);
}

// A floor past what its reader takes is not written: the file on disk
// stays, and the next start reads it.
TEST(FloorStore, AFloorPastItsReadersBoundIsNotWrittenAndThePreviousStays) {
  TempDir dir;
  auto store = FileFloorStore::beside_policy_cache(dir / "cache.json");
  ASSERT_TRUE(store.write(AdmissionFloorSnapshot{3, 0, {}}).ok());
  AdmissionFloorSnapshot huge{4, 0, {}};
  // Counting 64 bytes per nonce is deliberately low. The loop ends at 262145 nonces, and each
  // takes about 76 bytes of text (71 of key, two quotes, a colon, a digit, a comma), so the floor
  // comes to some 19.9 million bytes against a bound of 16777216.
  for (std::size_t i = 0; huge.seen_nonces.size() * 64 <= kMaxFloorBytes; ++i) {
    std::string nonce = std::to_string(i);
    // Padding goes after the counter, so the keys stay distinct; repeated keys would not grow the
    // map, and the loop could not end.
    nonce.resize(decision_gate::kMaxKeptNonceBytes, 'n');
    huge.seen_nonces.emplace(std::move(nonce), 1);
  }
  Result<void> r = store.write(huge);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(FloorErrc::Io));
  // Io also stands for a failed replacement, so only the message shows that the bound was the
  // cause.
  EXPECT_NE(r.error().message().find("its reader takes"), std::string::npos) << r.error().message();
  const decision_gate::FloorRead read = store.read();
  EXPECT_EQ(read.status, decision_gate::FloorRead::Status::Loaded);
  EXPECT_EQ(read.snapshot.max_keyset_version, 3);
}

// Takes one path through three conditions in turn: no file, a file with refused content, and a
// folder under the file's name.
TEST(FloorStore, ReadTellsMissingFromUnreadableFromCorrupt) {
  using Status = decision_gate::FloorRead::Status;
  TempDir dir;
  auto store = FileFloorStore::beside_policy_cache(dir / "cache.json");
  EXPECT_EQ(store.read().status, Status::Missing);
  // This is well-formed JSON; the fraction alone makes it Corrupt, so that status is not limited
  // to broken syntax.
  dir.write("admission-floor.json", "{\"max_trusted_ms\":1.5}");
  decision_gate::FloorRead corrupt = store.read();
  EXPECT_EQ(corrupt.status, Status::Corrupt);
  EXPECT_EQ(corrupt.error, "JSON non valido");
  std::filesystem::remove(dir / "admission-floor.json");
  std::filesystem::create_directory(dir / "admission-floor.json");
  EXPECT_EQ(store.read().status, Status::Unreadable);
}

TEST(FloorStartLoad, LossDetectionAndMerge) {
  struct Case {
    const char* name;
    // Stands for having connected before. The load looks only at whether cache.json is there, so
    // its content does not matter.
    bool cache_exists;
    std::optional<std::string> floor;  // file content; empty: no file
    bool floor_is_folder;
    std::optional<std::string_view> loss_reason;
    // This and the next count come from the second pass and do not depend on loss_reason: content
    // that load refuses is counted here, a file that could not be read in the next.
    int illeggibile_warnings;
    int unreadable_warnings;
    // Shows whether the merge took place: 3 where the floor loaded with that version, 0 elsewhere.
    std::int64_t version_after;
  };
  // The two "invalid json" rows log the same ILLEGGIBILE warning, but only the device that
  // connected before is marked with a loss. The two suspension rows differ only in the cache file
  // and must end alike, because a stored reason counts by itself.
  const Case cases[] = {
      {"first start", false, std::nullopt, false, std::nullopt, 0, 0, 0},
      {"floor missing", true, std::nullopt, false, kLossUnreadable, 0, 0, 0},
      {"invalid json", true, "{", false, kLossUnreadable, 1, 0, 0},
      {"wiped", true, std::string(kFresh), false, kLossEmpty, 0, 0, 0},
      {"empty object", true, "{}", false, kLossEmpty, 0, 0, 0},
      {"invalid json, never connected", false, "{", false, std::nullopt, 1, 0, 0},
      {"not utf-8", true, "\xFF", false, kLossUnreadable, 1, 0, 0},
      {"a folder", true, std::nullopt, true, kLossUnreadable, 0, 1, 0},
      {"good", true, R"({"max_keyset_version":3,"max_trusted_ms":0,"seen_nonces":{}})", false,
       std::nullopt, 0, 0, 3},
      {"suspension still pending", true,
       R"({"max_keyset_version":3,"max_trusted_ms":9,"seen_nonces":{},"floor_lost_reason":"earlier loss"})", false,
       "earlier loss", 0, 0, 3},
      {"suspension pending, no policy cache", false,
       R"({"max_keyset_version":3,"max_trusted_ms":9,"seen_nonces":{},"floor_lost_reason":"earlier loss"})", false,
       "earlier loss", 0, 0, 3},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.cache_exists) dir.write("cache.json", "{}");
    if (c.floor) dir.write("admission-floor.json", *c.floor);
    if (c.floor_is_folder) std::filesystem::create_directory(dir / "admission-floor.json");

    decision_gate::SharedAdmission admission;
    LogCapture logs;
    // Uses the path overload, so placing the floor file and testing for the policy cache are
    // covered too.
    load_admission_floor(admission, dir / "cache.json");

    admission.shared([&](const decision_gate::AdmissionState& s) {
      EXPECT_EQ(s.floor_lost_reason, c.loss_reason ? std::optional<std::string>(*c.loss_reason)
                                                   : std::nullopt)
          << c.name;
      EXPECT_EQ(s.max_keyset_version, c.version_after) << c.name;
    });
    const std::string floor_path = (dir / "admission-floor.json").string();
    EXPECT_EQ(logs.count("memoria anti-replay PERDUTA"), c.loss_reason ? 1 : 0) << c.name;
    if (c.loss_reason) {
      // Matches the full sentence, path included, so a change of wording in load_admission_floor
      // has to be made here as well.
      EXPECT_EQ(logs.count("memoria anti-replay PERDUTA (" + std::string(*c.loss_reason) + ") in " +
                           floor_path +
                           ": le ammissioni protette sono SOSPESE finche' un connect riuscito non "
                           "persiste un floor nuovo. Questo NON e' un primo avvio — il device si "
                           "e' gia' connesso."),
                1)
          << c.name;
    }
    EXPECT_EQ(logs.count("admission-floor ILLEGGIBILE ("), c.illeggibile_warnings) << c.name;
    EXPECT_EQ(logs.count("admission-floor non leggibile ("), c.unreadable_warnings) << c.name;
  }
}

TEST(FloorStartLoad, NoncesSurviveARestartAndMergingNeverLowersAFloor) {
  TempDir dir;
  dir.write("cache.json", "{}");
  auto store = FileFloorStore::beside_policy_cache(dir / "cache.json");
  ASSERT_TRUE(store.write(AdmissionFloorSnapshot{5, 1000, {{"nonce-1", 2000}}}).ok());

  decision_gate::SharedAdmission admission;
  load_admission_floor(admission, dir / "cache.json");
  admission.shared([](const decision_gate::AdmissionState& s) {
    EXPECT_EQ(s.floor_lost_reason, std::nullopt);
    EXPECT_EQ(s.max_keyset_version, 5);
    EXPECT_EQ(s.max_trusted_ms, 1000);
    EXPECT_EQ(decision_gate::find_seen_nonce(s, "nonce-1"), 2000);
  });

  LogCapture logs;
  dir.write("admission-floor.json", "{\"max_keyset_version\":1}");
  decision_gate::SharedAdmission again;
  // Starts above the file's version 1, so a load that simply overwrote the state would show up as
  // 1.
  again.exclusive([](decision_gate::AdmissionState& s) { s.max_keyset_version = 7; });
  load_admission_floor(again, dir / "cache.json");
  // Merging never lowers a floor.
  again.shared([](const decision_gate::AdmissionState& s) { EXPECT_EQ(s.max_keyset_version, 7); });
  // The capture began after the first load and covers only the second. A floor with version 1 is
  // not entirely empty, so no loss is reported although cache.json exists.
  EXPECT_EQ(logs.text(), "");
}

// The root folder passes the existence test, so without the early return this would be marked with
// kLossUnreadable. An empty log and an unmarked state show that the return was taken.
TEST(FloorStartLoad, SkippedWhenThePolicyCachePathNamesNoFolder) {
  decision_gate::SharedAdmission admission;
  LogCapture logs;
  load_admission_floor(admission, "/");
  EXPECT_EQ(logs.text(), "");
  admission.shared([](const decision_gate::AdmissionState& s) { EXPECT_FALSE(s.floor_lost_reason); });
}

}  // namespace
}  // namespace vesk::admission_floor
