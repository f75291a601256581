/*
 * Runs the whole command through run(), and in one test through the handler, against folders on
 * disk and compares the described output with exact text. Each test then looks at the disk, the
 * reloaded journal or both, because a refusal must also leave the right traces. The fixture
 * supplies the root, a base folder with room outside that root, the journal folder and the
 * session. A step hook changes the disk or blocks the journal at a chosen point of the command,
 * which makes races repeatable; one test uses a truly concurrent link instead.
 */
#include "host-agent/file-mkdir/mkdir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client-core/secure-fs/secure_fs.h"
#include "client-core/handlers/tests/describe.h"
#include "host-agent/file-ops/tests/file_command_fixture.h"
#include "host-agent/file-ops/tests/flipping_link.h"
#include "tests/support/run_async.h"
#include "tests/support/log_capture.h"

namespace vesk::file_mkdir {
namespace {

namespace fs = std::filesystem;
using command::DeviceCommandKind;
using handlers::testing::describe;
using fs_provenance::StateKind;

// The arguments are spliced in without JSON escaping, so they must hold no quote or backslash;
// tests that need such bodies write them out in full.
std::string payload(const std::string& relative_path, const std::string& mutation = "m-1") {
  return R"({"mutationId":")" + mutation + R"(","rootId":"docs","relativePath":")" + relative_path + R"("})";
}

// The temporary stream closes at the end of the statement, so the file is complete before the next
// line runs.
void touch(const fs::path& file) { std::ofstream(file) << "x"; }

// Uses lstat, so a link would give its own identity and not its target's. The text has the same
// form as in the swap messages, which lets tests compare whole strings.
std::string identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return secure_fs::fmt_file_identity_debug({static_cast<std::uint64_t>(st.st_dev), st.st_ino});
}

// Each test gets a new object, so a hook or a loaded journal never carries over from one test to
// the next.
class FileMkdir : public ::testing::Test, protected file_ops::testing::FileCommandFixture {
 protected:
  std::string mkdir(const std::string& body, const std::string& id = "cmd-1") {
    return mkdir_command(command(DeviceCommandKind::FileMkdir, body, id));
  }
  // The context is built anew for each call, so a hook assigned between two commands applies from
  // the next one. The initialisers follow the field order of MkdirContext.
  std::string mkdir_command(const command::DeviceCommand& cmd) {
    MkdirContext context{provenance_folder(), live(), session(), &pool(), on_step};
    return describe(vesk::testing::run_async(run(context, cmd)));
  }
  // Loads the journal afresh and keeps it in a member, so the record found in it outlives this
  // call. The next call replaces that journal: do not use an earlier pointer after it.
  const fs_provenance::ProvenanceRecord* record(const std::string& key) {
    journal_ = journal();
    return fs_provenance::get_record(journal_, key);
  }

  // Empty unless a test sets it. Hooks may capture a test's locals by reference, since mkdir()
  // returns only once the command is over.
  std::function<void(Step)> on_step;
  fs_provenance::ProvenanceJournal journal_;
};

// The three commands carry different mutation ids; each answer echoes the id of its own command,
// even when the folder was recorded under m-1.
TEST_F(FileMkdir, CreatesAndRecordsThenAnswersAlreadyPresent) {
  fs::create_directory(root() / "a");
  EXPECT_EQ(mkdir(payload("a/new")),
            R"(completed: {"disposition":"created","mutationId":"m-1","relativePath":"a/new","rootId":"docs"})");
  EXPECT_TRUE(fs::is_directory(root() / "a" / "new"));
  const auto* r = record("a/new");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->entry_type, fs_provenance::EntryType::Directory);
  EXPECT_EQ(r->state.kind, StateKind::Active);
  EXPECT_EQ(r->created_by_command_id, "cmd-1");
  // A folder has no content to describe, so digest and size must both stay unset.
  EXPECT_FALSE(r->sha256 || r->size_bytes);

  EXPECT_EQ(mkdir(payload("a/new", "m-2"), "cmd-2"),
            R"(completed: {"disposition":"already_present","mutationId":"m-2",)"
            R"("relativePath":"a/new","rootId":"docs"})");
  // Answered from the journal alone, even once someone removed the folder.
  fs::remove(root() / "a" / "new");
  EXPECT_EQ(mkdir(payload("a/new", "m-3"), "cmd-3"),
            R"(completed: {"disposition":"already_present","mutationId":"m-3",)"
            R"("relativePath":"a/new","rootId":"docs"})");
  // An answer from the journal must not bring the folder back.
  EXPECT_FALSE(fs::exists(root() / "a" / "new"));
}

// Covers five ways the target name can be taken; each must be refused with the existing entry left
// alone.
TEST_F(FileMkdir, NeverTakesOverWhatIsThere) {
  fs::create_directory(root() / "user-folder");
  touch(root() / "user-file");
  fs::create_directory(base() / "elsewhere");
  fs::create_directory_symlink(base() / "elsewhere", root() / "link");
  fs::create_directory_symlink(root() / "user-folder", root() / "inner-link");
  // A folder whose record was left pending (its confirmation was lost).
  fs::create_directory(root() / "pending");
  auto j = journal();
  fs_provenance::insert_record(j, "pending", fs_provenance::EntryType::Directory, "m-0", "cmd-0");
  store(j);

  // "link" leads outside the root and "inner-link" to a folder inside it, yet both give
  // UnsafePath: a link at the target is judged as a link, wherever it points.
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"user-folder", "refused: file.mkdir.conflict: Conflict"},
      {"user-file", "refused: file.mkdir.conflict: Conflict"},
      {"link", "refused: file.mkdir.conflict: UnsafePath"},
      {"inner-link", "refused: file.mkdir.conflict: UnsafePath"},
      {"pending", "refused: file.mkdir.conflict: Conflict"},
  };
  for (const auto& c : cases) EXPECT_EQ(mkdir(payload(c.path)), c.want) << c.path;
  EXPECT_TRUE(fs::is_empty(base() / "elsewhere"));
  // The one record is the "pending" entry stored above, so five refusals added nothing.
  EXPECT_EQ(journal().records.size(), 1u) << "no intent is stored for a refused plan";
}

// Each case must stop before the journal folder is even made, which the checks after the loop
// confirm.
TEST_F(FileMkdir, RefusalsBeforeTheDisk) {
  fs::create_directory(root() / "a");
  fs::create_directory(base() / "outside");
  fs::create_directory_symlink(base() / "outside", root() / "escape");
  fs::create_directory_symlink(root() / "a", root() / "via-link");
  const std::string missing = "io-error: canonicalize path: No such file or directory";
  // Only the last component may be absent: "missing/new" fails on "missing", and "a/b/c" on "a/b".
  // "via-link" leads to a folder inside the root and is still refused, so a link in the parent
  // path is never followed. U+3000 is a wide space and counts as blank; the repeated rootId fails
  // although both values are equal.
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {payload("missing/new"), "refused: file.mkdir.path_rejected: " + missing},
      {payload("a/b/c"), "refused: file.mkdir.path_rejected: " + missing},
      {payload("a/../b"), "refused: file.mkdir.path_rejected: unsafe-path: segment `..`"},
      {payload("escape/new"), "refused: file.mkdir.path_rejected: root-escape: " + (root() / "escape").string()},
      {payload("via-link/new"),
       "refused: file.mkdir.path_rejected: root-escape: " + (root() / "via-link").string()},
      {payload("   "), "invalid: file.mkdir payload invalid: relativePath is empty"},
      {R"({"mutationId":"\u3000","rootId":"docs","relativePath":"a"})",
       "invalid: file.mkdir payload invalid: mutationId is empty"},
      {R"({"mutationId":"m","rootId":"docs","relativePath":"a","rootId":"docs"})",
       "invalid: file.mkdir payload invalid: duplicate field `rootId`"},
      {R"(["m","docs"])",
       "invalid: file.mkdir payload invalid: invalid length 2, expected struct FileMkdirPayload with 3 elements"},
      {R"({"mutationId":"m","rootId":"pics","relativePath":"a"})",
       "refused: file.mkdir.root_not_authorized: root is not authorized by the live module set, or does not grant "
       "mkdir"},
  };
  for (const auto& c : cases) EXPECT_EQ(mkdir(c.body), c.want) << c.body;
  EXPECT_FALSE(fs::exists(provenance())) << "nothing journalled";
  EXPECT_TRUE(fs::is_empty(base() / "outside"));
  EXPECT_TRUE(fs::is_empty(root() / "a"));

  // The array form, with a leading space kept as part of the name.
  EXPECT_EQ(mkdir(R"(["m"," docs"," sp"])"),
            "refused: file.mkdir.root_not_authorized: root is not authorized by the live module set, or does not "
            "grant mkdir");
  // Here the space is in the path and not in the root id: " docs" above names another root, while
  // " sp" is a valid folder name.
  EXPECT_EQ(mkdir(R"(["m","docs"," sp"])"),
            R"(completed: {"disposition":"created","mutationId":"m","relativePath":" sp","rootId":"docs"})");
  EXPECT_TRUE(fs::is_directory(root() / " sp"));
}

// Policy, session and journal folder come from a second fixture that grants only "deliver"; the
// command and the pool come from the test's own. This call also goes through FileMkdirHandler, so
// it covers the handler passing its context on.
TEST_F(FileMkdir, WithoutTheMkdirGrant) {
  file_ops::testing::FileCommandFixture deliver_only(R"(["deliver"])");
  FileMkdirHandler handler(
      {deliver_only.provenance_folder(), deliver_only.live(), deliver_only.session(), &pool(), {}});
  auto cmd = command(DeviceCommandKind::FileMkdir, payload("new"));
  EXPECT_EQ(describe(vesk::testing::run_async(handler.handle(cmd, {}))),
            "refused: file.mkdir.root_not_authorized: root is not authorized by the live module set, or does not "
            "grant mkdir");
}

// The hook fires once the intent is stored and the target was seen absent, so mkdirat itself meets
// the new folder. The command cannot claim it and leaves its record pending.
TEST_F(FileMkdir, FolderAppearingBeforeTheCreateKeepsThePendingRecord) {
  on_step = [&](Step s) {
    if (s == Step::BeforeCreate) fs::create_directory(root() / "race");
  };
  EXPECT_EQ(mkdir(payload("race")), "refused: file.mkdir.conflict: target appeared between the plan and the syscall");
  const auto* r = record("race");
  ASSERT_NE(r, nullptr);
  // Compares the id inside the state as well as the kind: the pending record must belong to m-1.
  EXPECT_EQ(r->state, (fs_provenance::ProvenanceState{StateKind::Pending, "m-1"}));

  // The folder is there now and the record is pending: a conflict until the
  // journal says otherwise.
  on_step = nullptr;
  EXPECT_EQ(mkdir(payload("race")), "refused: file.mkdir.conflict: Conflict");
}

// Runs the same command three times, with the parent replaced at a later step each time. What
// stays in the journal depends on whether the intent was already stored.
TEST_F(FileMkdir, ParentSwappedAtEachReCheck) {
  fs::create_directory(root() / "p");
  std::string before;
  std::string after;
  auto swap_at = [&](Step when) {
    // "when" is captured by value because the parameter is gone once swap_at returns; "before" and
    // "after" are locals of the test and outlive the hook.
    return [&, when](Step s) {
      if (s != when) return;
      before = identity_of(root() / "p");
      // The step number gives each round its own name: old-0, old-1 and old-3. The command's held
      // parent moves along with the renamed folder.
      fs::rename(root() / "p", root() / ("old-" + std::to_string(static_cast<int>(when))));
      // The old folder still exists under its new name, so the file system cannot give its inode
      // to this one and the two identities must differ.
      fs::create_directory(root() / "p");
      after = identity_of(root() / "p");
    };
  };

  // Each outcome is taken before the identities it names are read.
  on_step = swap_at(Step::ParentOpened);
  // The hook fills "before" and "after" during this call, so the expected text can be built only
  // afterwards.
  std::string got = mkdir(payload("p/new"));
  EXPECT_EQ(got, "refused: file.mkdir.parent_swapped: atteso " + before + ", trovato " + after);
  EXPECT_EQ(record("p/new"), nullptr) << "refused before the intent";

  on_step = swap_at(Step::IntentStored);
  got = mkdir(payload("p/new"));
  // This re-check and the one after the create report the debug form of the error, while the first
  // one uses the "atteso ..., trovato ..." wording.
  EXPECT_EQ(got, "refused: file.mkdir.parent_swapped: Swapped { expected: " + before + ", found: " + after + " }");
  ASSERT_NE(record("p/new"), nullptr);
  EXPECT_EQ(record("p/new")->state.kind, StateKind::Pending);

  // The record from the previous round is still pending, but no folder exists at the target, so
  // the command gets as far as the create again.
  on_step = swap_at(Step::AfterCreate);
  got = mkdir(payload("p/new"));
  EXPECT_EQ(got, "refused: file.mkdir.parent_swapped_during: Swapped { expected: " + before + ", found: " + after +
                     " }");
  const fs::path moved = root() / ("old-" + std::to_string(static_cast<int>(Step::AfterCreate)));
  EXPECT_TRUE(fs::exists(moved)) << "the swap happened";
  EXPECT_FALSE(fs::exists(moved / "new")) << "the folder made in the swapped-out parent is removed again";
  // This "p" is the replacement folder, which the command must not have touched either.
  EXPECT_FALSE(fs::exists(root() / "p" / "new"));
  EXPECT_EQ(record("p/new")->state.kind, StateKind::Pending);
}

TEST_F(FileMkdir, NeverCreatesOutsideTheRootThroughAFlippingLink) {
  // "flip" is a folder one moment and a link to a folder outside the next;
  // both hold "b". Whatever the timing, the folder is made inside the root
  // or not at all, and "created" means it is there.
  fs::create_directories(root() / "flip" / "b");
  fs::create_directories(base() / "outside" / "b");
  std::vector<std::string> created;
  {
    // Flipping stops at the end of this block. The checks below look through "flip", so they need
    // it to be the folder again and no longer changing.
    file_ops::testing::FlippingLink flipping(root() / "flip", base() / "outside");
    for (int i = 0; i < 200; ++i) {
      // A new name each round forces a real create; a repeated one could be answered
      // "already_present" from the journal without walking the path.
      const std::string name = "new-" + std::to_string(i);
      const std::string got = mkdir(payload("flip/b/" + name, "m-" + std::to_string(i)), "cmd-" + std::to_string(i));
      // Other outcomes are not checked, since a refusal is a valid result when the link was in
      // place.
      if (got.find(R"("disposition":"created")") != std::string::npos) created.push_back(name);
    }
  }
  EXPECT_TRUE(fs::is_empty(base() / "outside" / "b"));
  // Without this the loop below could pass by checking nothing, if each command had been refused.
  EXPECT_FALSE(created.empty()) << "the flip left some commands a clean walk";
  for (const std::string& name : created) EXPECT_TRUE(fs::is_directory(root() / "flip" / "b" / name)) << name;
}

// Breaks the journal at its three points of use: the first read, the store of the intent and the
// confirmation.
TEST_F(FileMkdir, JournalFailures) {
  // Unreadable: a journal that does not parse.
  fs::create_directories(provenance());
  {
    // The inner block closes the stream, so the broken text is on disk before the command reads
    // it.
    std::ofstream(fs_provenance::journal_file_name(provenance(), scope())) << "{";
  }
  // rfind with position 0 tests for a prefix; the parser's own text after it is left open.
  EXPECT_EQ(mkdir(payload("new")).rfind("refused: file.mkdir.journal_unreadable: provenance-corrupt: ", 0), 0u);
  // The broken journal has to go, or the next command would stop at the read again and never reach
  // the store.
  fs::remove_all(provenance());

  // Unwritable: the intent cannot be stored; nothing is created.
  on_step = [&](Step s) {
    // At this step the journal has already been read, so the block hits the store of the intent.
    if (s == Step::ParentOpened) block_provenance();
  };
  EXPECT_EQ(mkdir(payload("new")).rfind("refused: file.mkdir.journal_unwritable: provenance-io: mkdir ", 0), 0u);
  EXPECT_FALSE(fs::exists(root() / "new"));
  unblock_provenance();

  // The confirmation cannot be stored: still created, with a warning, and
  // the journal keeps the pending record.
  vesk::testing::LogCapture logs;
  on_step = [&](Step s) {
    // By now the intent is stored and the folder made, so only the confirmation can fail.
    if (s == Step::AfterCreate) block_provenance();
  };
  EXPECT_EQ(mkdir(payload("new")),
            R"(completed: {"disposition":"created","mutationId":"m-1","relativePath":"new","rootId":"docs"})");
  EXPECT_TRUE(fs::is_directory(root() / "new"));
  EXPECT_EQ(logs.count("file.mkdir: creata ma il titolo non e' stato confermato"), 1);
  EXPECT_EQ(logs.count("relative_path=new"), 1) << logs.text();
  // Must come before record(), which needs to read the journal again.
  unblock_provenance();
  EXPECT_EQ(record("new")->state.kind, StateKind::Pending);
}

}  // namespace
}  // namespace vesk::file_mkdir
