#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/digest/digest.h"
#include "client-core/dev-light/snapshot/conflict_copies.h"
#include "client-core/dev-light/snapshot/glob.h"
#include "client-core/dev-light/snapshot/manifest_hash.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "client-core/dev-light/snapshot/tests/snapshot_paths.h"
#include "platform/fd/unique_fd.h"
#include "platform/identity/identity.h"
#include "tests/support/deep_chain.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ManifestHash, SortsWholeLinesAndHashesTheEmptyListAsTheEmptyText) {
  const std::string h1(64, '1'), h2(64, '2');
  EXPECT_EQ(manifest_hash({}), sha256_hex(""));
  const std::vector<base::SnapshotFile> files = {{"a", h1, 1}, {"a.b", h2, 2}};
  EXPECT_EQ(manifest_hash(files), sha256_hex("a.b:" + h2 + "\na:" + h1));
  const std::vector<base::SnapshotFile> reversed = {files[1], files[0]};
  EXPECT_EQ(manifest_hash(reversed), manifest_hash(files));
}

// The packed list a push keeps gives the hash its records give, whatever
// the digests' form and the paths' order: a path that begins another, a
// path listed twice, digests kept as bytes beside ones kept as texts.
TEST(ManifestHash, APackedListHashesAsItsRecords) {
  const auto upper_of = [](std::string t) {
    std::transform(t.begin(), t.end(), t.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
    return t;
  };
  const std::string lower = sha256_hex("x"), upper = upper_of(sha256_hex("y"));
  const std::vector<std::vector<base::SnapshotFile>> lists = {
      {},
      {{"a", lower, 1}},
      {{"a/b", lower, 1}, {"a", upper, 2}, {"a-b", "short", 3}, {"a.b", lower, 4}},
      {{"a", lower, 1}, {"a", upper, 2}, {"a", "", 3}},
      {{"src/z.ts", upper, 1}, {"src/z", lower, 1}, {"", lower, 0}, {"src/z.ts", upper, 9}},
  };
  for (const auto& files : lists) {
    const base::BaseFiles packed(files);
    ASSERT_EQ(packed.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(packed.at(i), files[i]);
      EXPECT_TRUE(packed.sha256_equals(i, files[i].sha256)) << files[i].sha256;
      EXPECT_FALSE(packed.sha256_equals(i, upper_of(files[i].sha256) + "0"));
    }
    EXPECT_EQ(packed_manifest_hash(packed), manifest_hash(files)) << ::testing::PrintToString(files);
    EXPECT_TRUE(packed.copy() == packed);
  }
}

TEST(ManifestHash, ComposedTextNamesTheBaseTheOverlayAndTheTombstones) {
  const std::string h1(64, '1'), h2(64, '2'), h3(64, '3');
  base::SnapshotManifest base{"B", {{"x", h1, 1}, {"y", h2, 1}}};
  const std::vector<base::SnapshotFile> live = {{"x", h1, 1}, {"z", h3, 1}};
  const ComposedOverlay o = composed_manifest_hash(live, base);
  EXPECT_EQ(o.overlay_files, (std::vector<base::SnapshotFile>{{"z", h3, 1}}));
  EXPECT_EQ(o.tombstones, std::vector<std::string>{"y"});
  EXPECT_EQ(o.overlay_manifest_hash, sha256_hex("z:" + h3));
  EXPECT_EQ(o.composed_manifest_hash, sha256_hex("base:B\noverlay:\nz:" + h3 + "\ntombstones:\ny"));

  const ComposedOverlay same = composed_manifest_hash(base.files, base);
  EXPECT_TRUE(same.overlay_files.empty());
  EXPECT_TRUE(same.tombstones.empty());
  EXPECT_EQ(same.composed_manifest_hash, sha256_hex("base:B\noverlay:\n\ntombstones:\n"));

  // The later of two base entries wins; hex of another case is a change.
  base::SnapshotManifest twice{"B", {{"x", h2, 1}, {"x", h1, 1}}};
  EXPECT_TRUE(composed_manifest_hash(std::vector<base::SnapshotFile>{{"x", h1, 1}}, twice).overlay_files.empty());
  base::SnapshotManifest upper{"B", {{"x", std::string(64, 'A'), 1}}};
  EXPECT_EQ(composed_manifest_hash(
                std::vector<base::SnapshotFile>{{"x", std::string(64, 'a'), 1}},
                upper)
                .overlay_files.size(),
            1u);
}

// A base file the walk cannot see is never announced as deleted, whether or
// not it stands on disk: the server keeps it from the base.
TEST(ManifestHash, ABaseFileTheWalkCannotSeeIsNoTombstone) {
  const std::string h(64, '1');
  base::SnapshotManifest base{"B", {}};
  for (const char* path : {".env.local", "node_modules/x/index.js", "debug.log", "dist/app.js", ".ssh/config",
                           "a/._x", "src/tokenizer.ts", "gone.txt"}) {
    base.files.push_back({path, h, 1});
  }
  const ComposedOverlay o = composed_manifest_hash(std::vector<base::SnapshotFile>{{"gone.txt", h, 1}}, base);
  EXPECT_EQ(o.tombstones, std::vector<std::string>{"src/tokenizer.ts"});
  EXPECT_EQ(o.composed_manifest_hash, sha256_hex("base:B\noverlay:\n\ntombstones:\nsrc/tokenizer.ts"));

  // Nor one the walk left unread for its size: it stands on disk.
  const std::vector<std::string> unread = {"src/tokenizer.ts"};
  const ComposedOverlay big = composed_manifest_hash(std::vector<base::SnapshotFile>{{"gone.txt", h, 1}}, base, {}, unread);
  EXPECT_TRUE(big.tombstones.empty());
}

TEST(MeasuredPath, IsWhatTheWalkWouldRecord) {
  const struct {
    const char* path;
    bool measured;
  } cases[] = {
      {"src/tokenizer.ts", true},
      {"src/auth/PasswordReset.tsx", true},
      {"a/.cache/x", true},
      {"sub/.vesk-base-pin.json", true},
      {"dist", true},
      {"src/credentials/LoginForm.tsx", true},
      {".env/lib/site.py", true},
      {".env", false},
      {".kube/config", false},
      {"app/.env.local", false},
      {"app/.env.example", false},
      {".ssh/known_hosts", false},
      {"sub/.git/config", false},
      {"node_modules/x/index.js", false},
      {"a/b/node_modules/y", false},
      {"dist/app.js", false},
      {"old.log/readme", false},
      {"a/trace.log", false},
      {"._vesk-base-materializing.json", false},
      {".git/HEAD", false},
      {".vesk-base-pin.json", false},
      {".vesk-align-journal.json", false},
      {"caf\xE9.txt", false},
      {"a//b", false},
      {"./a", false},
      {"../a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_measured_path(c.path), c.measured) << c.path;

  // Nothing beyond the path limits is measured.
  const base::PathLimits limits{3, 12};
  EXPECT_TRUE(is_measured_path("a/b/c", limits));
  EXPECT_FALSE(is_measured_path("a/b/c/d", limits));
  EXPECT_FALSE(is_measured_path("a/bcdefghijkl", limits));
}

TEST(Glob, MatchesTheWholePathByItsOwnDialect) {
  const struct {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"**/x/**", "x/", true},       {"**/x/**", "a/b/x/c", true},   {"**/x/**", "ax/c", false},
      {"*.log", "a.log", true},      {"*.log", "d/a.log", false},    {"**.log", "d/a.log", true},
      {"a?c", "a?c", true},          {"a?c", "abc", false},          {"[ab]", "a", false},
      {"**", "", true},              {"", "", true},                 {"", "a", false},
      {"node_modules/**", "node_modules/", true},                    {"**/*.log", "a/b/old.log", true},
      {"**/._*", "a/._x", true},     {"Dist/**", "dist/", false},    {"*", "a/b", false},
      {"a*b*c", "aXbYc", true},      {"a*b*c", "aXbY/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match_one(c.path, c.pattern), c.match) << c.pattern << " vs " << c.path;
  EXPECT_FALSE(glob_match("a", std::span<const std::string>{}));
  const std::vector<std::string> list = {"x", "**/*.md"};
  EXPECT_TRUE(glob_match("d/r.md", list));
}

TEST(Glob, ManyStarsStayCheap) {
  const std::string pattern = "**/**/**/**/**/**/**/**/**/**/**/**/*a*a*a*a*a*a*a*a*b";
  const std::string path = std::string(2000, 'a');
  EXPECT_FALSE(glob_match_one(path, pattern));
}

TEST(ConflictCopies, TellsSyncProgramCopiesByTheirLastComponent) {
  const struct {
    std::string path;
    bool copy;
  } cases[] = {
      {"docs/Report (PC-2's conflicted copy 2024-01-02).docx", true},
      {"nota (Copia in conflitto 2024-05-06).txt", true},
      {"file.sync-conflict-20240102-030405-ABCDEF.txt", true},
      {"a_conflict-20240102-030405.md", true},
      {"x.sync-conflict-2024.sync-conflict-20240102-030405", true},  // a later stamp counts
      {"NOTA (COPIA IN CONFLITTO).TXT", true},
      {"conflicted copy.txt", false},
      {"x.sync-conflict-2024.txt", false},
      {"a (conflicted copy", false},
      {"dir (conflicted copy)/f.txt", false},
      {"a (x) conflicted copy (y)", false},
  };
  std::vector<std::string> all;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(is_conflict_copy(c.path), c.copy) << c.path;
    all.push_back(c.path);
    if (c.copy) expected.push_back(c.path);
  }
  EXPECT_EQ(reject_conflict_copies(all), expected);
  EXPECT_TRUE(reject_conflict_copies({}).empty());
}

TEST(ConflictCopies, TheRefusalListsTenAndCountsTheRest) {
  std::vector<std::string> copies;
  for (int i = 0; i < 12; ++i) copies.push_back("f" + std::to_string(i) + " (conflicted copy)");
  const std::string text = conflict_copy_refusal(copies);
  const std::string gap(18, ' ');
  EXPECT_TRUE(text.starts_with("12 file sono copie di conflitto di un sincronizzatore (Dropbox/OneDrive/Syncthing)," +
                               gap + "non modifiche del developer: f0 (conflicted copy), f1 (conflicted copy)"))
      << text;
  EXPECT_NE(text.find("f9 (conflicted copy) \xE2\x80\xA6 e altri 2. Risolvi il conflitto sul disco e salva di nuovo." +
                      gap + "Una cartella"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("f10"), std::string::npos);
  EXPECT_TRUE(text.ends_with("non e' distinguibile da una modifica se non per il nome."));

  const std::vector<std::string> one = {"a (conflicted copy)"};
  EXPECT_NE(conflict_copy_refusal(one).find("developer: a (conflicted copy). Risolvi"), std::string::npos);
}

// A path is shown whole, its end (which copy it is) included; paths too
// long for ten of them to fit a status shown whole are counted with the
// rest, and one too long alone keeps its start and its end.
TEST(ConflictCopies, TheRefusalShowsEachPathWhole) {
  const std::string deep = std::string(220, 'd') + "/Report (PC-2's conflicted copy).docx";
  ASSERT_GE(deep.size(), 250u);
  const std::vector<std::string> two = {deep, "b (conflicted copy)"};
  EXPECT_NE(conflict_copy_refusal(two).find("developer: " + deep + ", b (conflicted copy). Risolvi"),
            std::string::npos);

  const std::string long_path = std::string(1400, 'l') + " (conflicted copy)";
  const std::vector<std::string> three(3, long_path);
  EXPECT_NE(conflict_copy_refusal(three).find("developer: " + long_path + ", " + long_path +
                                              " \xE2\x80\xA6 e altri 1. Risolvi"),
            std::string::npos);

  const std::string too_long = std::string(4000, 'x') + " (conflicted copy).txt";
  const std::string text = conflict_copy_refusal(std::vector<std::string>{too_long});
  EXPECT_NE(text.find("xx\xE2\x80\xA6xx"), std::string::npos);
  EXPECT_NE(text.find("x (conflicted copy).txt. Risolvi"), std::string::npos);
  EXPECT_LT(text.size(), 4096u);
}

class Walk : public ::testing::Test {
 protected:
  void file(const std::string& rel, std::string_view content = "x") { dir.write(rel, content); }
  void folder(const std::string& rel) { fs::create_directories(dir / rel); }
  TempDir dir;
};

TEST_F(Walk, SkipsTheTopLevelNamesExclusionsAndSecrets) {
  for (const char *top :
       {".git/config", ".vesk-base-pin.json", ".vesk-base-pin.json.tmp",
        ".vesk-align-journal.json"}) {
    file(top);
  }
  const std::vector<std::string> recorded = {
      ".Git/x",          ".envrc",        ".gitignore",  ".vesk/other.txt", "a/.cache/x",     "a/.svelte-kit/x",
      "debug.log.txt",   "env",           "id_ed25519.pub", "key.pem.txt", "sub/.git/HEAD",  "sub/.vesk-base-pin.json",
      ".env/walked",  // a folder named .env (a virtual environment) is walked
      ".npmrc",       // settings without a login go
  };
  const std::vector<std::string> left_out = {
      "node_modules/a",  "a/b/node_modules/c", "dist/a",        "x/dist/a",        ".svelte-kit/a", ".cache/a",
      ".vesk/build/a",   "debug.log",          "a/b/trace.log", "old.log/inner",   ".DS_Store",     "a/.DS_Store",
      "._x",             "a/._x",              "a/b/cert.p12",    "ID_ED25519",    ".Env",
      ".env.local",      "x/.VESK-MCP-SECRETS.JSON", ".env/inner.key", "h/.netrc",      ".pgpass",
      ".git-credentials", "id_dsa",            "ID_ECDSA",      "k/pub.asc",       "s.GPG",         "a.keystore",
      "b.jks",           "id_rsa",             "bad:name",      "Server.PEM",
  };
  for (const auto& p : recorded) file(p);
  for (const auto& p : left_out) file(p);

  const WorkspaceSnapshot s = snapshot_workspace(dir.path());
  ASSERT_EQ(s.error, std::nullopt) << *s.error;
  std::vector<std::string> expected = recorded;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths_of(s), expected);
  EXPECT_EQ(s.manifest_hash, manifest_hash(s.files));

  // Files are tested without the appended "/": a file named like an
  // excluded folder is recorded.
  TempDir files_only;
  for (const char* name : {".cache", "dist", "node_modules"}) files_only.write(name, "f");
  EXPECT_EQ(paths_of(snapshot_workspace(files_only.path())),
            (std::vector<std::string>{".cache", "dist", "node_modules"}));
}

// Credential files and key folders never leave the device; sources merely
// named after tokens, secrets or passwords are measured like any other.
TEST_F(Walk, LeavesOutCredentialFilesAndKeyFoldersButNotSourcesNamedAfterSecrets) {
  const std::vector<std::string> recorded = {
      ".env/lib/site.py",  "Secrets/notes.txt", "app/config",      "cert.pem/readme",
      "docs/ssh.md",       "id_ed25519_sk.pub", "lib/credentials-form.js", "src/PasswordReset.tsx",
      "src/credentials/LoginForm.tsx", "src/tokenizer.ts", "sub/.git/HEAD", "tokens.md",
  };
  const std::vector<std::string> left_out = {
      "credentials",     ".aws/credentials",     "id_ed25519_sk",    "a/id_ecdsa_sk",      ".vesk-mcp-secrets.json",
      "sub/.git/config", ".ssh/authorized_keys", ".ssh/known_hosts", ".gnupg/pubring.kbx", "keys/authorized_keys2",
      ".env.prod",       "credentials.json",     "client_secret_42.json", ".vault-token",  "config/secrets.yaml",
      ".cargo/credentials.toml", ".pypirc",      ".docker/config.json", ".kube/config",    "service-account.json",
      ".env.example",
  };
  for (const auto& p : recorded) file(p, p);
  for (const auto& p : left_out) file(p, p);

  const WorkspaceSnapshot s = snapshot_workspace(dir.path());
  ASSERT_EQ(s.error, std::nullopt) << *s.error;
  EXPECT_EQ(paths_of(s), recorded);
  EXPECT_EQ(s.blob_sources.size(), recorded.size());
  for (const auto& p : left_out) EXPECT_TRUE(is_secret_file(p)) << p;
}

TEST_F(Walk, OnlyPinJournalAndGitGiveTheEmptyManifest) {
  file(".git/HEAD");
  file(".vesk-base-pin.json");
  file(".vesk-base-pin.json.tmp");
  file(".vesk-align-journal.json");
  const WorkspaceSnapshot s = snapshot_workspace(dir.path());
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_TRUE(s.files.empty());
  EXPECT_EQ(s.manifest_hash, sha256_hex(""));
}

TEST_F(Walk, RecordsContentDepthFirstInByteOrderWithFirstBlobSources) {
  file("b/z", "same");
  file("B", "other");
  file("a", "same");
  file("b/a/deep", "");
  const WorkspaceSnapshot s = snapshot_workspace(dir.path());
  ASSERT_EQ(s.error, std::nullopt);
  EXPECT_EQ(paths_of(s), (std::vector<std::string>{"B", "a", "b/a/deep", "b/z"}));
  EXPECT_EQ(s.files[1], (base::SnapshotFile{"a", sha256_hex("same"), 4}));
  EXPECT_EQ(s.files[2].size, 0u);
  EXPECT_EQ(s.blob_sources.size(), 3u);
  EXPECT_EQ(s.blob_sources.at(sha256_hex("same")), "a");
}

TEST_F(Walk, LinksFifosAndSocketsAreAbsentAndNothingBlocks) {
  file("real", "r");
  folder("inside");
  file("inside/f", "i");
  fs::create_symlink(dir / "real", dir / "link-to-file");
  fs::create_directory_symlink(dir / "inside", dir / "link-to-folder");
  fs::create_directory_symlink("/etc", dir / "link-out");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const WorkspaceSnapshot s = snapshot_workspace(dir.path());
  ::close(sock);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(paths_of(s), (std::vector<std::string>{"inside/f", "real"}));
}

TEST_F(Walk, ANonUtf8NameIsLeftOutWithEverythingBelowIt) {
  file("caf\xE9.txt", "bytes");
  file("dir\xFF/inner.txt", "inner");
  file("ok.txt", "ok");
  const WorkspaceSnapshot s = snapshot_workspace(dir.path());
  ASSERT_EQ(s.error, std::nullopt);
  EXPECT_EQ(paths_of(s), std::vector<std::string>{"ok.txt"});
  EXPECT_EQ(s.blob_sources.size(), 1u);
}

TEST_F(Walk, FailuresStopTheWalkWithTheirTexts) {
  const WorkspaceSnapshot missing = snapshot_workspace(dir / "nope");
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(*missing.error, "readdir : No such file or directory");
  EXPECT_EQ(missing.manifest_hash, sha256_hex(""));

  file("a/grows", "1234");
  file("a/later", "z");
  const WorkspaceSnapshot grown = snapshot_workspace_for_test(dir.path(), [&](const std::string& path) {
    if (path == "a/grows") std::ofstream(dir / "a/grows", std::ios::app) << "more";
  });
  EXPECT_EQ(grown.error, "changed-mid-read:a/grows");
  EXPECT_TRUE(grown.files.empty());

  file("b/first", "1");
  file("b/second", "2");
  fs::remove_all(dir / "a");
  const WorkspaceSnapshot turned = snapshot_workspace_for_test(dir.path(), [&](const std::string& path) {
    if (path == "b/first") {
      fs::remove(dir / "b/second");
      fs::create_symlink("/etc/hostname", dir / "b/second");
    }
  });
  ASSERT_TRUE(turned.error.has_value());
  EXPECT_TRUE(turned.error->starts_with("stat b/second: ")) << *turned.error;
  EXPECT_EQ(paths_of(turned), std::vector<std::string>{"b/first"});
}

// Emptiness as the walk sees it: what it would measure nothing of is
// empty, whatever it holds besides.
TEST_F(Walk, MeasuresAnyFileOnlyWhenTheWalkWouldRecordOne) {
  // Each answer is read through a failing expectation when it is an error.
  const auto any = [&](const fs::path& root) {
    const Result<bool> r = measures_any_file(root);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() && *r;
  };
  EXPECT_FALSE(any(dir / "missing"));
  EXPECT_FALSE(any(dir.path()));
  file(".vesk-base-pin.json.tmp");
  file("._vesk-base-materializing.json.tmp1234");
  file(".env");
  file("node_modules/x/index.js");
  file("debug.log");
  file(".git/HEAD");
  folder("empty/inner");
  fs::create_symlink("/etc/hostname", dir / "link");
  EXPECT_FALSE(any(dir.path()));
  file("empty/inner/src/tokenizer.ts");
  EXPECT_TRUE(any(dir.path()));
}

TEST_F(Walk, AnUnreadableFolderIsLeftOutOfTheSnapshotAndGivesTheProbeItsReaddirText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  file("locked/x");
  fs::permissions(dir / "locked", fs::perms::none);
  const WorkspaceSnapshot s = snapshot_workspace(dir.path());
  fs::permissions(dir / "locked", fs::perms::owner_all);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.first_left_out, "locked/ (unreadable by the workspace's owner)");
  EXPECT_EQ(s.unread, std::vector<std::string>{"locked/"});
  fs::permissions(dir / "locked", fs::perms::none);
  const Result<bool> any = measures_any_file(dir.path());
  fs::permissions(dir / "locked", fs::perms::owner_all);
  ASSERT_FALSE(any.ok());
  EXPECT_EQ(any.error().message(), "readdir locked: Permission denied");
}

// The walks take the root as the descriptor the caller holds. A root its
// owner may search and write but not list holds files all the same: the
// probe's answer is its failure, never "none" (a push would put a base
// over the owner's files), and the snapshot's is the walk's "readdir"
// failure for the root.
TEST_F(Walk, ARootItsOwnerMayNotListIsAFailureNeverAnEmptyRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the root to another user";
  file("src/app.ts");
  const uid_t owner = vesk::testing::own_test_uid(0);
  ASSERT_EQ(::chown(dir.path().c_str(), owner, owner), 0);
  fs::permissions(dir.path(), fs::perms::owner_write | fs::perms::owner_exec);
  const platform::fd::UniqueFd held(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  const platform::identity::FileIdentity as_owner{owner, owner, {}};
  Result<Result<bool>> any = platform::identity::run_as_owner(as_owner, [&] { return measures_any_file(held.get()); });
  Result<WorkspaceSnapshot> walked =
      platform::identity::run_as_owner(as_owner, [&] { return snapshot_workspace(held.get()); });
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_TRUE(any.ok()) << any.error().message();
  ASSERT_FALSE(any->ok()) << "answered " << **any;
  EXPECT_EQ(any->error().message(), "readdir : Permission denied");
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  EXPECT_EQ(walked->error, "readdir : Permission denied");
  EXPECT_TRUE(walked->files.empty());
}

}  // namespace
}  // namespace vesk::dev_light::snapshot

namespace vesk::dev_light::snapshot {
namespace {

// Descriptors this process holds right now.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

using testing::ChainDir;
using testing::make_chain;
using testing::remove_chain;

std::string chain_path(int level) {
  std::string path;
  for (int i = 0; i < level; ++i) path += "d/";
  return path + "f";
}

// A 20,000-deep chain: the walk neither overflows its stack nor holds a
// descriptor per level, and stops at the depth limit, saying so.
TEST_F(Walk, ADeepChainIsWalkedWithAFewDescriptorsUpToTheDepthLimit) {
  constexpr int kDepth = 20'000;
  const ChainDir chain;
  make_chain(chain.path(), kDepth, {0, 100, 127, 128, kDepth});
  const std::size_t before = open_descriptors();
  std::size_t most = 0;
  const WorkspaceSnapshot s = snapshot_workspace_for_test(
      chain.path(), [&](const std::string&) { most = std::max(most, open_descriptors()); });
  remove_chain(chain.path(), kDepth);
  ASSERT_EQ(s.error, std::nullopt) << *s.error;
  // f at levels 0, 100 and 127 (128 components); 128 and below lie beyond.
  EXPECT_EQ(paths_of(s), (std::vector<std::string>{chain_path(127), chain_path(100), chain_path(0)}));
  EXPECT_EQ(s.left_out, 1u);
  // The folder of level 128, whose files would be 129 components deep.
  EXPECT_EQ(s.first_left_out, chain_path(128).substr(0, 128 * 2 - 1) + " (beyond the path limits)");
  // The folder it is in, the file it reads, and the listing of the
  // directory iterator counting them.
  EXPECT_LE(most, before + 3);
}

// With limits that let it go all the way down, the walk still holds only a
// few descriptors.
TEST_F(Walk, HoldsAFewDescriptorsWhateverTheDepthItGoesTo) {
  constexpr int kDepth = 500;
  const ChainDir chain;
  make_chain(chain.path(), kDepth, {kDepth});
  const std::size_t before = open_descriptors();
  std::size_t most = 0;
  const WorkspaceSnapshot s = snapshot_workspace_for_test(
      chain.path(), [&](const std::string&) { most = std::max(most, open_descriptors()); },
      base::PathLimits{1000, 4096});
  remove_chain(chain.path(), kDepth);
  ASSERT_EQ(s.error, std::nullopt) << *s.error;
  EXPECT_EQ(paths_of(s), std::vector<std::string>{chain_path(kDepth)});
  EXPECT_EQ(s.left_out, 0u);
  EXPECT_LE(most, before + 3);
}

// Going back up, the walk checks it returns to the folder it left: a folder
// moved elsewhere meanwhile ends the walk instead of leading it outside.
TEST_F(Walk, AFolderMovedOutDuringTheWalkEndsIt) {
  TempDir outside;
  file("a/b/f");
  file("a/z");
  file("zz");
  const WorkspaceSnapshot s = snapshot_workspace_for_test(dir.path(), [&](const std::string& path) {
    if (path == "a/b/f") fs::rename(dir / "a", outside / "a");
  });
  EXPECT_EQ(s.error, "readdir : the folder was moved during the walk");
  // What was read before is the moved folder's own content; nothing
  // outside it was.
  EXPECT_EQ(paths_of(s), (std::vector<std::string>{"a/b/f", "a/z"}));
}

// A folder of another mount inside the root (here a bind mount of a folder
// outside it) is not walked. Mounting needs a mount namespace of its own,
// made by a child; the test is skipped where the system grants none.
TEST_F(Walk, DoesNotCrossIntoAnotherMount) {
  TempDir outside;
  outside.write("secret.txt", "not the workspace's");
  file("mnt/.keep");
  file("src/a.ts");
  constexpr int kNoNamespace = 77;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool root = ::geteuid() == 0;
    if (::unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(outside.path().c_str(), (dir / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kNoNamespace);
    }
    const WorkspaceSnapshot s = snapshot_workspace(dir.path());
    const bool ok = !s.error && paths_of(s) == std::vector<std::string>{"src/a.ts"} && s.left_out == 1 &&
                    s.first_left_out == std::optional<std::string>("mnt (on another mount)");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A 512 MiB file (sparse: no disk space, made at once) is hashed in
// pieces: the walk's peak memory grows by far less than the file.
TEST_F(Walk, HashesALargeFileInBoundedMemory) {
  constexpr off_t kSize = off_t{512} * 1024 * 1024;
  const fs::path big = dir / "big.bin";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  const long before = peak_rss_kib();
  const WorkspaceSnapshot s = snapshot_workspace(dir.path());
  const long grown_kib = peak_rss_kib() - before;
  ASSERT_EQ(s.error, std::nullopt) << *s.error;
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].size, static_cast<std::uint64_t>(kSize));
  EXPECT_LT(grown_kib, 64 * 1024) << "peak memory grew by " << grown_kib << " KiB";
  RecordProperty("peak_rss_growth_kib", std::to_string(grown_kib));
}

// A file larger than the file-size limit is left out like a path beyond
// the path limits, and never opened for reading: one at the limit is read.
TEST_F(Walk, AFileLargerThanTheSizeLimitIsLeftOutUnread) {
  file("a/at-limit", std::string(10, 'a'));
  file("a/over", std::string(11, 'o'));
  file("b/over-too", std::string(100, 'o'));
  base::PathLimits limits;
  limits.max_file_bytes = 10;
  std::vector<std::string> read;
  const WorkspaceSnapshot s =
      snapshot_workspace_for_test(dir.path(), [&](const std::string& path) { read.push_back(path); }, limits);
  ASSERT_EQ(s.error, std::nullopt) << *s.error;
  EXPECT_EQ(paths_of(s), std::vector<std::string>{"a/at-limit"});
  EXPECT_EQ(read, std::vector<std::string>{"a/at-limit"});
  EXPECT_EQ(s.left_out, 2u);
  EXPECT_EQ(s.first_left_out, "a/over (beyond the file-size limit)");
  EXPECT_EQ(s.unread, (std::vector<std::string>{"a/over", "b/over-too"}));
  EXPECT_EQ(base::PathLimits{}.max_file_bytes, std::uint64_t{1} << 30);

  // To the walk's view of emptiness, such a file is not there either.
  fs::remove(dir / "a/at-limit");
  const Result<bool> any = measures_any_file(dir.path(), limits);
  ASSERT_TRUE(any.ok()) << any.error().message();
  EXPECT_FALSE(*any);
}

}  // namespace
}  // namespace vesk::dev_light::snapshot
