#include "client-core/dev-light/align/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <string>

#include "base/digest/digest.h"
#include "client-core/dev-light/align/journal.h"
#include "client-core/dev-light/base/shown_path.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/beneath.h"
#include "tests/support/deep_chain.h"
#include "platform/fs/fs.h"
#include "platform/fs/own_places.h"
#include "platform/held-root/held_root.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::align {
namespace {

namespace fs = std::filesystem;

// Free space as the test sets it; blobs from a map; the real snapshot walk.
class MeasuredSpaceBridge : public AlignSyncBridge {
 public:
  std::map<std::string, std::string> blobs;
  std::optional<std::uint64_t> free;  // none: the volume cannot tell
  std::vector<fs::path> asked_space;
  // Runs when the free space is asked: after the leftover staging folder
  // was removed, before the copy.
  std::function<void()> while_measuring;

  Result<std::string> fetch_blob(const std::string& sha256) override {
    const auto it = blobs.find(sha256);
    if (it == blobs.end()) return Error(AlignErrc::Blob, "blob " + sha256 + ": HTTP 404 Not Found");
    return it->second;
  }
  Result<std::uint64_t> free_disk_space(int folder_fd) override {
    asked_space.push_back(fs::read_symlink(platform::fs::descriptor_path(folder_fd)));
    if (while_measuring) while_measuring();
    if (!free) return Error(AlignErrc::Io, "statvfs: no");
    return *free;
  }
  std::optional<std::string> reauthorize() override { return std::nullopt; }
  Result<std::string> observe_tree(int root_fd) override {
    snapshot::WorkspaceSnapshot s = snapshot::snapshot_workspace(platform::fs::descriptor_path(root_fd));
    if (s.error) return Error(AlignErrc::UnstableTree, *s.error);
    return s.manifest_hash;
  }
};

std::string failed(const AlignRunOutcome& o) {
  if (const auto* f = std::get_if<outcome::Failed>(&o)) return f->message;
  return "(not Failed, variant " + std::to_string(o.index()) + ")";
}

class Runner : public ::testing::Test {
 public:
  testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "ws";
  fs::path backup = base / "ws.align-backup";
  fs::path staging = base / "ws.align-staging";
  MeasuredSpaceBridge bridge;
  AlignPlan plan;

  void SetUp() override {
    fs::create_directories(root);
    bridge.free = std::uint64_t{1} << 40;
  }

  static platform::fd::UniqueFd open_folder(const fs::path& folder) {
    return platform::fd::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  // What a file takes on disk.
  static std::uint64_t allocated(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  }

  static void put(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  // A journal of alignment `id` in `where`, naming `named` as its backup.
  void journal_in(const fs::path& where, const std::string& id, const fs::path& named) {
    AlignJournal j;
    j.alignment_id = id;
    j.target_base_manifest_hash = "t";
    j.backup = named.string();
    auto bytes = write_align_journal(j);
    ASSERT_TRUE(bytes.ok());
    put(where / std::string(kJournalFileName), *bytes);
  }

  void plan_update(const std::string& rel, const std::string& content) {
    PlannedPath p;
    p.path = rel;
    p.write_sha256 = sha256_hex(content);
    bridge.blobs[*p.write_sha256] = content;
    plan.updates.push_back(p);
  }

  // The folders as the handler holds them: the root's folder, and the root
  // when it is there.
  platform::fd::UniqueFd held_parent, held_root;

  AlignRunOutcome run(const std::string& id = "align-2") {
    // The tree as the handler measured it: after a missing root came back.
    return run_at(root, id, fs::exists(root) ? root : backup);
  }

  // An alignment of the root `at` in `base`, its folders held as the
  // handler holds them, the tree measured at `measured`.
  AlignRunOutcome run_at(const fs::path& at, const std::string& id, const fs::path& measured) {
    held_parent = open_folder(base);
    held_root.reset(
        ::openat(held_parent.get(), at.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    AlignRunRequest r;
    r.parent_fd = held_parent.get();
    r.root_fd = held_root.get();
    r.root = at;
    r.plan = &plan;
    r.alignment_id = id;
    r.target_base_manifest_hash = "target";
    r.observed_base_manifest_hash = "old";
    r.checkpoint_receipt_id = "overlay:abc";
    r.observed_tree_hash = snapshot::snapshot_workspace(measured).manifest_hash;
    r.new_pin = R"({"canonicalManifestHash":"target"})";
    r.bridge = &bridge;
    return run_alignment(r);
  }
};

TEST(BackupSuffix, KeepsLettersDigitsDashAndUnderscoreUpTo48) {
  const struct {
    std::string id, suffix;
  } cases[] = {
      {"a1/b2 c3", "a1b2c3"},
      {"x-y_z.9", "x-y_z9"},
      {std::string(60, 'q'), std::string(48, 'q')},
      {"../..", ""},
      {"\xc3\xa8" "e", "e"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_suffix(c.id), c.suffix) << c.id;
}

TEST(SpaceNeeded, TreeMarginAndSaturation) {
  constexpr std::uint64_t MiB = 1'048'576;
  EXPECT_EQ(space_needed(1000 * MiB), 1164 * MiB);
  EXPECT_EQ(space_needed(0), 64 * MiB);
  EXPECT_EQ(space_needed(std::numeric_limits<std::uint64_t>::max() - 5), std::numeric_limits<std::uint64_t>::max());
}

// What the disk holds, not what files claim: a 4 GiB sparse image holding
// 4 KiB counts its blocks, so the space check passes where a volume has
// room for what the copy really takes.
TEST_F(Runner, TreeBytesSumsAllocatedBlocksOfFilesAndFoldersAndNeverFollowsLinks) {
  put(root / "a.txt", "12345");
  put(root / "sub/deeper/b.txt", "123");
  put(base / "outside/big.bin", std::string(1000, 'x'));
  fs::create_symlink(base / "outside", root / "link-dir");
  fs::create_symlink(base / "outside/big.bin", root / "link-file");
  EXPECT_EQ(tree_bytes(open_folder(root).get()), allocated(root / "a.txt") + allocated(root / "sub/deeper/b.txt"));
  EXPECT_EQ(tree_bytes(-1), 0u);

  fs::remove_all(root);
  fs::create_directories(root);
  {
    const platform::fd::UniqueFd image(
        ::open((root / "image.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(image);
    ASSERT_EQ(::pwrite(image.get(), std::string(4096, 'i').data(), 4096, 1 << 20), 4096);
    ASSERT_EQ(::ftruncate(image.get(), std::int64_t{4} << 30), 0);
  }
  const std::uint64_t measured = tree_bytes(open_folder(root).get());
  EXPECT_EQ(measured, allocated(root / "image.bin"));
  EXPECT_LT(measured, 1u << 20);
  bridge.free = space_needed(measured);
  const AlignRunOutcome o = run();
  ASSERT_TRUE(std::holds_alternative<outcome::Applied>(o)) << failed(o);
  // The copy kept the holes: the image swapped in takes what it held.
  struct stat st {};
  ASSERT_EQ(::lstat((root / "image.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, std::int64_t{4} << 30);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);
  const platform::fd::UniqueFd copy(::open((root / "image.bin").c_str(), O_RDONLY | O_CLOEXEC));
  std::string held(4098, '\0');
  ASSERT_EQ(::pread(copy.get(), held.data(), held.size(), (1 << 20) - 1), 4098);
  EXPECT_EQ(held, std::string(1, '\0') + std::string(4096, 'i') + std::string(1, '\0'));
}

// Trees on a memory file system, where a deep chain or a file of terabytes
// costs nothing to make.
class RunnerInMemory : public Runner {
 public:
  testing::ChainDir memory;
  void SetUp() override {
    base = memory.path();
    root = base / "ws";
    backup = base / "ws.align-backup";
    staging = base / "ws.align-staging";
    Runner::SetUp();
  }
};

// A 20,000-deep chain under a raised open-file limit: the copy, which once
// took a stack frame and two descriptors per level, refuses the tree at the
// depth limit, leaves the live tree as it was and no staging behind.
TEST_F(RunnerInMemory, ATwentyThousandDeepChainIsRefusedCleanly) {
  constexpr int kDepth = 20'000;
  const testing::RaisedFileLimit limit(65'536);
  testing::make_chain(root, kDepth, {0, kDepth});
  std::string deepest_copied = root.string();
  for (int i = 0; i < 128; ++i) deepest_copied += "/d";
  EXPECT_EQ(failed(run()),
            "copia dello staging fallita: " + dev_light::base::shown_path_text(deepest_copied) +
                ": 129 components deep, beyond the limit of 128");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(testing::TempDir::read(root / "f"), "x");
  const Result<void> removed = platform::fs::remove_tree_beneath(open_folder(base).get(), "ws");
  EXPECT_TRUE(removed.ok()) << removed.error().message();
}

// A file of 16 TiB that holds nothing: measured as what it takes, copied
// as holes, and the alignment goes through. On a file system of its own
// with room for little, so that a copy filling holes fails at once.
TEST_F(Runner, ASixteenTebibyteSparseFileIsCopiedAsHoles) {
  fs::remove_all(root);
  fs::create_directories(base / "small");
  const testing::ScopedTmpfs small(base / "small", "64m");
  if (!small.mounted()) GTEST_SKIP() << "this process may not mount a file system";
  base = base / "small";
  root = base / "ws";
  backup = base / "ws.align-backup";
  staging = base / "ws.align-staging";
  put(root / "src/app.ts", "local");
  {
    const platform::fd::UniqueFd huge(::open((root / "huge.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(huge);
    ASSERT_EQ(::ftruncate(huge.get(), std::int64_t{16} << 40), 0);
  }
  bridge.free = space_needed(tree_bytes(open_folder(root).get()));
  const AlignRunOutcome o = run();
  ASSERT_TRUE(std::holds_alternative<outcome::Applied>(o)) << failed(o);
  struct stat st {};
  ASSERT_EQ(::lstat((root / "huge.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, std::int64_t{16} << 40);
  EXPECT_EQ(st.st_blocks, 0);
}

// A file system mounted inside the root is not the workspace's: the copy
// does not cross it, and the tree swapped in holds an empty folder there.
TEST_F(Runner, AMountInsideTheRootIsNotCopied) {
  put(root / "src/app.ts", "local");
  fs::create_directories(root / "cache");
  const testing::ScopedTmpfs mount(root / "cache");
  if (!mount.mounted()) GTEST_SKIP() << "this process may not mount a file system";
  put(root / "cache/blob.bin", "on another file system");
  const AlignRunOutcome o = run();
  // The mount went with the old tree; it is taken down here.
  const std::optional<std::string> kept = testing::TempDir::read(backup / "cache/blob.bin");
  (void)::umount2((backup / "cache").c_str(), MNT_DETACH);
  ASSERT_TRUE(std::holds_alternative<outcome::Applied>(o)) << failed(o);
  EXPECT_TRUE(fs::is_directory(root / "cache"));
  EXPECT_TRUE(fs::is_empty(root / "cache"));
  EXPECT_EQ(testing::TempDir::read(root / "src/app.ts"), "local");
  EXPECT_EQ(kept, "on another file system");
}

TEST_F(Runner, StaleBackupsListOnlyRealFoldersBelowTheHeldParent) {
  put(base / "ws.align-backup-a/x", std::string(20, 'x'));
  put(base / "protected/secret.bin", std::string(1000, 's'));
  put(base / "ws.align-backup-file", "a file under an aside name");
  fs::create_directory_symlink(base / "protected", base / "ws.align-backup-zz");
  fs::create_symlink("/", base / "ws.align-backup-zzz");
  const platform::fd::UniqueFd parent = open_folder(base);
  EXPECT_EQ(stale_backups(parent.get(), "ws", base),
            (std::vector<StaleBackup>{{(base / "ws.align-backup-a").string(), allocated(base / "ws.align-backup-a/x")}}));
}

TEST_F(Runner, CaseClashesEndTheRunBeforeTheDiskIsLookedAt) {
  fs::remove_all(root);
  plan.case_clashes = {{"Docs/A.md", "docs/a.md"}};
  const AlignRunOutcome o = run();
  ASSERT_TRUE(std::holds_alternative<CaseClashes>(o));
  EXPECT_EQ(std::get<CaseClashes>(o).pairs, plan.case_clashes);
}

TEST_F(Runner, TheJournalsOwnIdIsAlreadyAppliedBeforeAnyCheckOfBackupOrRoot) {
  journal_in(root, "align-2", backup);
  fs::create_directories(backup);  // would be refused as unexplained otherwise
  const AlignRunOutcome o = run("align-2");
  ASSERT_TRUE(std::holds_alternative<AlreadyApplied>(o)) << failed(o);
  EXPECT_EQ(std::get<AlreadyApplied>(o).backup, backup.string());
}

TEST_F(Runner, ACompletedAlignmentsBackupGoesAsideUnderItsIdAndTheRunApplies) {
  journal_in(root, "a1/b2 c3", backup);
  put(root / "kept.txt", "local");
  put(backup / "old.txt", "older tree");
  plan_update("new.txt", "from target");

  const AlignRunOutcome o = run("align-2");
  ASSERT_TRUE(std::holds_alternative<outcome::Applied>(o)) << failed(o);
  EXPECT_EQ(testing::TempDir::read(base / "ws.align-backup-a1b2c3/old.txt"), "older tree");
  EXPECT_EQ(testing::TempDir::read(root / "new.txt"), "from target");
  EXPECT_EQ(testing::TempDir::read(root / "kept.txt"), "local");
  EXPECT_EQ(testing::TempDir::read(backup / "kept.txt"), "local");  // the tree from before this swap
  EXPECT_FALSE(fs::exists(staging));
  const auto j = read_align_journal(root);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->alignment_id, "align-2");
  EXPECT_EQ(fs::path(j->backup), backup);
}

TEST_F(Runner, UnexplainedBackupBesideALiveRootIsRefused) {
  const std::string refusal = "un allineamento precedente ha lasciato un backup in " + backup.string() + " mentre " +
                              root.string() +
                              " esiste: non posso dire quale sia l'albero buono. Confrontali e rimuovi quello di "
                              "troppo a mano.";
  const struct {
    const char* name;
    std::function<void(Runner&)> setup;
  } cases[] = {
      {"no journal", [](Runner&) {}},
      {"corrupt journal", [](Runner& t) { t.put(t.root / ".vesk-align-journal.json", "{\"alignmentId\": "); }},
      {"journal names another folder",
       [](Runner& t) { t.journal_in(t.root, "a1", t.base / "elsewhere.align-backup"); }},
      {"aside already there",
       [](Runner& t) {
         t.journal_in(t.root, "a1", t.backup);
         fs::create_directories(t.base / "ws.align-backup-a1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove_all(base / "ws.align-backup-a1");
    fs::create_directories(root);
    put(backup / "old.txt", "older tree");
    c.setup(*this);
    EXPECT_EQ(failed(run()), refusal);
    EXPECT_EQ(testing::TempDir::read(backup / "old.txt"), "older tree");
  }
}

TEST_F(Runner, AMissingRootGetsItsBackupBackOnlyWhenTheStagingJournalNamesIt) {
  // Stopped between the two renames: the new tree, journal included, is
  // still in staging.
  fs::remove_all(root);
  put(backup / "work.txt", "live work");
  journal_in(staging, "align-1", backup);
  const AlignRunOutcome o = run("align-2");
  ASSERT_TRUE(std::holds_alternative<outcome::Applied>(o)) << failed(o);
  EXPECT_EQ(testing::TempDir::read(root / "work.txt"), "live work");
  EXPECT_FALSE(fs::exists(staging));

  // A completed alignment's old tree beside a root the developer removed:
  // nothing moves.
  fs::remove_all(root);
  fs::remove_all(staging);
  const AlignRunOutcome refused = run("align-3");
  EXPECT_EQ(failed(refused),
            "la root " + root.string() + " manca e accanto c'e' il backup " + backup.string() +
                ", ma nessuno scambio interrotto lo spiega (in " + staging.string() +
                " non c'e' un diario che lo nomini): e' l'albero di un allineamento gia' concluso e non lo rimetto al "
                "suo posto da solo. Se la workspace va ripristinata, rinominalo a mano in " +
                root.string());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(backup / "work.txt"));
}

// The run works on the root its caller judged: another folder under the
// root's name by the time the run looks is refused, and nothing is written.
TEST_F(Runner, AnotherFolderUnderTheRootsNameIsNotTheJudgedRoot) {
  put(root / "a.txt", "judged");
  held_parent = open_folder(base);
  held_root = open_folder(root);
  fs::rename(root, base / "judged");
  put(root / "a.txt", "judged");
  AlignRunRequest r;
  r.parent_fd = held_parent.get();
  r.root_fd = held_root.get();
  r.root = root;
  r.plan = &plan;
  r.alignment_id = "align-2";
  r.bridge = &bridge;
  EXPECT_EQ(run_alignment(r), AlignRunOutcome(outcome::Race{"albero cambiato durante la preparazione (" +
                                                            root.string() + " non e' piu' la cartella misurata)"}));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(Runner, TheRootMustBeAPlainFolderSeenWithoutFollowingLinks) {
  fs::create_directories(base / "real");
  fs::remove_all(root);
  fs::create_directory_symlink(base / "real", root);
  EXPECT_EQ(failed(run()), "la radice " + root.string() +
                               " e' un link, non una cartella: lo scambio sposterebbe il link e lascerebbe due "
                               "alberi vivi");
  fs::remove(root);
  put(root, "a file");
  EXPECT_EQ(failed(run()), "la radice " + root.string() + " non e' una cartella");
  fs::remove(root);
  EXPECT_EQ(failed(run()), "radice " + root.string() + " illeggibile: No such file or directory");
}

TEST_F(Runner, FreeSpaceIsTreePlusATenthPlus64MiBAndStaleBackupsAreListedNotRemoved) {
  put(root / "a.txt", std::string(100, 'a'));
  put(base / "ws.align-backup-b/x", std::string(30, 'x'));
  put(base / "ws.align-backup-a/x", std::string(20, 'x'));
  put(base / "ws.align-backupZ/x", "not an aside folder");
  const std::uint64_t tree = allocated(root / "a.txt");
  const std::uint64_t needed = tree + tree / 10 + kSpaceMarginBytes;

  bridge.free = needed - 1;
  const AlignRunOutcome short_of_space = run();
  ASSERT_TRUE(std::holds_alternative<InsufficientSpace>(short_of_space)) << failed(short_of_space);
  const auto& s = std::get<InsufficientSpace>(short_of_space);
  EXPECT_EQ(s.tree_bytes, tree);
  EXPECT_EQ(s.free_bytes, needed - 1);
  EXPECT_EQ(s.stale_backups,
            (std::vector<StaleBackup>{{(base / "ws.align-backup-a").string(), allocated(base / "ws.align-backup-a/x")},
                                      {(base / "ws.align-backup-b").string(), allocated(base / "ws.align-backup-b/x")}}));
  EXPECT_TRUE(fs::exists(base / "ws.align-backup-a/x"));
  EXPECT_EQ(bridge.asked_space, std::vector<fs::path>{base});

  bridge.free = needed;
  const AlignRunOutcome exactly = run();
  EXPECT_TRUE(std::holds_alternative<outcome::Applied>(exactly)) << failed(exactly);
}

TEST_F(Runner, AnEmptyTreeOrAVolumeThatCannotTellSkipsTheSpaceCheck) {
  bridge.free = 0;
  const AlignRunOutcome empty = run();
  EXPECT_TRUE(std::holds_alternative<outcome::Applied>(empty)) << failed(empty);
  EXPECT_TRUE(bridge.asked_space.empty());

  fs::remove_all(backup);
  fs::remove(root / ".vesk-align-journal.json");
  put(root / "a.txt", "content");
  bridge.free.reset();
  const AlignRunOutcome o = run("align-3");
  EXPECT_TRUE(std::holds_alternative<outcome::Applied>(o)) << failed(o);
}

TEST_F(Runner, ALeftoverStagingFolderIsRemovedBeforeAndAfterTheApply) {
  put(staging / "junk.txt", "from a crashed run");
  plan_update("x.txt", "x");
  bridge.blobs.clear();  // the apply fails on the fetch
  EXPECT_EQ(failed(run()), "blob " + sha256_hex("x") + ": HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(root / "x.txt"));
}

// A link kept at the staging name by someone who may write beside the root
// is removed as itself before the run, and one planted again after that
// removal (while the tree is measured) makes the run refuse cleanly: the
// folder the link points at receives nothing either way.
TEST_F(Runner, ALinkAtTheStagingNameReceivesNothing) {
  put(base / "protected/keep.txt", "theirs");
  put(root / "src/app.ts", "local");
  put(root / ".vesk-base-pin.json", "old pin");
  const auto plant = [this] { fs::create_directory_symlink(base / "protected", staging); };
  const auto protected_names = [this] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base / "protected")) names.push_back(e.path().filename().string());
    return names;
  };

  plant();
  plan_update("src/new.ts", "from target");
  const AlignRunOutcome kept = run("align-2");
  ASSERT_TRUE(std::holds_alternative<outcome::Applied>(kept)) << failed(kept);
  EXPECT_EQ(testing::TempDir::read(root / "src/new.ts"), "from target");
  EXPECT_EQ(protected_names(), std::vector<std::string>{"keep.txt"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));

  fs::remove_all(backup);
  bridge.while_measuring = plant;
  EXPECT_EQ(failed(run("align-3")), "copia dello staging fallita: " + staging.string() + ": File exists");
  EXPECT_EQ(protected_names(), std::vector<std::string>{"keep.txt"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));  // removed after the run, as itself
  EXPECT_EQ(testing::TempDir::read(root / ".vesk-base-pin.json"), R"({"canonicalManifestHash":"target"})");
  EXPECT_FALSE(fs::exists(backup));
}


// Beside a root that a home holds, the coding tool's login (one of the
// agent's own places) or another user's folder stands under the staging
// name, moved there by whoever may rename in the root's folder. The leftover
// staging folder is removed as the folder's owner, judged where it lands:
// neither the login nor the other user's files are removed, and the
// alignment is refused with the tree as it was.
TEST_F(Runner, AnOwnPlaceOrAnotherUsersFolderUnderTheStagingNameIsNeverRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own folders as other users";
  put(root / "f.txt", "live");
  plan_update("new.txt", "from target");
  struct Reset {
    ~Reset() { platform::fs::install_own_places(nullptr); }
  } reset;

  // The login, renamed from its own name onto the staging name.
  put(base / ".claude/.credentials.json", "the agent's login");
  auto places = std::make_shared<platform::fs::OwnPlaces>();
  places->add_folder(base / ".claude");
  platform::fs::install_own_places(places);
  fs::rename(base / ".claude", staging);
  const AlignRunOutcome by_place = run("align-2");
  EXPECT_FALSE(std::holds_alternative<outcome::Applied>(by_place));
  EXPECT_EQ(testing::TempDir::read(staging / ".credentials.json"), "the agent's login");
  EXPECT_EQ(testing::TempDir::read(root / "f.txt"), "live");
  EXPECT_FALSE(fs::exists(root / "new.txt"));
  platform::fs::install_own_places(nullptr);
  fs::rename(staging, base / ".claude");

  // Another user's folder, in a root's folder that belongs to the developer.
  const uid_t developer = testing::own_test_uid(0), stranger = testing::own_test_uid(1);
  put(staging / "theirs/notes.txt", "the stranger's");
  for (const fs::path& p : {staging, staging / "theirs", staging / "theirs/notes.txt"}) {
    ASSERT_EQ(::chown(p.c_str(), stranger, stranger), 0);
  }
  for (const fs::path& p : {base, root, root / "f.txt"}) ASSERT_EQ(::chown(p.c_str(), developer, developer), 0);
  const AlignRunOutcome by_stranger = run("align-3");
  EXPECT_FALSE(std::holds_alternative<outcome::Applied>(by_stranger));
  EXPECT_EQ(testing::TempDir::read(staging / "theirs/notes.txt"), "the stranger's");
  EXPECT_EQ(testing::TempDir::read(root / "f.txt"), "live");
  EXPECT_FALSE(fs::exists(root / "new.txt"));
}

// A kill (or a power cut) in the middle of the copy leaves the staging
// folder the agent made for itself, private, holding copied files and
// folders, some already given their owners, in a root's folder that
// belongs to the developer, who may not read it. The next alignment has the
// agent empty it, judged as the folder it made, and goes on. A private
// folder of the agent's user it did not make so (a container's data, moved
// there by whoever may rename in the root's folder) keeps its files.
TEST_F(Runner, AStagingFolderAKillLeftMidCopyIsRemovedByTheAgentAndTheAlignmentGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own folders as other users";
  const uid_t developer = testing::own_test_uid(0);
  put(root / "f.txt", "live");
  plan_update("new.txt", "from target");
  {
    Result<platform::fs::PlacesRoot> parent = platform::fs::places_root_of(open_folder(base), base);
    ASSERT_TRUE(parent) << parent.error().message();
    const std::string name = staging.filename().string();
    Result<platform::fd::UniqueFd> made = parent->make_own_folder_below(std::span<const std::string>(&name, 1));
    ASSERT_TRUE(made) << made.error().message();
  }
  put(staging / "f.txt", "half a copy");
  put(staging / "done/inner.txt", "copied");
  put(staging / "half/part.txt", "copied");
  for (const fs::path& p : {staging / "f.txt", staging / "done", staging / "done/inner.txt", staging / "half/part.txt"})
    ASSERT_EQ(::chown(p.c_str(), developer, developer), 0);
  ASSERT_EQ(::chmod((staging / "done").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((staging / "half").c_str(), 0700), 0);
  for (const fs::path& p : {base, root, root / "f.txt"}) ASSERT_EQ(::chown(p.c_str(), developer, developer), 0);

  const AlignRunOutcome o = run("align-2");
  ASSERT_TRUE(std::holds_alternative<outcome::Applied>(o)) << failed(o);
  EXPECT_EQ(testing::TempDir::read(root / "new.txt"), "from target");
  EXPECT_EQ(testing::TempDir::read(root / "f.txt"), "live");
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));

  // The agent's user's private folder, never marked as a staging folder.
  ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
  put(staging / "data/table", "rows");
  const AlignRunOutcome by_data = run("align-3");
  EXPECT_FALSE(std::holds_alternative<outcome::Applied>(by_data));
  EXPECT_EQ(testing::TempDir::read(staging / "data/table"), "rows");
}

// A workspace whose name is long, well within what a name may be (220 of
// 255 bytes): its staging and backup names fit, and its first alignment
// applies; the second must too, its backup of the first set aside under
// the first's id (or refused with a reason the developer can act on), not
// failing on a name the agent made too long, and every later one with it.
TEST_F(Runner, ALongWorkspaceNameAlignsASecondTime) {
  const std::string name(220, 'w');
  const fs::path long_root = base / name;
  fs::create_directories(long_root);
  put(long_root / "f.txt", "live");
  const auto align = [&](const std::string& id, const std::string& file) {
    plan.updates.clear();
    plan_update(file, "from " + id);
    return run_at(long_root, id, long_root);
  };
  const AlignRunOutcome first = align("0f8e2c7a-5b1d-4e3f-9a6b-7c2d1e0f3a4b", "one.txt");
  ASSERT_TRUE(std::holds_alternative<outcome::Applied>(first)) << failed(first);
  const AlignRunOutcome second = align("1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d", "two.txt");
  EXPECT_TRUE(std::holds_alternative<outcome::Applied>(second)) << failed(second);
  EXPECT_EQ(testing::TempDir::read(long_root / "two.txt"), "from 1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d");

  // A name with no room left for an aside name is refused at once, before
  // a first alignment could leave a backup that none after it may set aside.
  EXPECT_TRUE(align_paths(base / std::string(233, 'w'), held_parent.get()).ok());
  const Result<AlignPaths> too_long = align_paths(base / std::string(234, 'w'), held_parent.get());
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(),
            "nome della root troppo lungo per le cartelle dell'allineamento: 234 byte, al massimo 233");
}

// The coding tool's login coming into the root (its folder moved in) after
// the last look at the live tree and before the swap moves the root aside:
// the swap must not carry the login into the backup and put a tree
// without it under the live name. The move of the root is the last moment
// the place can be seen, and the one that judges it. (A place still missing
// in the root is refused before the move, as for a removal: the place
// comes from elsewhere to reach the moment between judgement and rename.)
TEST_F(Runner, AnOwnPlaceMadeInTheRootJustBeforeTheSwapIsNeverCarriedIntoTheBackup) {
  put(root / "f.txt", "live");
  plan_update("new.txt", "from target");
  struct Reset {
    ~Reset() {
      platform::fs::set_before_act_below_for_test({});
      platform::fs::install_own_places(nullptr);
    }
  } reset;
  const fs::path elsewhere = base / "home/.claude";
  put(elsewhere / ".credentials.json", "the agent's login");
  auto places = std::make_shared<platform::fs::OwnPlaces>();
  places->add_folder(elsewhere);
  platform::fs::install_own_places(places);
  const fs::path login = root / ".claude/.credentials.json";
  platform::fs::set_before_act_below_for_test([&](int, const std::string& name) {
    if (name != "ws") return;
    fs::rename(elsewhere, root / ".claude");
    platform::fs::set_before_act_below_for_test({});
  });
  const AlignRunOutcome o = run("align-2");
  EXPECT_FALSE(std::holds_alternative<outcome::Applied>(o));
  EXPECT_EQ(testing::TempDir::read(login), "the agent's login");
  EXPECT_FALSE(fs::exists(backup / ".claude"));
}

}  // namespace
}  // namespace vesk::dev_light::align
