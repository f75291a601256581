#include "client-core/dev-light/align/apply.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/digest/digest.h"
#include "client-core/dev-light/align/journal.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/fs.h"
#include "platform/identity/rights.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/heap_peak.h"
#include "tests/support/own_uid.h"
#include "tests/support/service_setup.h"
#include "tests/support/process_state.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::align {
namespace {

namespace fs = std::filesystem;

// Blobs from a map, the tree hash from the real snapshot walk.
class ReauthorizingBridge : public AlignSyncBridge {
 public:
  std::map<std::string, std::string> blobs;
  std::optional<std::string> reauth_problem;
  // Runs while a blob is on its way: after the copy, before the swap.
  std::function<void()> while_fetching;

  Result<std::string> fetch_blob(const std::string& sha256) override {
    if (while_fetching) while_fetching();
    const auto it = blobs.find(sha256);
    if (it == blobs.end()) return Error(AlignErrc::Blob, "blob " + sha256 + ": HTTP 404 Not Found");
    return it->second;
  }
  Result<std::uint64_t> free_disk_space(int) override { return std::uint64_t{1} << 40; }
  // Runs when the session is asked again: the last step before the swap.
  std::function<void()> while_reauthorizing;
  std::optional<std::string> reauthorize() override {
    if (while_reauthorizing) while_reauthorizing();
    return reauth_problem;
  }
  Result<std::string> observe_tree(int root_fd) override {
    snapshot::WorkspaceSnapshot s = snapshot::snapshot_workspace(platform::fs::descriptor_path(root_fd));
    if (s.error) return Error(AlignErrc::UnstableTree, "albero instabile: " + *s.error);
    return s.manifest_hash;
  }
};

class ApplyTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path root = dir / "ws";
  ReauthorizingBridge bridge;
  AlignPlan plan;

  void SetUp() override { fs::create_directories(root); }

  void put(const std::string& rel, const std::string& content) { dir.write("ws/" + rel, content); }

  // A plan entry writing `content` at `rel`; the bridge serves it.
  void plan_update(const std::string& rel, const std::string& content) {
    PlannedPath p;
    p.path = rel;
    p.write_sha256 = sha256_hex(content);
    p.target_sha256 = p.write_sha256;
    bridge.blobs[*p.write_sha256] = content;
    plan.updates.push_back(p);
  }
  void plan_delete(const std::string& rel) {
    PlannedPath p;
    p.path = rel;
    p.action = PlanAction::Delete;
    plan.deletes.push_back(p);
  }

  // The root's folder and the root as the runner holds them.
  platform::fd::UniqueFd held_parent, held_root;

  ApplyRequest request() {
    held_parent.reset(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    held_root.reset(::openat(held_parent.get(), "ws", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ApplyRequest r;
    r.parent_fd = held_parent.get();
    r.root_fd = held_root.get();
    r.root = root;
    r.staging = dir / "ws.align-staging";
    r.backup = dir / "ws.align-backup";
    r.plan = &plan;
    r.bridge = &bridge;
    r.observed_tree_hash = snapshot::snapshot_workspace(root).manifest_hash;
    r.new_pin = R"({"canonicalManifestHash":"new"})";
    r.alignment_id = "align-1";
    r.target_base_manifest_hash = "target";
    return r;
  }

  // A folder outside the workspace that a link can point at; it must
  // receive nothing.
  fs::path protected_folder() {
    fs::create_directories(dir / "protected");
    return dir / "protected";
  }

  std::string failed_message(const ApplyOutcome& o) {
    const auto* f = std::get_if<outcome::Failed>(&o);
    return f ? f->message : "(not Failed)";
  }
};

TEST_F(ApplyTest, EmptyPlanCopiesWritesPinAndJournalAndSwaps) {
  put("keep.txt", "local");
  put(".vesk-base-pin.json", "old pin");
  fs::create_symlink("../elsewhere", root / "link");
  ::chmod((root / "keep.txt").c_str(), 0751);
  const auto old_mtime = fs::last_write_time(root / "keep.txt") - std::chrono::hours(5);
  fs::last_write_time(root / "keep.txt", old_mtime);

  ApplyRequest r = request();
  const ApplyOutcome o = apply_alignment(r);
  ASSERT_EQ(o, ApplyOutcome(outcome::Applied{.pin_advanced = true, .backup = r.backup})) << failed_message(o);

  EXPECT_EQ(testing::TempDir::read(root / "keep.txt"), "local");
  EXPECT_EQ(fs::status(root / "keep.txt").permissions() & fs::perms::mask, static_cast<fs::perms>(0751));
  EXPECT_EQ(fs::last_write_time(root / "keep.txt"), old_mtime);
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_EQ(fs::read_symlink(root / "link"), "../elsewhere");
  EXPECT_EQ(testing::TempDir::read(root / ".vesk-base-pin.json"), r.new_pin);
  const auto journal = read_align_journal(root);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->alignment_id, "align-1");
  EXPECT_EQ(journal->backup, r.backup.string());
  EXPECT_TRUE(journal->pin_advanced);
  EXPECT_EQ(testing::TempDir::read(r.backup / ".vesk-base-pin.json"), "old pin");
  EXPECT_FALSE(fs::exists(r.staging));
}

// A bridge that hands a large blob on in pieces, as the network brings it.
class PiecesBridge final : public ReauthorizingBridge {
 public:
  std::uint64_t size = 0;
  Result<void> fetch_blob_into(const std::string& sha256, const BlobWrite& write) override {
    if (sha256 != testing::generated_sha256(size)) return ReauthorizingBridge::fetch_blob_into(sha256, write);
    for (std::uint64_t at = 0; at < size; at += kPiece) {
      VESK_TRY(write(testing::generated_bytes(at, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at)))));
    }
    return ok();
  }

 private:
  static constexpr std::uint64_t kPiece = 256 * 1024;
};

// A file of 96 MiB goes to the staging copy piece by piece, its digest
// taken on the way, and is verified in pieces: the alignment never holds
// it whole. Pieces that are not the blob named stop it before the swap.
TEST_F(ApplyTest, ALargeFileIsWrittenAndVerifiedInPieces) {
  if (!testing::HeapPeak::available()) GTEST_SKIP() << "needs the address sanitizer's allocator count";
  PiecesBridge pieces;
  pieces.size = 96ull << 20;
  put("keep.txt", "local");
  PlannedPath p;
  p.path = "assets/big.bin";
  p.write_sha256 = testing::generated_sha256(pieces.size);
  p.target_sha256 = p.write_sha256;
  plan.updates.push_back(p);
  ApplyRequest r = request();
  r.bridge = &pieces;
  ApplyOutcome o;
  std::size_t highest = 0;
  {
    testing::HeapPeak peak;
    o = apply_alignment(r);
    highest = peak.highest();
  }
  ASSERT_EQ(o, ApplyOutcome(outcome::Applied{.pin_advanced = true, .backup = r.backup})) << failed_message(o);
  EXPECT_EQ(fs::file_size(root / "assets/big.bin"), pieces.size);
  EXPECT_LT(highest, std::size_t{8} << 20) << "held " << highest << " bytes for a file of " << pieces.size;

  // The same plan on a tree whose blob comes back other than named.
  fs::remove_all(r.backup);
  PlannedPath wrong = p;
  wrong.path = "assets/other.bin";
  wrong.write_sha256 = std::string(64, 'a');
  wrong.target_sha256 = wrong.write_sha256;
  pieces.blobs[*wrong.write_sha256] = "not that blob";
  plan.updates = {wrong};
  ApplyRequest again = request();
  again.bridge = &pieces;
  const ApplyOutcome refused = apply_alignment(again);
  EXPECT_EQ(failed_message(refused), "verifica fallita su assets/other.bin: atteso " + std::string(64, 'a') +
                                         ", trovato " + sha256_hex("not that blob"));
  EXPECT_FALSE(fs::exists(root / "assets/other.bin"));
}

TEST_F(ApplyTest, AConflictKeepsTheOldPin) {
  put(".vesk-base-pin.json", "old pin");
  put("mine.txt", "edited");
  PlannedPath c;
  c.path = "mine.txt";
  c.action = PlanAction::Conflict;
  plan.conflicts.push_back(c);
  plan.pin_may_advance = false;
  const ApplyOutcome o = apply_alignment(request());
  ASSERT_TRUE(std::holds_alternative<outcome::Applied>(o)) << failed_message(o);
  EXPECT_EQ(testing::TempDir::read(root / ".vesk-base-pin.json"), "old pin");
  const auto journal = read_align_journal(root);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->conflict_paths, std::vector<std::string>{"mine.txt"});
  EXPECT_FALSE(journal->pin_advanced);
}

TEST_F(ApplyTest, DeletesPruneEmptiedFoldersAndWritesCreateParents) {
  put("a/b/c.txt", "x");
  put("d/e.txt", "x");
  put("d/f.txt", "x");
  plan_delete("a/b/c.txt");
  plan_delete("d/e.txt");
  plan_delete("gone-already.txt");
  plan_update("n/m/new.txt", "fresh");
  const ApplyOutcome o = apply_alignment(request());
  ASSERT_TRUE(std::holds_alternative<outcome::Applied>(o)) << failed_message(o);
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_TRUE(fs::exists(root / "d/f.txt"));
  EXPECT_FALSE(fs::exists(root / "d/e.txt"));
  EXPECT_EQ(testing::TempDir::read(root / "n/m/new.txt"), "fresh");
}

// A refusal names a path of any length by its first 200 characters.
TEST(CheckStagingPath, ALongPathIsShownCut) {
  testing::TempDir dir;
  const platform::fd::UniqueFd staging_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string rel = std::string(2000, 'a') + "/.env";
  const Result<fs::path> r = check_staging_path(staging_fd.get(), dir.path(), rel);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "path " + std::string(200, 'a') +
                                     "\xE2\x80\xA6 rifiutato dalla lista dei segreti: segment `.env` is a credential "
                                     "file");
}

TEST(CheckStagingPath, RefusesWhatCouldEscapeOrOverwriteOwnFiles) {
  testing::TempDir dir;
  const fs::path staging = dir.path();
  const platform::fd::UniqueFd staging_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const struct {
    std::string rel;
    std::string refusal;  // empty: accepted
    std::string joined;
  } cases[] = {
      {"", "path relativo vuoto", ""},
      {"/x", "path assoluto rifiutato: /x", ""},
      {"../x", "componente di path non ammessa in ../x", ""},
      {"./x", "componente di path non ammessa in ./x", ""},
      {"a/../../x", "componente di path non ammessa in a/../../x", ""},
      {"a\\..\\x", "componente di path non ammessa in a\\..\\x", ""},
      {".git/hooks/pre-commit",
       "componente di path non ammessa in .git/hooks/pre-commit", ""},
      {".vesk-align-journal.json",
       "componente di path non ammessa in .vesk-align-journal.json", ""},
      {".vesk-base-pin.json",
       "componente di path non ammessa in .vesk-base-pin.json", ""},
      {"a//b", "", "a/b"},
      {"a/./b", "", "a/b"},
      {"docs/.git/x", "", "docs/.git/x"},
      {"src/tokenizer.ts", "", "src/tokenizer.ts"},
      {"lib/credentials-form.js", "", "lib/credentials-form.js"},
      // What the walk never measures a base never writes: keys, logins,
      // secrets.
      {".ssh/authorized_keys",
       "path .ssh/authorized_keys rifiutato dalla lista dei segreti: segment "
       "`.ssh` is a key folder",
       ""},
      {"app/.env",
       "path app/.env rifiutato dalla lista dei segreti: segment `.env` is a "
       "credential file",
       ""},
      {"sub/.git/config",
       "path sub/.git/config rifiutato dalla lista dei segreti: segment "
       "`config` is a credential file",
       ""},
  };
  for (const auto& c : cases) {
    const Result<fs::path> r = check_staging_path(staging_fd.get(), staging, c.rel);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << c.rel;
      EXPECT_EQ(*r, staging / c.joined) << c.rel;
    } else {
      ASSERT_FALSE(r.ok()) << c.rel;
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
}

TEST_F(ApplyTest, WritesAndDeletesUnderALinkAreRefusedAndTheLinkIsCopied) {
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", root / "a");
  for (const bool as_delete : {false, true}) {
    plan = AlignPlan{};
    if (as_delete) plan_delete("a/x"); else plan_update("a/x", "evil");
    ApplyRequest r = request();
    fs::remove_all(r.staging);
    const ApplyOutcome o = apply_alignment(r);
    EXPECT_EQ(failed_message(o), "path a/x attraversa un symlink (" + (r.staging / "a").string() +
                                     ") \xE2\x80\x94 rifiutato: seguirlo scriverebbe fuori dallo staging");
    EXPECT_TRUE(fs::is_symlink(r.staging / "a"));
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
  }
}

TEST_F(ApplyTest, LocalFilesAndFoldersInTheWayOfAWrite) {
  {
    put("p", "a local file");
    plan_update("p/q/new.txt", "x");
    ApplyRequest r = request();
    EXPECT_EQ(failed_message(apply_alignment(r)),
              "non posso creare p/q/new.txt: " + (r.staging / "p").string() +
                  " esiste come FILE e la base nuova lo vuole come cartella \xE2\x80\x94 e' lavoro locale, quindi "
                  "non lo tocco");
    fs::remove_all(r.staging);
  }
  {
    plan = AlignPlan{};
    fs::create_directories(root / "full");
    put("full/work.txt", "w");
    plan_update("full", "x");
    ApplyRequest r = request();
    EXPECT_EQ(failed_message(apply_alignment(r)),
              "non posso scrivere full: esiste come cartella NON vuota e la base nuova lo vuole come file \xE2\x80\x94 "
              "dentro c'e' roba di chi lavora, quindi non la cancello");
    fs::remove_all(r.staging);
  }
  {
    plan = AlignPlan{};
    fs::create_directories(root / "empty");
    plan_update("empty", "now a file");
    const ApplyOutcome o = apply_alignment(request());
    ASSERT_TRUE(std::holds_alternative<outcome::Applied>(o)) << failed_message(o);
    EXPECT_EQ(testing::TempDir::read(root / "empty"), "now a file");
  }
}

// The plan's local side is the snapshot, which leaves logs, build output and
// the like out: a write the plan made over "no local file" may meet one. A
// file the walk never measures is written only where nothing stands, and
// what stands stays without holding the alignment back; a measured path
// where a file appeared after the measure is refused.
TEST_F(ApplyTest, AWriteNeverReplacesALocalFileThePlanDidNotSee) {
  const struct {
    const char* path;
    bool measured;  // the plan saw the local file
    const char* outcome;  // "replaced", "kept", "refused"
  } cases[] = {
      {"debug.log", false, "kept"},
      {"dist/app.js", false, "kept"},
      {"node_modules/x/index.js", false, "kept"},
      {"seen.txt", true, "replaced"},
      {"appeared.txt", false, "refused"},
  };
  for (const auto& c : cases) {
    plan = AlignPlan{};
    put(".vesk-base-pin.json", "old pin");
    put(c.path, "local work");
    plan_update(c.path, "from the base");
    plan_update("other.txt", "also from the base");
    if (c.measured) plan.updates.front().local_sha256 = sha256_hex("local work");
    ApplyRequest r = request();
    const ApplyOutcome o = apply_alignment(r);
    const std::string outcome = c.outcome;
    if (outcome != "refused") {
      ASSERT_TRUE(std::holds_alternative<outcome::Applied>(o)) << c.path << ": " << failed_message(o);
      EXPECT_EQ(testing::TempDir::read(root / c.path), outcome == "replaced" ? "from the base" : "local work")
          << c.path;
      EXPECT_EQ(testing::TempDir::read(root / "other.txt"), "also from the base") << c.path;
      EXPECT_EQ(testing::TempDir::read(root / ".vesk-base-pin.json"), r.new_pin) << c.path;
      fs::remove_all(r.backup);
      fs::remove(root / "other.txt");
      fs::remove(root / c.path);
      continue;
    }
    EXPECT_EQ(failed_message(o), "non posso scrivere " + std::string(c.path) +
                                     ": c'e' gia' un file locale che la misura dell'albero non vede, quindi il piano "
                                     "non l'ha confrontato \xE2\x80\x94 e' lavoro locale, quindi non lo sostituisco")
        << c.path;
    EXPECT_EQ(testing::TempDir::read(root / c.path), "local work") << c.path;
    EXPECT_EQ(testing::TempDir::read(root / ".vesk-base-pin.json"), "old pin") << c.path;
    EXPECT_FALSE(fs::exists(r.backup)) << c.path;
    fs::remove_all(r.staging);
  }
}

// The re-measures compare only what the walk measures, and the copy is taken
// before the blobs come: a developer's edit to a file the walk leaves out,
// made while a blob is on its way, would be reverted by the swap. The run is
// refused as a race instead (retryable) and the live tree keeps the edit.
TEST_F(ApplyTest, UnmeasuredLocalFilesChangedDuringTheRunStopTheSwap) {
  const struct {
    const char* entry;  // named in the refusal
    std::function<void()> change;
    std::function<void()> check;
  } cases[] = {
      {".env", [this] { put(".env", "KEY=edited while aligning"); },
       [this] { EXPECT_EQ(testing::TempDir::read(root / ".env"), "KEY=edited while aligning"); }},
      {"node_modules/x/index.js", [this] { put("node_modules/x/index.js", "patched by hand"); },
       [this] { EXPECT_EQ(testing::TempDir::read(root / "node_modules/x/index.js"), "patched by hand"); }},
      {"debug.log", [this] { put("debug.log", "new"); },
       [this] { EXPECT_EQ(testing::TempDir::read(root / "debug.log"), "new"); }},
      {"old.log", [this] { fs::remove(root / "old.log"); }, [this] { EXPECT_FALSE(fs::exists(root / "old.log")); }},
      {".env", [this] { fs::permissions(root / ".env", fs::perms::owner_read); },
       [this] { EXPECT_EQ(fs::status(root / ".env").permissions() & fs::perms::mask, fs::perms::owner_read); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    plan = AlignPlan{};
    put(".vesk-base-pin.json", "old pin");
    put(".env", "KEY=1");
    put("node_modules/x/index.js", "v1");
    put("old.log", "log");
    plan_update("src/app.ts", "from the base");
    ApplyRequest r = request();
    bridge.while_fetching = c.change;

    const ApplyOutcome o = apply_alignment(r);
    EXPECT_EQ(o, ApplyOutcome(outcome::Race{"albero cambiato appena prima dello scambio (" + std::string(c.entry) +
                                            " non e' piu' com'era nella copia)"}))
        << c.entry << ": " << failed_message(o);
    c.check();
    EXPECT_FALSE(fs::exists(root / "src/app.ts")) << c.entry;
    EXPECT_EQ(testing::TempDir::read(root / ".vesk-base-pin.json"), "old pin") << c.entry;
    EXPECT_FALSE(fs::exists(root / ".vesk-align-journal.json")) << c.entry;
    EXPECT_FALSE(fs::exists(r.backup)) << c.entry;
    fs::remove_all(r.staging);
  }
}

TEST_F(ApplyTest, WrittenContentIsVerifiedIgnoringHexCase) {
  plan_update("ok.txt", "good");
  std::string upper = *plan.updates[0].write_sha256;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  bridge.blobs[upper] = "good";
  plan.updates[0].write_sha256 = upper;

  PlannedPath bad;
  bad.path = "bad.txt";
  bad.write_sha256 = std::string(64, 'a');
  bridge.blobs[*bad.write_sha256] = "tampered";
  plan.updates.push_back(bad);

  EXPECT_EQ(failed_message(apply_alignment(request())),
            "verifica fallita su bad.txt: atteso " + std::string(64, 'a') + ", trovato " + sha256_hex("tampered"));
  plan.updates.pop_back();
  fs::remove_all(dir / "ws.align-staging");
  const ApplyOutcome o = apply_alignment(request());
  EXPECT_TRUE(std::holds_alternative<outcome::Applied>(o)) << failed_message(o);
}

TEST_F(ApplyTest, SpecialNodesAndAMovingTreeNeverSwap) {
  put("f.txt", "x");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(apply_alignment(request()), ApplyOutcome(outcome::SpecialNodes{{(root / "pipe").string()}}));
  fs::remove(root / "pipe");
  fs::remove_all(dir / "ws.align-staging");

  ApplyRequest r = request();
  put("added-after-the-measure.txt", "y");
  const ApplyOutcome o = apply_alignment(r);
  const auto* race = std::get_if<outcome::Race>(&o);
  ASSERT_TRUE(race) << failed_message(o);
  EXPECT_TRUE(race->message.starts_with("albero cambiato durante la preparazione (atteso " + r.observed_tree_hash +
                                        ", misurato "));
  EXPECT_FALSE(fs::exists(r.backup));
  EXPECT_FALSE(fs::exists(root / ".vesk-align-journal.json"));

  fs::remove_all(r.staging);
  bridge.reauth_problem = "la sessione non e' piu' valida (HTTP 401 Unauthorized)";
  EXPECT_EQ(apply_alignment(request()),
            ApplyOutcome(outcome::Race{"l'autorizzazione non vale piu' al momento dello scambio: la sessione non e' "
                                       "piu' valida (HTTP 401 Unauthorized)"}));
}

TEST_F(ApplyTest, FailedRenamesLeaveTheOldTreeOrNameBothPlaces) {
  put("f.txt", "old");
  const struct {
    const char* name;
    int fail_mask;  // bit n: the n-th rename call fails
  } cases[] = {{"first", 1}, {"second", 2}, {"second and rollback", 6}};
  for (const auto& c : cases) {
    ApplyRequest r = request();
    fs::remove_all(r.staging);
    int call = 0;
    r.rename = [&](int folder, const std::string& from, const std::string& to) -> std::optional<std::string> {
      const int bit = 1 << call++;
      if (c.fail_mask & bit) return "boom" + std::to_string(call);
      return rename_no_replace(folder, from, to);
    };
    const ApplyOutcome o = apply_alignment(r);
    switch (c.fail_mask) {
      case 1:
        EXPECT_EQ(failed_message(o), "swap: non ho potuto spostare l'albero originale: boom1");
        break;
      case 2:
        EXPECT_EQ(o, ApplyOutcome(outcome::RolledBack{"boom2"}));
        break;
      default:
        EXPECT_EQ(failed_message(o), "SWAP FALLITO E RIPRISTINO FALLITO \xE2\x80\x94 l'albero e' in " +
                                         r.backup.string() + " e va rimesso a mano in " + r.root.string() +
                                         ": boom3 (causa originale: boom2)");
        fs::rename(r.backup, r.root);  // by hand, as the message asks
    }
    EXPECT_EQ(testing::TempDir::read(root / "f.txt"), "old") << c.name;
    EXPECT_FALSE(fs::exists(root / ".vesk-align-journal.json")) << c.name;
  }
}

// The staging folder is made by the run itself, exclusively, beside the
// root it holds: a link planted under its name (by anyone who may write in
// the workspace's parent) is never followed, and nothing of the tree, the
// pin or the journal lands where it points.
TEST_F(ApplyTest, ALinkAtTheStagingNameReceivesNothingAndTheRunRefusesCleanly) {
  put("src/app.ts", "local");
  put(".vesk-base-pin.json", "old pin");
  plan_update("src/new.ts", "from the base");
  const fs::path target = protected_folder();
  ApplyRequest r = request();
  fs::create_directory_symlink(target, r.staging);

  EXPECT_EQ(failed_message(apply_alignment(r)),
            "copia dello staging fallita: " + r.staging.string() + ": File exists");
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_TRUE(fs::is_symlink(r.staging));
  EXPECT_EQ(testing::TempDir::read(root / ".vesk-base-pin.json"), "old pin");
  EXPECT_FALSE(fs::exists(r.backup));
}

// The swap renames by name: a folder someone put under the staging name in
// place of the one prepared never becomes the workspace.
TEST_F(ApplyTest, AFolderSwappedInAtTheStagingNameIsNeverSwappedIn) {
  put("f.txt", "live");
  ApplyRequest r = request();
  dir.write("planted/f.txt", "planted");
  bridge.while_reauthorizing = [&] {
    fs::rename(r.staging, dir / "prepared");
    fs::rename(dir / "planted", r.staging);
  };
  EXPECT_EQ(failed_message(apply_alignment(r)), "swap: " + r.staging.string() +
                                                    " non e' piu' la copia preparata: non la metto al posto di " +
                                                    root.string());
  EXPECT_EQ(testing::TempDir::read(root / "f.txt"), "live");
  EXPECT_FALSE(fs::exists(r.backup));
}

// Likewise only the folder copied goes aside: a live root renamed away and
// another folder put under its name is neither measured nor moved.
TEST_F(ApplyTest, AFolderPutUnderTheRootsNameIsNeverMovedAside) {
  put("f.txt", "live");
  ApplyRequest r = request();
  dir.write("other/f.txt", "live");
  bridge.while_reauthorizing = [&] {
    fs::rename(root, dir / "moved");
    fs::rename(dir / "other", root);
  };
  const ApplyOutcome o = apply_alignment(r);
  ASSERT_EQ(o, ApplyOutcome(outcome::Race{"albero cambiato appena prima dello scambio (" + root.string() +
                                          " non e' piu' la cartella copiata)"}))
      << failed_message(o);
  EXPECT_TRUE(fs::exists(dir / "moved" / "f.txt"));
  EXPECT_FALSE(fs::exists(r.backup));
}

// Links at the sidecars' names in the live tree are copied as links and
// replaced by the new files in the copy, never written through.
TEST_F(ApplyTest, LinksAtThePinAndJournalNamesReceiveNothing) {
  const fs::path target = protected_folder();
  dir.write("protected/pin", "theirs");
  dir.write("protected/journal", "theirs");
  fs::create_symlink(target / "pin", root / ".vesk-base-pin.json");
  fs::create_symlink(target / "journal", root / ".vesk-align-journal.json");

  ApplyRequest r = request();
  const ApplyOutcome o = apply_alignment(r);
  ASSERT_TRUE(std::holds_alternative<outcome::Applied>(o)) << failed_message(o);
  EXPECT_EQ(testing::TempDir::read(target / "pin"), "theirs");
  EXPECT_EQ(testing::TempDir::read(target / "journal"), "theirs");
  EXPECT_FALSE(fs::is_symlink(root / ".vesk-base-pin.json"));
  EXPECT_EQ(testing::TempDir::read(root / ".vesk-base-pin.json"), r.new_pin);
  ASSERT_TRUE(read_align_journal(root));
}

// The copy is made by the agent, not by each file's owner: set-uid, set-gid
// and sticky bits are dropped, owners are kept.
TEST_F(ApplyTest, ACopyDropsSetIdAndStickyBitsAndKeepsOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  const uid_t owner = testing::own_test_uid(0);
  put("bin/tool", "#!/bin/sh\n");
  put("shared/f.txt", "x");
  const struct {
    const char* path;
    mode_t mode;
    mode_t copied;
  } cases[] = {{"bin/tool", 04755, 0755}, {"shared", 02775, 0775}, {"bin", 01777, 0777}, {"shared/f.txt", 06640, 0640}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chown((root / c.path).c_str(), owner, owner), 0) << c.path;
    ASSERT_EQ(::chmod((root / c.path).c_str(), c.mode), 0) << c.path;
  }
  const ApplyOutcome o = apply_alignment(request());
  ASSERT_TRUE(std::holds_alternative<outcome::Applied>(o)) << failed_message(o);
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::lstat((root / c.path).c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.copied) << c.path;
    EXPECT_EQ(st.st_uid, owner) << c.path;
    EXPECT_EQ(st.st_gid, owner) << c.path;
  }
}

// The agent's private umask (the service runs with 0077) must not make the
// new tree private to the agent: the root keeps its owner and mode, and
// what the alignment writes new is the root owner's, 0644 or 0755.
TEST_F(ApplyTest, WhatTheAlignmentWritesBelongsToTheRootsOwnerWhateverTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const uid_t owner = testing::own_test_uid(0);
  put("old.txt", "local");
  ASSERT_EQ(::chown(root.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  plan_update("new/deeper/file.txt", "from the base");
  const ApplyOutcome o = [&] {
    const testing::ScopedUmask closed(077);
    return apply_alignment(request());
  }();
  ASSERT_TRUE(std::holds_alternative<outcome::Applied>(o)) << failed_message(o);
  const struct {
    const char* path;
    mode_t mode;
  } cases[] = {{"", 0755},
               {"new", 0755},
               {"new/deeper", 0755},
               {"new/deeper/file.txt", 0644},
               {".vesk-base-pin.json", 0644},
               {".vesk-align-journal.json", 0644}};
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::lstat((root / c.path).c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
    EXPECT_EQ(st.st_uid, owner) << c.path;
    EXPECT_EQ(st.st_gid, owner) << c.path;
  }
}

// Under the dev-light drop-in the agent is an ordinary user holding
// CAP_CHOWN permitted only: the copies still get their owners, what the
// alignment writes new is still the root owner's, and no right stays in
// effect once the alignment is done.
TEST_F(ApplyTest, UnderTheDevLightDropInTheAlignmentStillGivesEveryFileItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking the service set-up needs root";
  const uid_t kOwner = testing::own_test_uid(0);
  put("shared/f.txt", "x");
  for (const char* path : {"", "shared", "shared/f.txt"}) ASSERT_EQ(::chown((root / path).c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);  // the agent writes in it as itself
  ASSERT_EQ(::chown(dir.path().c_str(), testing::unit_user(), testing::unit_user()), 0);
  plan_update("new.txt", "from the base");

  using platform::identity::right;
  const std::uint64_t drop_in = right(CAP_SETUID) | right(CAP_SETGID) | right(CAP_CHOWN);
  const std::string report = testing::in_service_setup({.granted = drop_in, .bounding = drop_in}, [&] {
    const ApplyOutcome o = apply_alignment(request());
    if (!std::holds_alternative<outcome::Applied>(o)) return "not applied: " + failed_message(o);
    std::string out;
    for (const char* path : {"", "shared", "shared/f.txt", "new.txt", ".vesk-base-pin.json"}) {
      struct stat st {};
      if (::lstat((root / path).c_str(), &st) != 0 || st.st_uid != kOwner || st.st_gid != kOwner) {
        out += std::string("/") + path + " is not its owner's; ";
      }
    }
    if (testing::effective_rights_of_this_thread() != 0) out += "a right stayed in effect";
    return out;
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace vesk::dev_light::align
