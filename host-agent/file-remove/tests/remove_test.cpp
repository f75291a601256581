/*
 * Runs the remove command against real files in the fixture's root and compares its whole answer
 * as one line of text. A test sets up files on disk and entries in the provenance journal, sends a
 * JSON body through `remove`, then checks the answer, what is left on disk and the state of the
 * journal record. Journal edits are made on a loaded copy and have to be stored before the command
 * runs. Two hooks let a test step into a running command: one replaces the presence check, the
 * other acts between verifying the target and deleting it.
 */
#include "host-agent/file-remove/remove.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/digest/digest.h"
#include "client-core/handlers/tests/describe.h"
#include "host-agent/file-ops/tests/file_command_fixture.h"
#include "host-agent/file-ops/tests/flipping_link.h"
#include "tests/support/run_async.h"
#include "tests/support/log_capture.h"

namespace vesk::file_remove {
namespace {

namespace fs = std::filesystem;
using command::DeviceCommandKind;
using handlers::testing::describe;
using fs_provenance::StateKind;

// The length is repeated as the default size in `payload` and as a literal 15 in several tests, so
// a change of this text has to be carried there.
constexpr const char* kContent = "delivered bytes";  // 15 bytes

std::string upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// An empty `sha` selects the digest of kContent in upper case, while `deliver` records it just as
// sha256_hex returns it. Other tests send that unconverted form, so both spellings have to be
// accepted. The arguments are pasted in without JSON escaping and must not contain quotes or
// backslashes.
std::string payload(const std::string& path, const std::string& mutation = "rm-1", std::string sha = "",
                    long long size = 15) {
  if (sha.empty()) sha = upper(sha256_hex(std::string_view(kContent)));
  return R"({"mutationId":")" + mutation + R"(","rootId":"docs","relativePath":")" + path +
         R"(","expectedSha256":")" + sha + R"(","expectedSizeBytes":)" + std::to_string(size) + "}";
}

void write(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the caller goes on. An existing file is truncated and rewritten in place.
  std::ofstream(file, std::ios::binary) << content;
}

// Formats device and inode in the same form as the swap refusal prints them. lstat describes a
// link itself, not its target. The check is an EXPECT because gtest's ASSERT macros cannot be used
// in a function that returns a value; after a failure the identity is all zeros.
std::string identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return secure_fs::fmt_file_identity_debug({static_cast<std::uint64_t>(st.st_dev), st.st_ino});
}

class FileRemove : public ::testing::Test, protected file_ops::testing::FileCommandFixture {
 protected:
  // A file of the agent's: on disk and recorded active with its digest and size.
  void deliver(const std::string& path, std::string_view content = kContent) {
    write(root() / path, content);
    auto j = journal();
    fs_provenance::insert_record(j, path, fs_provenance::EntryType::File, "d-1", "cmd-0");
    // The insert alone does not make a file removable, as the pending.txt case shows; digest and
    // size arrive with this second step.
    fs_provenance::update_record(j, path, sha256_hex(content), content.size());
    store(j);
  }
  // Builds a new context for each command, so a hook set or cleared between two calls applies from
  // the next one. The outcome comes back as its kind, a colon and the message or result.
  std::string remove(const std::string& body) {
    RemoveContext context{provenance_folder(), live(), session(), &pool(), presence, before_delete};
    const command::DeviceCommand cmd = command(DeviceCommandKind::FileRemove, body);
    return describe(vesk::testing::run_async(run(context, cmd)));
  }
  // Loads the stored journal again on each call and keeps it in a member, so that the returned
  // pointer does not refer to a local. Treat an earlier pointer as stale after the next call.
  const fs_provenance::ProvenanceRecord* record(const std::string& key) {
    journal_ = journal();
    return fs_provenance::get_record(journal_, key);
  }

  // Answers the presence check with an errno value. While it is empty, the real file system
  // decides.
  std::function<int(const fs::path&)> presence;
  // Runs once the target has been verified and before it is deleted, which is the moment the swap
  // and storage tests need.
  std::function<void()> before_delete;
  fs_provenance::ProvenanceJournal journal_;
};

// A tombstone answers only for the mutation that left it: repeating rm-1 completes as
// already_absent, while rm-2 for the same path is refused although the file is gone.
TEST_F(FileRemove, RemovesTheAgentsFileThenAnswersByTombstone) {
  deliver("docs/a.txt");
  EXPECT_EQ(remove(payload("docs/a.txt")),
            R"(completed: {"disposition":"removed","mutationId":"rm-1","relativePath":"docs/a.txt","rootId":"docs"})");
  EXPECT_FALSE(fs::exists(root() / "docs" / "a.txt"));
  // Only the file goes; the folder it leaves empty stays.
  EXPECT_TRUE(fs::is_directory(root() / "docs"));
  const auto* r = record("docs/a.txt");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->state, (fs_provenance::ProvenanceState{StateKind::Tombstone, "rm-1"}));
  // Neither optional may hold a value: a tombstone keeps no digest and no size.
  EXPECT_FALSE(r->sha256 || r->size_bytes);

  EXPECT_EQ(remove(payload("docs/a.txt")),
            R"(completed: {"disposition":"already_absent","mutationId":"rm-1",)"
            R"("relativePath":"docs/a.txt","rootId":"docs"})");
  EXPECT_EQ(remove(payload("docs/a.txt", "rm-2")),
            "refused: file.remove.absent_without_tombstone: target is absent and no tombstone of this mutation "
            "attests we removed it");
}

TEST_F(FileRemove, OnlyWhatTheAgentPutThereUnchanged) {
  deliver("mine.txt");
  deliver("changed.txt");
  write(root() / "changed.txt", "delivered bytez");  // same size, other bytes
  write(root() / "user.txt", kContent);               // same bytes, no record
  fs::create_directory(root() / "folder");
  // The link points to a file that could itself be removed, so its refusal is due to the link and
  // not to the target.
  fs::create_symlink(root() / "mine.txt", root() / "link");
  deliver("pending.txt");
  {
    auto j = journal();
    // A second insert with no update after it models a delivery that has not finished. The file
    // already holds the right bytes and is still refused.
    fs_provenance::insert_record(j, "pending.txt", fs_provenance::EntryType::File, "d-2", "cmd-9");
    store(j);
  }
  const std::string digest = sha256_hex(std::string_view(kContent));
  // The rows for mine.txt bend one field at a time: sizes 16 and 14 lie on either side of the true
  // 15, and the digests have 63 characters, 65 characters, or 64 with a `g` among them. The row
  // with a blank path also carries a bad digest, which shows that the path is reported first.
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {payload("user.txt"), "refused: file.remove.not_owned: Conflict"},
      {payload("folder"), "refused: file.remove.not_owned: Conflict"},
      {payload("link"), "refused: file.remove.not_owned: UnsafePath"},
      {payload("pending.txt"), "refused: file.remove.not_owned: Conflict"},
      {payload("changed.txt"), "refused: file.remove.not_owned: NotOwnedOrModified"},
      {payload("mine.txt", "rm-1", digest, 16), "refused: file.remove.not_owned: NotOwnedOrModified"},
      {payload("mine.txt", "rm-1", digest, 14), "refused: file.remove.not_owned: NotOwnedOrModified"},
      {payload("mine.txt", "rm-1", sha256_hex(std::string_view("x"))),
       "refused: file.remove.not_owned: NotOwnedOrModified"},
      {payload("../x"), "refused: file.remove.path_rejected: unsafe-path: segment `..`"},
      {payload("mine.txt", "rm-1", digest.substr(1)),
       "invalid: file.remove payload invalid: expectedSha256 must be 64 hex chars"},
      {payload("mine.txt", "rm-1", digest + "0"),
       "invalid: file.remove payload invalid: expectedSha256 must be 64 hex chars"},
      {payload("mine.txt", "rm-1", "g" + digest.substr(1)),
       "invalid: file.remove payload invalid: expectedSha256 must be 64 hex chars"},
      {payload(" ", "rm-1", "x"), "invalid: file.remove payload invalid: relativePath is empty"},
      {payload("mine.txt", "rm-1", digest, -1),
       "invalid: file.remove payload invalid: invalid value: integer `-1`, expected u64"},
      {R"({"mutationId":"m","rootId":"pics","relativePath":"mine.txt","expectedSha256":")" + digest +
           R"(","expectedSizeBytes":15})",
       "refused: file.remove.root_not_authorized: root is not authorized by the live module set"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove(c.body), c.want) << c.body;
  for (const char* kept : {"mine.txt", "changed.txt", "user.txt", "folder", "link", "pending.txt"}) {
    // symlink_status looks at the link itself, so "link" counts as kept by its own existence and
    // not by that of mine.txt.
    EXPECT_TRUE(fs::exists(fs::symlink_status(root() / kept))) << kept;
  }
  // The removal below relies on this: it uses rm-1 again, and the refused commands with that id
  // must not have used it up.
  EXPECT_EQ(record("mine.txt")->state.kind, StateKind::Active) << "refusals leave the journal alone";

  // The array form reads the same record.
  EXPECT_EQ(remove(R"(["rm-1","docs","mine.txt",")" + digest + R"(",15])"),
            R"(completed: {"disposition":"removed","mutationId":"rm-1","relativePath":"mine.txt","rootId":"docs"})");
}

TEST_F(FileRemove, OnlyAMissingTargetCountsAsAbsent) {
  // A tombstone of this very mutation for a path that cannot be read: an
  // I/O error must not be taken for "already removed".
  auto j = journal();
  fs_provenance::insert_record(j, "gone.txt", fs_provenance::EntryType::File, "d-1", "cmd-0");
  // Builds the tombstone directly, without a file ever having been on disk.
  fs_provenance::update_removed(j, "gone.txt", "rm-1");
  store(j);

  // The tombstone matches this mutation, so only the error from the presence check stands between
  // the command and an already_absent answer.
  presence = [](const fs::path&) { return EIO; };
  EXPECT_EQ(remove(payload("gone.txt")), "retryable: file.remove.io: Input/output error");

  presence = nullptr;
  EXPECT_EQ(remove(payload("gone.txt")),
            R"(completed: {"disposition":"already_absent","mutationId":"rm-1",)"
            R"("relativePath":"gone.txt","rootId":"docs"})");

  // A dangling link and a file where a folder should be are not there.
  fs::create_symlink(root() / "nowhere", root() / "dangling");
  write(root() / "plain", "x");
  // Following "dangling" ends at a missing target, and "plain/below" has a regular file as its
  // parent. Both read as absent, unlike the link to an existing file above, which is refused as
  // UnsafePath.
  for (const char* path : {"dangling", "plain/below"}) {
    EXPECT_EQ(remove(payload(path)),
              "refused: file.remove.absent_without_tombstone: target is absent and no tombstone of this mutation "
              "attests we removed it")
        << path;
  }
  EXPECT_TRUE(fs::is_symlink(root() / "dangling"));
}

TEST_F(FileRemove, DeletesOnlyTheFileItVerified) {
  deliver("a.txt");
  std::string before;
  std::string after;
  // The original is renamed rather than deleted: while it exists its inode stays taken, so the new
  // a.txt is sure to have another identity. With the same path, bytes and size, identity is all
  // that tells the two apart.
  before_delete = [&] {
    before = identity_of(root() / "a.txt");
    fs::rename(root() / "a.txt", root() / "moved.txt");
    write(root() / "a.txt", kContent);
    after = identity_of(root() / "a.txt");
  };
  const std::string got = remove(payload("a.txt"));
  // The message gives the verified identity first and the one found at delete time second.
  EXPECT_EQ(got, "refused: file.remove.target_swapped: atteso " + before + ", trovato " + after);
  EXPECT_TRUE(fs::exists(root() / "a.txt")) << "the newcomer is not deleted";
  EXPECT_TRUE(fs::exists(root() / "moved.txt"));
  EXPECT_EQ(record("a.txt")->state.kind, StateKind::Active);

  // Puts the verified original back under its name, so the second half starts again from a file
  // that matches its active record.
  fs::remove(root() / "a.txt");
  fs::rename(root() / "moved.txt", root() / "a.txt");
  // This time nothing takes the place of the file, so the unlink itself fails and the answer is
  // retryable instead of refused.
  before_delete = [&] { fs::remove(root() / "a.txt"); };
  EXPECT_EQ(remove(payload("a.txt")),
            "retryable: file.remove.unlink_failed: delete-by-handle: No such file or directory");
  EXPECT_EQ(record("a.txt")->state.kind, StateKind::Active) << "no tombstone for a failed delete";
}

TEST_F(FileRemove, TombstoneThatCannotBeStoredIsLogged) {
  deliver("a.txt");
  // Blocking the storage only now lets the ownership check use the journal first, so that just the
  // writing of the tombstone fails.
  before_delete = [&] { block_provenance(); };
  vesk::testing::LogCapture logs;
  // The file is already gone at this point, so the command still answers completed and the lost
  // tombstone shows only in the log.
  EXPECT_EQ(remove(payload("a.txt")),
            R"(completed: {"disposition":"removed","mutationId":"rm-1","relativePath":"a.txt","rootId":"docs"})");
  EXPECT_FALSE(fs::exists(root() / "a.txt"));
  EXPECT_EQ(logs.count("file.remove: cancellato ma la lapide non e' stata scritta"), 1);
  unblock_provenance();
  // Disk and journal now disagree: the file is gone while its record still says active.
  EXPECT_EQ(record("a.txt")->state.kind, StateKind::Active);

  // The repetition then finds no tombstone.
  before_delete = nullptr;
  EXPECT_EQ(remove(payload("a.txt")),
            "refused: file.remove.absent_without_tombstone: target is absent and no tombstone of this mutation "
            "attests we removed it");
}

TEST_F(FileRemove, ParentThatIsALinkIsNotDeletedThrough) {
  deliver("real/a.txt");
  fs::create_directory_symlink(root() / "real", root() / "alias");
  auto j = journal();
  // The alias path gets a full record with the right digest and size, so nothing but the link in
  // the path can cause the refusal.
  fs_provenance::insert_record(j, "alias/a.txt", fs_provenance::EntryType::File, "d-1", "cmd-0");
  fs_provenance::update_record(j, "alias/a.txt", sha256_hex(std::string_view(kContent)), 15);
  store(j);
  EXPECT_EQ(remove(payload("alias/a.txt")),
            "refused: file.remove.path_rejected: root-escape: " + (root() / "alias").string());
  EXPECT_TRUE(fs::exists(root() / "real" / "a.txt"));

  // Goes through the handler class instead of `run`, with both hooks empty. The same file can be
  // removed by its real path.
  FileRemoveHandler handler({provenance_folder(), live(), session(), &pool(), {}, {}});
  const command::DeviceCommand cmd = command(DeviceCommandKind::FileRemove, payload("real/a.txt"));
  EXPECT_EQ(describe(vesk::testing::run_async(handler.handle(cmd, {}))),
            R"(completed: {"disposition":"removed","mutationId":"rm-1","relativePath":"real/a.txt","rootId":"docs"})");
}

TEST_F(FileRemove, NeverDeletesOutsideTheRootThroughAFlippingLink) {
  // "flip" is a folder one moment and a link to a folder outside the next;
  // the same recorded bytes lie under both. Only files inside may go.
  constexpr int kFiles = 150;
  auto j = journal();
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f-" + std::to_string(i);
    write(root() / "flip" / "b" / name, kContent);
    write(base() / "outside" / "b" / name, kContent);
    fs_provenance::insert_record(j, "flip/b/" + name, fs_provenance::EntryType::File, "d-1", "cmd-0");
    fs_provenance::update_record(j, "flip/b/" + name, sha256_hex(std::string_view(kContent)), 15);
  }
  store(j);
  {
    file_ops::testing::FlippingLink flipping(root() / "flip", base() / "outside");
    // The answers are dropped because either outcome is legitimate for a single command; the files
    // left afterwards decide. The inner scope ends the flipping before they are counted.
    for (int i = 0; i < kFiles; ++i) (void)remove(payload("flip/b/f-" + std::to_string(i), "rm-" + std::to_string(i)));
  }
  int outside = 0;
  for (int i = 0; i < kFiles; ++i) outside += fs::exists(base() / "outside" / "b" / ("f-" + std::to_string(i))) ? 1 : 0;
  EXPECT_EQ(outside, kFiles);
  // Without this check the test would also pass if each command were refused. At least one file
  // inside must have been removed.
  EXPECT_LT(static_cast<int>(std::distance(fs::directory_iterator(root() / "flip" / "b"), fs::directory_iterator())),
            kFiles)
      << "the flip left some commands a clean walk";
}

TEST_F(FileRemove, SizesAndRecordDecideBeforeTheContentIsRead) {
  // A sparse file of 16 GiB whose size differs from the command's: refused
  // at once, without reading it (hashing it takes over a minute).
  deliver("big.bin");
  {
    std::ofstream(root() / "big.bin", std::ios::binary | std::ios::trunc);
  }
  // The cast comes before the shift because 16 << 30 does not fit a 32-bit int. The file is now
  // 17179869184 bytes long, while record and command still say 15.
  fs::resize_file(root() / "big.bin", std::uint64_t{16} << 30);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(remove(payload("big.bin")), "refused: file.remove.not_owned: NotOwnedOrModified");
  // A user's sparse file with no record is a conflict just as fast.
  write(root() / "user.bin", "");
  fs::resize_file(root() / "user.bin", std::uint64_t{16} << 30);
  // The size in the command equals that of the file here, so the missing record is what has to
  // stop it before any hashing.
  EXPECT_EQ(remove(payload("user.bin", "rm-1", "", std::int64_t{16} << 30)), "refused: file.remove.not_owned: Conflict");
  // One limit covers both commands, so hashing either file would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vesk::file_remove
