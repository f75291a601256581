/*
 * Exercises the pin file through its whole life: written, read back, replaced, refused and
 * repaired from a server's ref. Most tests reach a temporary folder by name, while the repair
 * tests hold it open through `held_at`, since a repair takes a held root. The same promises are
 * checked throughout: a failed write leaves the earlier pin readable and no temp behind, and a
 * repair changes the file only when a commit was really taken over.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "client-core/dev-light/base/base_pin.h"
#include "platform/fd/unique_fd.h"
#include "platform/held-root/held_root.h"
#include "platform/identity/identity.h"
#include "client-core/dev-light/base/tests/sample_base.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_uid.h"
#include "tests/support/process_state.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::base {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// The folder `folder` as the push holds a workspace root: worked below as
// its owner.
platform::fs::PlacesRoot held_at(const fs::path& folder) {
  // The owner is read from the open descriptor and not from the path, so it belongs to the very
  // folder that was opened. The `value()` calls throw when a step fails, which ends the test
  // there.
  platform::fs::HeldRoot held;
  held.folder = platform::fd::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(held.folder);
  held.path = folder;
  held.owner = platform::identity::owner_identity(held.folder.get()).value();
  return platform::fs::places_root_of(std::move(held)).value();
}

TEST(BasePin, WritesPrettyInMemberOrderAndReadsBack) {
  TempDir dir;
  const BaseRef bare{kHash, std::nullopt, std::nullopt};
  ASSERT_TRUE(write_base_pin(dir.path(), bare).ok());
  // An unset member is left out of the text, not written as null.
  EXPECT_EQ(TempDir::read(dir / ".vesk-base-pin.json"), "{\n  \"canonicalManifestHash\": \"" + kHash + "\"\n}");
  EXPECT_EQ(read_base_pin(dir.path()), bare);

  // The second write replaces the first pin, and the quotes in the time show that text is escaped
  // on the way out and restored on the way in.
  const BaseRef full{kHash, kCommit, "2026-01-02T03:04:05Z \"q\""};
  ASSERT_TRUE(write_base_pin(dir.path(), full).ok());
  EXPECT_EQ(TempDir::read(dir / ".vesk-base-pin.json"),
            "{\n  \"canonicalManifestHash\": \"" + kHash + "\",\n  \"canonicalCommitSha\": \"" + kCommit +
                "\",\n  \"publishedAt\": \"2026-01-02T03:04:05Z \\\"q\\\"\"\n}");
  EXPECT_EQ(read_base_pin(dir.path()), full);
  EXPECT_FALSE(fs::exists(dir / ".vesk-base-pin.json.tmp"));
}

// The service runs under a private umask, and the workspace is the
// developer's: the pin must not come out owned by the agent and unreadable.
TEST(BasePin, ThePinBelongsToTheWorkspacesOwnerWhateverTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir;
  const uid_t developer = testing::own_test_uid(0);
  ASSERT_EQ(::chown(dir.path().c_str(), developer, developer), 0);
  // The closed umask lasts only as long as the lambda, so it covers the write and not the checks
  // that follow.
  const bool written = [&] {
    const testing::ScopedUmask closed(0077);
    return write_base_pin(dir.path(), BaseRef{kHash, kCommit, std::nullopt}).ok();
  }();
  ASSERT_TRUE(written);
  struct stat st {};
  // `lstat` does not follow a link, so the owner and mode are those of the pin's own directory
  // entry.
  ASSERT_EQ(::lstat((dir / ".vesk-base-pin.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, developer);
  EXPECT_EQ(st.st_gid, developer);
  // A file merely created with 0644 under the umask 0077 would end as 0600, so the mode has to be
  // set past the umask.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(BasePin, ReadsOnlyOneBaseRefAfterAnOptionalMark) {
  // One byte order mark may lead and JSON white space may follow. A second mark, a second value or
  // a form feed, which JSON does not count as white space, makes the whole pin unreadable.
  const struct {
    std::string body;
    bool reads;
  } cases[] = {
      {"\xEF\xBB\xBF{\"canonicalManifestHash\":\"h\"}\r\n\t ", true},
      {"{\"x\":1,\"canonicalManifestHash\":\"h\"}", true},
      {"{\"canonicalManifestHash\":\"h\"}{\"canonicalManifestHash\":\"h\"}", false},
      {"{\"canonicalManifestHash\":\"h\"} x", false},
      {"{\"canonicalManifestHash\":\"h\"}\f", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"canonicalManifestHash\":\"h\"}", false},
      {"{\"canonicalCommitSha\":\"c\"}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(".vesk-base-pin.json", c.body);
    EXPECT_EQ(read_base_pin(dir.path()).has_value(), c.reads) << c.body;
  }
  TempDir none;
  // A pin that is absent reads the same as one that is broken; a caller cannot tell them apart
  // from the result.
  EXPECT_EQ(read_base_pin(none.path()), std::nullopt);
}

TEST(BasePin, ALeftoverTempIsReplacedAndALinkThereIsNotFollowed) {
  TempDir dir;
  TempDir outside;
  // The target stands outside the workspace: writing through the link would replace "keep" in a
  // file the pin has no business with.
  const fs::path victim = outside.write("victim", "keep");
  dir.write(".vesk-base-pin.json.tmp", "half");
  ASSERT_TRUE(write_base_pin(dir.path(), {kHash, std::nullopt, std::nullopt}).ok());
  EXPECT_EQ(read_base_pin(dir.path())->canonical_manifest_hash, kHash);

  fs::create_symlink(victim, dir / ".vesk-base-pin.json.tmp");
  ASSERT_TRUE(write_base_pin(dir.path(), {kHash, kCommit, std::nullopt}).ok());
  EXPECT_EQ(TempDir::read(victim), "keep");
  EXPECT_EQ(read_base_pin(dir.path())->canonical_commit_sha, kCommit);
  // Had the link itself been renamed into place, the pin would now be a link to the outside file.
  EXPECT_FALSE(fs::is_symlink(dir / ".vesk-base-pin.json"));
}

TEST(BasePin, AFailedWriteNamesItsStepAndKeepsTheOldPin) {
  TempDir dir;
  // The root itself is missing, yet the failure carries the name of the temp step, as it would if
  // the temp could not be made.
  auto missing = write_base_pin(dir / "gone", {kHash, std::nullopt, std::nullopt});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "create pin temp: No such file or directory");

  // A folder where the pin should be: the rename fails, the temp goes.
  fs::create_directory(dir / ".vesk-base-pin.json");
  dir.write(".vesk-base-pin.json/inside", "x");
  // A file cannot be renamed over a folder, so every step up to the rename succeeds and only the
  // last one fails. This is the case where a finished temp has to be cleaned up.
  auto blocked = write_base_pin(dir.path(), {kHash, std::nullopt, std::nullopt});
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().message().starts_with("rename pin: ")) << blocked.error().message();
  EXPECT_FALSE(fs::exists(dir / ".vesk-base-pin.json.tmp"));
}

// The gateway chooses a base's publication time and commit, up to what the
// latest-base answer holds (256 KiB): a pin its reader would refuse is not
// written, and the pin on disk stays readable.
TEST(BasePin, APinPastWhatItsReaderTakesIsNotWrittenAndTheOldOneStays) {
  TempDir dir;
  const BaseRef sound{kHash, kCommit, "2026-01-02T03:04:05Z"};
  ASSERT_TRUE(write_base_pin(dir.path(), sound).ok());
  // The time alone is 256000 bytes: within the 262144 the answer may hold, but far past the 65536
  // the pin's reader takes.
  const BaseRef heavy{kHash, kCommit, std::string(250 * 1024, 't')};
  auto written = write_base_pin(dir.path(), heavy);
  ASSERT_FALSE(written.ok());
  // The size in the message is that of the whole serialized pin, so it is computed from
  // `base_pin_text` and not from the time alone.
  EXPECT_EQ(written.error().message(), "serialize pin: " + std::to_string(base_pin_text(heavy).size()) +
                                           " bytes is larger than the 65536 its reader takes \u2014 not written");
  EXPECT_EQ(read_base_pin(dir.path()), sound);
  EXPECT_FALSE(fs::exists(dir / ".vesk-base-pin.json.tmp"));
}

TEST(BasePin, RepairTakesTheServerCommitOnlyForTheSameBase) {
  // The pin lacks a commit and has a time of its own, so a case can show which of the two times
  // survives: the server's when it sends one, else "p-time".
  const BaseRef pin{std::string(64, 'a'), std::nullopt, "p-time"};
  // Hashes are compared without regard to case, and the pin keeps its own spelling. A commit is
  // held to lower case: 40 times "C" is refused.
  const std::string upper_hash(64, 'A');
  // A null `log` demands that nothing at all is logged. Otherwise the text must appear once, along
  // with the project's name.
  const struct {
    const char* name;
    BaseRef pin;
    std::optional<BaseRef> server;
    BaseRef expected;
    const char* log;
  } cases[] = {
      {"pin with a commit",
       {kHash, "old", std::nullopt},
       BaseRef{kHash, kCommit, std::nullopt},
       {kHash, "old", std::nullopt},
       nullptr},
      {"no server ref", pin, std::nullopt, pin, nullptr},
      {"another base", pin,
       BaseRef{std::string(64, 'b'), kCommit, std::nullopt}, pin,
       "canonical-base/:hash ha risposto con una base diversa da quella "
       "richiesta \xE2\x80\x94 pin non riparato"},
      {"server without a commit", pin, BaseRef{kHash, std::nullopt, "s"}, pin,
       nullptr},
      {"upper-case commit", pin,
       BaseRef{kHash, std::string(40, 'C'), std::nullopt}, pin,
       "il ref del server porta un commit non 40-hex \xE2\x80\x94 pin non "
       "riparato"},
      {"short commit", pin, BaseRef{kHash, std::string(39, 'c'), std::nullopt},
       pin, "il ref del server porta un commit non 40-hex"},
      {"same base in other case",
       pin,
       BaseRef{upper_hash, kCommit, "s-time"},
       {pin.canonical_manifest_hash, kCommit, "s-time"},
       "pin senza canonicalCommitSha riparato dal ref del server"},
      {"server without a time",
       pin,
       BaseRef{kHash, kCommit, std::nullopt},
       {kHash, kCommit, "p-time"},
       "pin senza canonicalCommitSha riparato dal ref del server"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture logs;
    EXPECT_EQ(repair_base_pin(held_at(dir.path()), c.pin, c.server, "proj"), c.expected) << c.name;
    if (c.log) {
      EXPECT_EQ(logs.count(c.log), 1) << c.name << "\n" << logs.text();
      EXPECT_EQ(logs.count("proj"), 1) << c.name;
    } else {
      EXPECT_EQ(logs.text(), "") << c.name;
    }
    // A repair is a commit in the result that the pin did not have. The first case has a commit on
    // both sides and so does not count as one.
    const bool repaired = c.expected.canonical_commit_sha && !c.pin.canonical_commit_sha;
    // The given pin is never written to the folder beforehand, so a pin found there can only come
    // from the repair, and an absent one shows that nothing was saved.
    EXPECT_EQ(read_base_pin(dir.path()), repaired ? std::optional<BaseRef>(c.expected) : std::nullopt) << c.name;
  }
}

TEST(BasePin, ARepairThatCannotBeSavedIsStillUsed) {
  TempDir dir;
  LogCapture logs;
  const BaseRef pin{kHash, std::nullopt, std::nullopt};
  // A folder removed while it is held: nothing can be made in it.
  fs::create_directory(dir / "gone");
  // The order matters: the folder is opened while it exists and removed afterwards, so the
  // descriptor stays valid but creating a file below it fails with "No such file or directory".
  const platform::fs::PlacesRoot gone = held_at(dir / "gone");
  fs::remove(dir / "gone");
  const BaseRef repaired = repair_base_pin(gone, pin, BaseRef{kHash, kCommit, std::nullopt}, "proj");
  // The caller gets the commit for the present push even though the disk has no pin to show for
  // it.
  EXPECT_EQ(repaired.canonical_commit_sha, kCommit);
  EXPECT_EQ(logs.count("pin senza canonicalCommitSha: riparato in memoria, salvataggio fallito (create pin temp: No "
                       "such file or directory) \xE2\x80\x94 si ritenta al prossimo push"),
            1)
      << logs.text();
}

TEST(BasePin, OnlyThePinAndItsTempLeaveAWorkspaceEmpty) {
  TempDir dir;
  EXPECT_TRUE(workspace_is_empty(dir.path()));
  // A workspace that does not exist counts as empty, the same as one with no entries.
  EXPECT_TRUE(workspace_is_empty(dir / "missing"));
  dir.write(".vesk-base-pin.json", "{}");
  dir.write(".vesk-base-pin.json.tmp", "{}");
  EXPECT_TRUE(workspace_is_empty(dir.path()));
  // Any other entry counts, even a folder with nothing in it.
  fs::create_directory(dir / "sub");
  EXPECT_FALSE(workspace_is_empty(dir.path()));
  fs::remove(dir / "sub");
  // Names are compared byte for byte, so the same name in capitals is an ordinary file of the
  // workspace.
  dir.write(".VESK-BASE-PIN.JSON", "{}");
  EXPECT_FALSE(workspace_is_empty(dir.path()));
}

}  // namespace
}  // namespace vesk::dev_light::base
