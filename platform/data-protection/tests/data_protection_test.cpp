/*
 * Runs the value folder and the sealing service against real files in temporary folders, checking
 * file modes, folder listings and exact error texts besides plain success. Sealing cases go
 * through protect(), which makes the key, and then unprotect(), which needs it to exist. Failures
 * that cannot be had on demand are injected through the open hook of the store, a single slot for
 * the whole process, so FailOpens sets and clears it by scope. Folders made by hand need mode
 * 0700, or the owner and mode check refuses them before the step under test is reached.
 */
#include "platform/data-protection/data_protection.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <set>

#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace dp = vesk::platform::data_protection;
using vesk::testing::TempDir;

namespace {

// A literal passed here ends at its first zero byte, because string_view measures it as a C
// string.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Directory iteration has no fixed order, hence the set. Dot names are included, so a leftover
// temporary file would show up.
std::set<std::string> listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// lstat reports a symlink itself, not its target. The mask drops the file type bits, so a regular
// file with mode 0600 compares equal to 0600u.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

}  // namespace

// ENOENT is 2 and gives 0002; EBADMSG is 74 on Linux, hex 4A, and gives 004A.
TEST(OsErrorText, SystemTextThenErrnoInWin32Form) {
  EXPECT_EQ(dp::os_error_text(ENOENT), "No such file or directory (0x80070002)");
  EXPECT_EQ(dp::os_error_text(EBADMSG), "Bad message (0x8007004A)");
}

// The folder "keys" does not exist yet, so protect() gets ENOENT from the folder check in
// load_key() and goes on to create_key(), which makes both folder and key.
TEST(DataProtector, SealsUnderContextAndKeepsKeyPrivate) {
  TempDir tmp;
  dp::DataProtector protector(tmp / "keys" / "user.key");
  const auto clear = bytes("{\"value\":[1,2,3]}");

  auto sealed = protector.protect(clear, "drovane-secret::a::b");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  // The search returns the end iterator when the clear bytes occur nowhere in the output. The 17
  // clear bytes become 24 of nonce, 17 of ciphertext and 16 of tag, 57 in all.
  EXPECT_EQ(std::search(sealed->begin(), sealed->end(), clear.begin(), clear.end()), sealed->end());
  EXPECT_EQ(std::filesystem::file_size(tmp / "keys" / "user.key"), 32u);
  EXPECT_EQ(mode_of(tmp / "keys" / "user.key"), 0600u);
  EXPECT_EQ(mode_of(tmp / "keys"), 0700u);

  auto opened = protector.unprotect(*sealed, "drovane-secret::a::b");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), clear);

  // Another context (a value moved to another name), altered data and data
  // too short to hold a nonce and tag all fail the same way.
  auto other = protector.unprotect(*sealed, "drovane-secret::a::c");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().is(dp::DataProtectionErrc::Unprotect));
  EXPECT_EQ(other.error().message(), "Bad message (0x8007004A)");
  auto altered = *sealed;
  // The tag comes last in the sealed layout, so this flips one bit of the tag and leaves nonce and
  // ciphertext intact.
  altered.back() ^= 1;
  EXPECT_FALSE(protector.unprotect(altered, "drovane-secret::a::b").ok());
  // Five bytes are fewer than the 40 that nonce and tag take. The size check must come before the
  // clear size is computed, since that unsigned subtraction would wrap.
  EXPECT_FALSE(protector.unprotect(bytes("short"), "drovane-secret::a::b").ok());

  // A second protector on the same key file reuses the key.
  dp::DataProtector again(tmp / "keys" / "user.key");
  EXPECT_TRUE(again.unprotect(*sealed, "drovane-secret::a::b").ok());
}

TEST(DataProtector, OtherOrMissingKeyCannotOpen) {
  TempDir tmp;
  dp::DataProtector mine(tmp / "mine.key");
  dp::DataProtector theirs(tmp / "theirs.key");
  auto sealed = mine.protect(bytes("secret"), "ctx");
  ASSERT_TRUE(sealed.ok());
  // Sealing something here creates the second key. Without it the next check would fail for a
  // missing key instead of a different one.
  ASSERT_TRUE(theirs.protect(bytes("x"), "ctx").ok());
  EXPECT_FALSE(theirs.unprotect(*sealed, "ctx").ok());

  std::filesystem::remove(tmp / "mine.key");
  // unprotect() passes on the ENOENT of load_key(), where protect() would take it as the sign to
  // make a new key.
  auto missing = mine.unprotect(*sealed, "ctx");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (0x80070002)");
  EXPECT_FALSE(std::filesystem::exists(tmp / "mine.key")) << "opening must never create a key";
}

TEST(DataProtector, RefusesKeyThatIsASymlinkOrWrongSize) {
  TempDir tmp;
  tmp.write("real.key", std::string(32, 'k'));
  // The target has the right length, but O_NOFOLLOW makes the open fail with ELOOP. That does not
  // count as absent, so protect() reports it and makes no key.
  std::filesystem::create_symlink(tmp / "real.key", tmp / "link.key");
  EXPECT_FALSE(dp::DataProtector(tmp / "link.key").protect(bytes("x"), "c").ok());
  tmp.write("short.key", std::string(31, 'k'));
  EXPECT_FALSE(dp::DataProtector(tmp / "short.key").protect(bytes("x"), "c").ok());
}

// A named pipe has no writer: opening it to read would wait for one, and
// every caller of the credential store with it. It is refused at once.
TEST(DataProtector, ANamedPipeAtTheKeyOrAValueIsRefusedWithoutWaiting) {
  TempDir tmp;
  // Writing first lets the store create the folder with mode 0700, so the later read gets past the
  // folder check and reaches the pipe.
  ASSERT_TRUE(dp::ValueFolder(tmp / "values").write("x", bytes("stored")).ok());
  ASSERT_EQ(::mkfifo((tmp / "pipe.key").c_str(), 0600), 0);
  // The stored file has to go first, as mkfifo fails with EEXIST on a taken name.
  ASSERT_EQ(::unlink((tmp / "values/x").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "values/x").c_str(), 0600), 0);
  // Each call on a thread of its own; a writer lets a waiting open go on, so
  // the test ends either way.
  auto without_waiting = [](const std::filesystem::path& pipe, auto call) {
    auto calling = std::async(std::launch::async, call);
    if (calling.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
      // ADD_FAILURE records the failure without returning, so get() below still collects the
      // result of the released call.
      ADD_FAILURE() << "waits for a writer of " << pipe;
    }
    return calling.get();
  };
  // O_NONBLOCK lets the open return at once. The pipe passes the owner and mode check with 0600,
  // then read_all() refuses it with EINVAL because it is not a regular file.
  EXPECT_FALSE(without_waiting(tmp / "pipe.key",
                               [&] { return dp::DataProtector(tmp / "pipe.key").protect(bytes("x"), "c").ok(); }));
  EXPECT_FALSE(
      without_waiting(tmp / "values/x", [&] { return dp::ValueFolder(tmp / "values").read("x").ok(); }));
}

TEST(ValueFolder, NamesNeverLeaveTheFolder) {
  TempDir tmp;
  dp::ValueFolder folder(tmp / "store" / "values");
  // The percent sign is escaped too: "%2F" is stored as "%252F", so it cannot collide with the
  // escape of a slash, as in "a%2Fb" for "a/b". The name ".." becomes "%2E%2E".
  const std::vector<std::string> names = {"../escape", "/etc/passwd", "..", ".", "a/b", "%2F", "a b\n",
                                          "drovane-secret::dev1::pos_payment", "\xC3\xA9"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Each value carries its index, so two names sharing one file would show up as a wrong value
    // when read back.
    auto data = bytes("value-" + std::to_string(i));
    ASSERT_TRUE(folder.write(names[i], data).ok()) << names[i];
  }
  // Everything sits directly in the folder, one distinct file per name.
  EXPECT_EQ(listing(tmp.path()), std::set<std::string>{"store"});
  EXPECT_EQ(listing(tmp / "store"), std::set<std::string>{"values"});
  EXPECT_EQ(listing(tmp / "store" / "values").size(), names.size());
  EXPECT_EQ(mode_of(tmp / "store" / "values"), 0700u);
  // A colon is hex 3A, while letters, digits, underscore and hyphen stay as they are.
  EXPECT_TRUE(std::filesystem::exists(tmp / "store" / "values" / "drovane-secret%3A%3Adev1%3A%3Apos_payment"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto got = folder.read(names[i]);
    ASSERT_TRUE(got.ok() && got->has_value()) << names[i];
    EXPECT_EQ(**got, bytes("value-" + std::to_string(i))) << names[i];
  }
}

TEST(ValueFolder, MissingAndReplacedValues) {
  TempDir tmp;
  dp::ValueFolder folder(tmp / "values");

  // No folder yet: reading finds nothing and deleting succeeds.
  auto none = folder.read("x");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(folder.remove("x").ok());

  ASSERT_TRUE(folder.write("x", bytes("old")).ok());
  ASSERT_TRUE(folder.write("x", bytes("new")).ok());
  // The first star unwraps the Result, the second the optional inside it.
  EXPECT_EQ(**folder.read("x"), bytes("new"));
  EXPECT_EQ(listing(tmp / "values"), std::set<std::string>{"x"}) << "no temporary file left behind";
  EXPECT_EQ(mode_of(tmp / "values" / "x"), 0600u);
  EXPECT_FALSE(folder.read("y")->has_value());

  ASSERT_TRUE(folder.remove("x").ok());
  // The folder exists now, so unlinkat reports ENOENT and the call fails, unlike the delete above
  // that found no folder.
  auto again = folder.remove("x");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(dp::DataProtectionErrc::Delete));
  EXPECT_EQ(again.error().message(), "No such file or directory (0x80070002)");
}

TEST(ValueFolder, DoesNotFollowASymlinkPlantedAsAValue) {
  TempDir tmp;
  tmp.write("outside", "not yours");
  std::filesystem::create_directories(tmp / "values");
  // create_directories leaves the mode to the umask. Without 0700 the read would stop with
  // OpenFolder and not reach the link.
  std::filesystem::permissions(tmp / "values", std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(tmp / "outside", tmp / "values" / "x");
  dp::ValueFolder folder(tmp / "values");
  auto r = folder.read("x");
  ASSERT_FALSE(r.ok());
  // The ELOOP from O_NOFOLLOW is not an absence, so it surfaces as a Probe error and not as an
  // empty optional.
  EXPECT_TRUE(r.error().is(dp::DataProtectionErrc::Probe));
  // A write replaces the link itself, never the file it points at.
  ASSERT_TRUE(folder.write("x", bytes("mine")).ok());
  EXPECT_EQ(*TempDir::read(tmp / "outside"), "not yours");
}

namespace {

// Makes every open of `path` fail with `error_number` while it lives.
class FailOpens {
 public:
  // Only one instance may live at a time: a second would replace the hook of the first, and
  // whichever ended first would clear it for both.
  FailOpens(std::filesystem::path path, int error_number) {
    dp::set_open_failure_for_test([path = std::move(path), error_number](const std::filesystem::path& p) {
      // Paths are compared by spelling, without looking at the disk, so the path given must be
      // built the way the store builds it: folder, then encoded name.
      return p == path ? error_number : 0;
    });
  }
  ~FailOpens() { dp::set_open_failure_for_test({}); }
  // A copy would clear the hook on its destruction while the original still counted on it.
  FailOpens(const FailOpens&) = delete;
  FailOpens& operator=(const FailOpens&) = delete;
};

}  // namespace

TEST(ValueFolder, OnlyAMissingFolderOrValueReadsAsAbsent) {
  TempDir tmp;
  dp::ValueFolder folder(tmp / "values");
  ASSERT_TRUE(folder.write("x", bytes("stored")).ok());

  struct Case {
    const char* where;
    int error_number;
    bool absent;
  };
  const Case cases[] = {
      {"values", EMFILE, false}, {"values", EACCES, false}, {"values", EIO, false},
      {"values", ENOENT, true},  {"values", ENOTDIR, true}, {"values/x", EMFILE, false},
      {"values/x", EIO, false},  {"values/x", ENOENT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.where) + " " + std::to_string(c.error_number));
    const bool on_folder = std::string_view(c.where) == "values";
    {
      // The inner block ends the injected failure before the value is read again below.
      FailOpens failing(tmp / c.where, c.error_number);
      auto read = folder.read("x");
      // A delete opens only the folder.
      auto removed = on_folder ? folder.remove("x") : vesk::Result<void>(vesk::ok());
      if (c.absent) {
        ASSERT_TRUE(read.ok());
        EXPECT_FALSE(read->has_value());
        EXPECT_TRUE(removed.ok()) << "no folder: nothing to delete";
      } else {
        ASSERT_FALSE(read.ok());
        EXPECT_TRUE(read.error().is(on_folder ? dp::DataProtectionErrc::OpenFolder : dp::DataProtectionErrc::Probe));
        EXPECT_EQ(read.error().message(), dp::os_error_text(c.error_number));
        if (on_folder) {
          ASSERT_FALSE(removed.ok());
          EXPECT_TRUE(removed.error().is(dp::DataProtectionErrc::OpenFolder));
          EXPECT_EQ(removed.error().message(), dp::os_error_text(c.error_number));
        }
      }
    }
    // Whatever the open said, the value is still there.
    auto after = folder.read("x");
    ASSERT_TRUE(after.ok() && after->has_value());
    EXPECT_EQ(**after, bytes("stored"));
  }
}

TEST(DataProtector, AKeyThatCannotBeOpenedIsAnErrorNeverANewKey) {
  TempDir tmp;
  dp::DataProtector protector(tmp / "user.key");
  auto sealed = protector.protect(bytes("x"), "c");
  ASSERT_TRUE(sealed.ok());
  const auto key = *TempDir::read(tmp / "user.key");
  for (int error_number : {EMFILE, EACCES, EIO}) {
    // The hook matches just the key file, so the check of its folder still passes and the error
    // comes from opening the key itself.
    FailOpens failing(tmp / "user.key", error_number);
    auto r = protector.protect(bytes("y"), "c");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), dp::os_error_text(error_number));
    EXPECT_FALSE(protector.unprotect(*sealed, "c").ok());
  }
  // The same bytes on disk show that no failed call replaced the key, which would have made the
  // earlier sealed value unreadable.
  EXPECT_EQ(*TempDir::read(tmp / "user.key"), key);
  EXPECT_TRUE(protector.unprotect(*sealed, "c").ok());
}

TEST(Ownership, FoldersAndKeyOpenToOthersAreRefusedNamingPathAndMode) {
  namespace fs = std::filesystem;
  const std::string me = std::to_string(::geteuid());
  // Spells out the whole message, so a change of its wording in the store has to be repeated here.
  // The suffix 000D is 13, EACCES.
  auto refusal = [&](std::string_view what, const fs::path& p, std::string_view mode, uid_t owner) {
    return "refusing " + std::string(what) + " '" + p.string() + "' with mode " + std::string(mode) +
           " owned by uid " + std::to_string(owner) + ": it must belong to uid " + me +
           " and be closed to group and others (0x8007000D)";
  };

  {
    // A key file anyone may read (or write): its seal protects nothing.
    TempDir tmp;
    dp::DataProtector protector(tmp / "user.key");
    auto sealed = protector.protect(bytes("secret"), "c");
    ASSERT_TRUE(sealed.ok());
    ::chmod((tmp / "user.key").c_str(), 0666);
    auto sealing = protector.protect(bytes("x"), "c");
    ASSERT_FALSE(sealing.ok());
    EXPECT_TRUE(sealing.error().is(dp::DataProtectionErrc::Protect));
    EXPECT_EQ(sealing.error().message(), refusal("credential key file", tmp / "user.key", "0666", ::geteuid()));
    auto opening = protector.unprotect(*sealed, "c");
    ASSERT_FALSE(opening.ok());
    EXPECT_TRUE(opening.error().is(dp::DataProtectionErrc::Unprotect));
    EXPECT_EQ(opening.error().message(), refusal("credential key file", tmp / "user.key", "0666", ::geteuid()));
    EXPECT_EQ(mode_of(tmp / "user.key"), 0666u) << "refused, not repaired";

    ::chmod((tmp / "user.key").c_str(), 0640);
    // Group read alone is enough for a refusal: 0640 masked with 077 leaves 040.
    EXPECT_EQ(protector.unprotect(*sealed, "c").error().message(),
              refusal("credential key file", tmp / "user.key", "0640", ::geteuid()));
    ::chmod((tmp / "user.key").c_str(), 0600);
    EXPECT_TRUE(protector.unprotect(*sealed, "c").ok());

    // The key's folder too.
    ::chmod(tmp.path().c_str(), 0777);
    // load_key() checks the folder before the key, so the message names the folder although the
    // key file is back at 0600.
    EXPECT_EQ(protector.protect(bytes("x"), "c").error().message(),
              refusal("credential folder", tmp.path(), "0777", ::geteuid()));
    ::chmod(tmp.path().c_str(), 0700);
  }
  {
    // A value folder that exists already, open to others.
    TempDir tmp;
    fs::create_directory(tmp / "values");
    ::chmod((tmp / "values").c_str(), 0755);
    dp::ValueFolder folder(tmp / "values");
    const std::string want = refusal("credential folder", tmp / "values", "0755", ::geteuid());
    auto read = folder.read("x");
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().is(dp::DataProtectionErrc::OpenFolder));
    EXPECT_EQ(read.error().message(), want);
    // Creating folders skips those that exist and does not change their mode, so the check that
    // follows refuses this one. In write() that comes out as CreateFolder, where read() gives
    // OpenFolder.
    auto written = folder.write("x", bytes("v"));
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().is(dp::DataProtectionErrc::CreateFolder));
    EXPECT_EQ(written.error().message(), want);
    EXPECT_EQ(folder.remove("x").error().message(), want);
    // The refusal comes before any temporary file is made.
    EXPECT_TRUE(listing(tmp / "values").empty());
  }
  // Giving a file to another user takes root, so other users skip this part without a failure.
  if (::geteuid() == 0) {
    // Closed, but another user's: refused as well.
    TempDir tmp;
    dp::DataProtector protector(tmp / "user.key");
    ASSERT_TRUE(protector.protect(bytes("x"), "c").ok());
    const uid_t other = vesk::testing::own_test_uid(0);
    ASSERT_EQ(::chown((tmp / "user.key").c_str(), other, other), 0);
    // Root can open the file whatever its owner, and mode 0600 is closed to others, so the uid
    // comparison alone causes this refusal.
    EXPECT_EQ(protector.protect(bytes("x"), "c").error().message(),
              refusal("credential key file", tmp / "user.key", "0600", other));
    fs::create_directory(tmp / "values", tmp.path());
    ASSERT_EQ(::chown((tmp / "values").c_str(), other, other), 0);
    ::chmod((tmp / "values").c_str(), 0700);
    EXPECT_EQ(dp::ValueFolder(tmp / "values").read("x").error().message(),
              refusal("credential folder", tmp / "values", "0700", other));
  }
}
