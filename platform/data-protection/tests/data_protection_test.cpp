#include "platform/data-protection/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "tests/support/temp_dir.h"

namespace dp = vesk::data_protection;
using vesk::testing::TempDir;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::set<std::string> listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

}  // namespace

TEST(OsErrorText, SystemTextThenErrnoInWin32Form) {
  EXPECT_EQ(dp::os_error_text(ENOENT), "No such file or directory (0x80070002)");
  EXPECT_EQ(dp::os_error_text(EBADMSG), "Bad message (0x8007004A)");
}

TEST(DataProtector, SealsUnderContextAndKeepsKeyPrivate) {
  TempDir tmp;
  dp::DataProtector protector(tmp / "keys" / "user.key");
  const auto clear = bytes("{\"value\":[1,2,3]}");

  auto sealed = protector.protect(clear, "drovane-secret::a::b");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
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
  altered.back() ^= 1;
  EXPECT_FALSE(protector.unprotect(altered, "drovane-secret::a::b").ok());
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
  ASSERT_TRUE(theirs.protect(bytes("x"), "ctx").ok());
  EXPECT_FALSE(theirs.unprotect(*sealed, "ctx").ok());

  std::filesystem::remove(tmp / "mine.key");
  auto missing = mine.unprotect(*sealed, "ctx");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (0x80070002)");
  EXPECT_FALSE(std::filesystem::exists(tmp / "mine.key")) << "opening must never create a key";
}

TEST(DataProtector, RefusesKeyThatIsASymlinkOrWrongSize) {
  TempDir tmp;
  tmp.write("real.key", std::string(32, 'k'));
  std::filesystem::create_symlink(tmp / "real.key", tmp / "link.key");
  EXPECT_FALSE(dp::DataProtector(tmp / "link.key").protect(bytes("x"), "c").ok());
  tmp.write("short.key", std::string(31, 'k'));
  EXPECT_FALSE(dp::DataProtector(tmp / "short.key").protect(bytes("x"), "c").ok());
}

TEST(ValueFolder, NamesNeverLeaveTheFolder) {
  TempDir tmp;
  dp::ValueFolder folder(tmp / "store" / "values");
  const std::vector<std::string> names = {"../escape", "/etc/passwd", "..", ".", "a/b", "%2F", "a b\n",
                                          "drovane-secret::dev1::pos_payment", "\xC3\xA9"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto data = bytes("value-" + std::to_string(i));
    ASSERT_TRUE(folder.write(names[i], data).ok()) << names[i];
  }
  // Everything sits directly in the folder, one distinct file per name.
  EXPECT_EQ(listing(tmp.path()), std::set<std::string>{"store"});
  EXPECT_EQ(listing(tmp / "store"), std::set<std::string>{"values"});
  EXPECT_EQ(listing(tmp / "store" / "values").size(), names.size());
  EXPECT_EQ(mode_of(tmp / "store" / "values"), 0700u);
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
  EXPECT_EQ(**folder.read("x"), bytes("new"));
  EXPECT_EQ(listing(tmp / "values"), std::set<std::string>{"x"}) << "no temporary file left behind";
  EXPECT_EQ(mode_of(tmp / "values" / "x"), 0600u);
  EXPECT_FALSE(folder.read("y")->has_value());

  ASSERT_TRUE(folder.remove("x").ok());
  auto again = folder.remove("x");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(dp::DataProtectionErrc::Delete));
  EXPECT_EQ(again.error().message(), "No such file or directory (0x80070002)");
}

TEST(ValueFolder, DoesNotFollowASymlinkPlantedAsAValue) {
  TempDir tmp;
  tmp.write("outside", "not yours");
  std::filesystem::create_directories(tmp / "values");
  std::filesystem::create_symlink(tmp / "outside", tmp / "values" / "x");
  dp::ValueFolder folder(tmp / "values");
  auto r = folder.read("x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(dp::DataProtectionErrc::Probe));
  // A write replaces the link itself, never the file it points at.
  ASSERT_TRUE(folder.write("x", bytes("mine")).ok());
  EXPECT_EQ(*TempDir::read(tmp / "outside"), "not yours");
}
