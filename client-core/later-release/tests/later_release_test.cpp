#include "client-core/later-release/later_release.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client-core/admission-floor/floor_file.h"
#include "client-core/dev-light/align/journal.h"
#include "client-core/dev-light/base/base_pin.h"
#include "client-core/fs-provenance/provenance.h"
#include "client-core/policy-cache/policy_cache.h"
#include "client-core/project-drive/journal.h"
#include "client-core/records/policy_cache_record.h"
#include "client-core/secrets/secret_store.h"
#include "base/time/clock.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/held_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vesk::later_release {
namespace {

namespace fs = std::filesystem;

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_whole(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// `text` with members of a later release in the object opened at `at`
// (its first "{" at or after it): one whose value is a record of its own,
// and one given twice, so a reader that lists them names each once.
std::string with_later_members(std::string text, std::size_t at = 0) {
  const std::size_t open = text.find('{', at);
  if (open == std::string::npos) return text;
  text.insert(open + 1, R"("addedLater":{"depth":[1,{"x":null}]},"alsoLater":1,)");
  return text;
}

// One store of the agent's own: its file as this release writes it, and its
// reader. `write` puts this release's form of the store in `dir` and hands
// back its file; `read` reads it back with the store's own reader, true
// when it served.
struct Store {
  const char* name;  // as the warning names it
  std::function<fs::path(const fs::path& dir)> write;
  std::function<bool(const fs::path& dir)> read;
  std::size_t later_at = 0;  // where the object to add to begins: past the header line of a journal
};

std::vector<Store> stores() {
  std::vector<Store> out;
  out.push_back({"drovane-policy-cache.json",
                 [](const fs::path& dir) {
                   records::PolicyCacheRecord record;
                   record.schema_version = std::string(records::kPolicyCacheSchema);
                   write_whole(dir / "drovane-policy-cache.json", records::write_policy_cache_record(record));
                   return dir / "drovane-policy-cache.json";
                 },
                 [](const fs::path& dir) {
                   auto read = policy_cache::read_policy_cache(dir / "drovane-policy-cache.json");
                   return read.ok() && read->has_value();
                 }});
  out.push_back({"admission-floor.json",
                 [](const fs::path& dir) {
                   decision_gate::AdmissionFloorSnapshot floor;
                   floor.max_keyset_version = 3;
                   write_whole(dir / "admission-floor.json", admission_floor::render(floor));
                   return dir / "admission-floor.json";
                 },
                 [](const fs::path& dir) {
                   auto read = admission_floor::load(read_whole(dir / "admission-floor.json"));
                   return read.ok() && read->max_keyset_version == 3;
                 }});
  out.push_back({"credential store value",
                 [](const fs::path& dir) {
                   secrets::StoredSecret secret;
                   secret.value = secrets::SecretBytes{1, 2, 3};
                   secret.created_at = secret.rotated_at = "2026-01-01T00:00:00Z";
                   const secrets::SecretBytes text = secrets::write_stored_secret(secret);
                   write_whole(dir / "secret.json", std::string(text.begin(), text.end()));
                   return dir / "secret.json";
                 },
                 [](const fs::path& dir) {
                   auto read = secrets::read_stored_secret(read_whole(dir / "secret.json"));
                   return read.ok() && read->value.size() == 3;
                 }});
  out.push_back({".vesk-align-journal.json",
                 [](const fs::path& dir) {
                   dev_light::align::AlignJournal journal;
                   journal.alignment_id = "align-1";
                   journal.target_base_manifest_hash = std::string(64, 'a');
                   write_whole(dir / ".vesk-align-journal.json", *dev_light::align::write_align_journal(journal));
                   return dir / ".vesk-align-journal.json";
                 },
                 [](const fs::path& dir) {
                   auto read = dev_light::align::parse_align_journal(read_whole(dir / ".vesk-align-journal.json"));
                   return read.has_value() && read->alignment_id == "align-1";
                 }});
  out.push_back({".vesk-base-pin.json",
                 [](const fs::path& dir) {
                   write_whole(dir / ".vesk-base-pin.json",
                               dev_light::base::base_pin_text({std::string(64, 'b'), std::nullopt, std::nullopt}));
                   return dir / ".vesk-base-pin.json";
                 },
                 [](const fs::path& dir) {
                   const platform::fd::UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                   auto read = dev_light::base::read_base_pin_at(root.get());
                   return read.has_value() && read->canonical_manifest_hash == std::string(64, 'b');
                 }});
  out.push_back({"state-",
                 [](const fs::path& dir) {
                   project_drive::WatchState state;
                   project_drive::record_shipped(state, "a.txt", std::string(64, 'c'), 5, 1, system_clock());
                   auto folder = platform::fs::HeldFolder::open_by_name(dir);
                   const std::string text = project_drive::serialize_watch_state(state);
                   EXPECT_TRUE(project_drive::store_watch_state(*folder, "p-r", text).ok());
                   for (const auto& e : fs::directory_iterator(dir)) {
                     if (e.path().filename().string().starts_with("state-")) return e.path();
                   }
                   return fs::path();
                 },
                 [](const fs::path& dir) {
                   auto folder = platform::fs::HeldFolder::open_by_name(dir);
                   auto read = project_drive::load_watch_state(*folder, "p-r");
                   return read.ok() && read->shipped.contains("a.txt");
                 }});
  const fs_provenance::JournalScope scope{"proj", "lease", "root", "1"};
  out.push_back({"provenance/provenance-*.json",
                 [scope](const fs::path& dir) {
                   fs_provenance::ProvenanceJournal journal;
                   journal.scope = scope;
                   fs_provenance::insert_record(journal, "a.txt", fs_provenance::EntryType::File, "m1", "c1");
                   auto folder = platform::fs::HeldFolder::open_by_name(dir);
                   EXPECT_TRUE(fs_provenance::store_journal(*folder, journal).ok());
                   return dir / fs_provenance::journal_name(scope);
                 },
                 [scope](const fs::path& dir) {
                   auto folder = platform::fs::HeldFolder::open_by_name(dir);
                   auto read = fs_provenance::load_journal(*folder, scope);
                   return read.ok() && fs_provenance::get_record(*read, "a.txt") != nullptr;
                 },
                 1});
  return out;
}

// Every store of the agent's own reads what a later release added to it:
// it serves with what it knows, and says so in one warning a read that
// names the store and what it passed over. Its own form reads without one.
TEST(LaterRelease, EveryStoreReadsPastALaterReleasesMembersWithOneWarning) {
  for (const Store& store : stores()) {
    SCOPED_TRACE(store.name);
    vesk::testing::TempDir dir;
    const fs::path file = store.write(dir.path());
    ASSERT_FALSE(file.empty());
    {
      vesk::testing::LogCapture logs;
      EXPECT_TRUE(store.read(dir.path()));
      EXPECT_EQ(logs.count("a later release"), 0) << logs.text();
    }
    std::string text = read_whole(file);
    const std::size_t at = store.later_at == 0 ? 0 : text.find('\n') + 1;
    write_whole(file, with_later_members(text, at));
    vesk::testing::LogCapture logs;
    EXPECT_TRUE(store.read(dir.path())) << read_whole(file);
        EXPECT_EQ(logs.count(store.name), 1) << logs.text();
    EXPECT_EQ(logs.count("members `addedLater`, `alsoLater` of a later release passed over, the rest read"), 1)
        << logs.text();
  }
}

// The warning is the reader's, once a read: readers inside a store's read
// add to it, and none is given where nothing was passed over.
TEST(LaterRelease, OneWarningARead) {
  vesk::testing::LogCapture logs;
  const auto each = [] { return json::read_text<std::vector<std::map<std::string, int>>>(R"([{"a":1}])"); };
  EXPECT_TRUE(read_store("quiet.json", each).ok());
  EXPECT_EQ(logs.count("quiet.json"), 0) << logs.text();
  json::PassedOverMembers outside;
  const auto three_lines = [] {
    for (int i = 0; i < 3; ++i) json::PassedOverMembers::note("later" + std::to_string(i % 2));
    return 0;
  };
  read_store("lines.jsonl", three_lines);
  EXPECT_EQ(logs.count("lines.jsonl"), 1) << logs.text();
  EXPECT_EQ(logs.count("members `later0`, `later1` of a later release passed over"), 1) << logs.text();
  EXPECT_EQ(outside.count(), 0u) << "the store's read took them";
}

}  // namespace
}  // namespace vesk::later_release

namespace vesk::later_release {
namespace {

// The form a head names, judged against the one this release writes: the
// store's own shape only, its number whole and decimal.
TEST(LaterRelease, AHeadsFormIsJudgedAgainstTheOneThisReleaseWrites) {
  const struct {
    std::string_view named;
    std::optional<Form> form;
  } cases[] = {
      {"vesk.store/v2", Form::This},
      {"vesk.store/v1", Form::Earlier},
      {"vesk.store/v3", Form::Later},
      {"vesk.store/v999999999", Form::Later},
      {"vesk.store/v1000000000", std::nullopt},
      {"vesk.store/v02", std::nullopt},
      {"vesk.store/v", std::nullopt},
      {"vesk.store/v2x", std::nullopt},
      {"vesk.store/2", std::nullopt},
      {"vesk.stores/v3", std::nullopt},
      {"vesk.other/v3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(form_of(c.named, "vesk.store", 2), c.form) << c.named;
}

// A file whose read passed over anything is not written whole, in one text
// naming the store.
TEST(LaterRelease, AFileHoldingWhatWasPassedOverIsNotRewrittenWhole) {
  PassedOver passed;
  EXPECT_TRUE(may_rewrite_whole("a-store.json", passed).ok());
  passed.add("line 2: " + std::string(1000, 'x'));
  passed.add("line 3");
  EXPECT_EQ(passed.count(), 2u);
  EXPECT_LE(passed.first().size(), 310u);
  const Result<void> whole = may_rewrite_whole("a-store.json", passed);
  ASSERT_FALSE(whole.ok());
  EXPECT_TRUE(whole.error().is(LaterReleaseErrc::NotRewrittenWhole));
  EXPECT_EQ(whole.error().message(),
            "a-store.json: holds what a later release wrote, which this one passed over; not rewritten whole");
}

}  // namespace
}  // namespace vesk::later_release
