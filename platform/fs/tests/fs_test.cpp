#include "platform/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vesk::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using vesk::testing::TempDir;

std::size_t entries_in(const stdfs::path& folder) {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()));
}

TEST(WriteAtomic, CreatesThenReplacesWholeContentLeavingOnlyTheTarget) {
  TempDir dir;
  const auto target = dir / "state.json";
  ASSERT_TRUE(write_atomic(target, "first version, longer than the second").ok());
  ASSERT_TRUE(write_atomic(target, "second").ok());
  EXPECT_EQ(TempDir::read(target), "second");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteAtomic, NewFileGetsRequestedMode) {
  TempDir dir;
  const auto target = dir / "secret.json";
  AtomicWriteOptions options;
  options.mode = 0600;
  ASSERT_TRUE(write_atomic(target, "x", options).ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteAtomic, LinkPlantedAtTemporaryNameIsNotWrittenThrough) {
  TempDir dir;
  const auto victim = dir.write("victim.txt", "do not touch");
  const auto target = dir / "floor.json";
  const auto temp = json_tmp_sibling(target);
  stdfs::create_symlink(victim, temp);

  ASSERT_TRUE(write_atomic(target, "{}", {.temp_path = temp}).ok());
  EXPECT_EQ(TempDir::read(victim), "do not touch");
  EXPECT_EQ(TempDir::read(target), "{}");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(temp)));
}

TEST(WriteAtomic, StaleTemporaryFileFromACrashIsReplaced) {
  TempDir dir;
  const auto temp = dir.write("health.json.tmp", "half-written garbage that is long");
  ASSERT_TRUE(write_atomic(dir / "health.json", "ok", {.temp_path = temp, .durable = false}).ok());
  EXPECT_EQ(TempDir::read(dir / "health.json"), "ok");
  EXPECT_FALSE(stdfs::exists(temp));
}

TEST(WriteAtomic, MissingFolderFailsUnlessParentsAreCreated) {
  TempDir dir;
  const auto target = dir / "a" / "b" / "doctor-endpoint.json";
  auto refused = write_atomic(target, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(FsErrc::OpenFolder));

  AtomicWriteOptions options;
  options.create_parents = true;
  ASSERT_TRUE(write_atomic(target, "x", options).ok());
  EXPECT_EQ(TempDir::read(target), "x");
}

// Fixes the umask for one test, so folder modes do not depend on the caller's.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

unsigned mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WriteAtomic, CreatedParentsAreClosedToOthersAndExistingFoldersKeepTheirMode) {
  ScopedUmask umask(022);
  TempDir dir;
  stdfs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  AtomicWriteOptions options;
  options.create_parents = true;
  ASSERT_TRUE(write_atomic(dir / "open/state/sub/health.json", "{}", options).ok());
  EXPECT_EQ(mode_of(dir / "open"), 0755u);
  EXPECT_EQ(mode_of(dir / "open/state"), 0750u);
  EXPECT_EQ(mode_of(dir / "open/state/sub"), 0750u);

  ASSERT_TRUE(create_folders(dir / "open/state/logs/deep/").ok());
  EXPECT_EQ(mode_of(dir / "open/state/logs"), 0750u);
  EXPECT_EQ(mode_of(dir / "open/state/logs/deep"), 0750u);

  dir.write("plain-file", "x");
  const auto blocked = create_folders(dir / "plain-file/sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().is(FsErrc::CreateFolder));
  EXPECT_EQ(blocked.error().message(), "cannot create folder " + (dir / "plain-file").string() + ": File exists");
}

TEST(WriteAtomic, FailedRenameKeepsTargetAndRemovesTemporaryFile) {
  TempDir dir;
  const auto target = dir / "busy";
  stdfs::create_directories(target / "child");  // a non-empty folder cannot be replaced
  auto r = write_atomic(target, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(FsErrc::Rename));
  EXPECT_TRUE(stdfs::is_directory(target / "child"));
  EXPECT_FALSE(stdfs::exists(dir / "busy.tmp"));
}

TEST(WriteAtomic, RefusesBadPaths) {
  TempDir dir;
  struct Case {
    stdfs::path target;
    stdfs::path temp;
  };
  for (const auto& c : {Case{dir / "", {}}, Case{dir / "x.json", dir / "sub" / "x.json.tmp"},
                        Case{dir / "x.json", dir / "x.json"}}) {
    auto r = write_atomic(c.target, "x", {.temp_path = c.temp});
    ASSERT_FALSE(r.ok()) << c.target << " via " << c.temp;
    EXPECT_TRUE(r.error().is(FsErrc::InvalidPath));
  }
}

TEST(JsonTmpSibling, ReplacesTheExtension) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : {Case{"/s/health.json", "/s/health.json.tmp"}, Case{"status", "status.json.tmp"},
                        Case{"d/h.txt", "d/h.json.tmp"}, Case{"a.b.c", "a.b.json.tmp"}}) {
    EXPECT_EQ(json_tmp_sibling(c.in), stdfs::path(c.out)) << c.in;
  }
}

TEST(Exists, AnswersYesNoOrCannotTell) {
  TempDir dir;
  const auto file = dir.write("f", "");
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  stdfs::create_symlink(dir / "loop2", dir / "loop1");
  stdfs::create_symlink(dir / "loop1", dir / "loop2");

  EXPECT_EQ(existence(file), Existence::Yes);
  EXPECT_EQ(existence(dir.path()), Existence::Yes);
  EXPECT_EQ(existence(dir / "missing"), Existence::No);
  EXPECT_EQ(existence(file / "below-a-file"), Existence::No);
  EXPECT_EQ(existence(dir / "dangling"), Existence::No);
  EXPECT_EQ(existence(dir / "loop1"), Existence::CannotTell);
}

TEST(ReadFile, ReturnsEveryByteOfFilesLargerThanOneRead) {
  TempDir dir;
  std::string big(200000, 'x');
  big[0] = '\0';
  big[65536] = '\xff';
  EXPECT_EQ(*read_file(dir.write("big", big)), big);
  EXPECT_EQ(*read_file(dir.write("empty", "")), "");
}

TEST(ReadFile, MissingFileAndOtherFailuresCarryTheSystemText) {
  TempDir dir;
  const auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(FsErrc::NotFound));
  EXPECT_EQ(missing.error().message(), "No such file or directory");

  const auto folder = read_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(folder.error().is(FsErrc::Read));
  EXPECT_EQ(folder.error().message(), "Is a directory");
}

TEST(PrivateStateFile, OwnerOnlyThroughTheJsonTmpSiblingWithClosedFolders) {
  TempDir dir;
  const auto target = dir / "state/sub/drovane-policy-cache.json";
  ASSERT_TRUE(write_private_state_file(target, "{\"a\":1}").ok());
  EXPECT_EQ(*read_file(target), "{\"a\":1}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "state/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);

  // A folder squatting on the json.tmp name shows which temporary name is used.
  dir.write("state/sub/drovane-policy-cache.json.tmp/blocker", "x");
  const auto blocked = write_private_state_file(target, "{}");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().is(FsErrc::CreateTemp));
  EXPECT_EQ(*read_file(target), "{\"a\":1}");
}

}  // namespace
}  // namespace vesk::platform::fs
