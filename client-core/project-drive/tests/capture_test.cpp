/*
 * Checks the path gate, the time conversion and the file read behind a capture, mostly against
 * real files in a temporary folder. A path is first judged as text against its watch root and
 * turned into a relative one; the read then opens the file and gives back its bytes, digest, size
 * and modification time, or an error with a message and a kind. Most read tests share a fixture
 * holding a root folder inside that temporary folder. The two-user tests build their own trees,
 * need root, and also run the folder walk on the refused roots.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>

#include "base/digest/digest.h"
#include "client-core/project-drive/capture.h"
#include "client-core/project-drive/walk.h"
#include "tests/support/as_user.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::project_drive {
namespace {

namespace fs = std::filesystem;
using E = ProjectDriveErrc;

// A sparse file of `size` bytes: nothing is written to disk.
void make_sparse(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A failed ASSERT in a helper leaves the helper, not the test that called it: the failure is
  // recorded and the test runs on.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Sets access and modification time alike. The nanoseconds count forward from `sec` even before
// 1970, so {-2, 999999500} is 1.0000005 s before the epoch. A link given here gets the new time
// itself, not its target. Call it after the content is written, since a write moves the time
// again.
void set_mtime(const fs::path& path, std::time_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(CapturePath, LexicalChecksBelowTheRoot) {
  struct Case {
    const char* root;
    std::string path;
    const char* relative;  // null: refused with `error`
    const char* error;
    // Compared for refused paths; in the accepted rows E::Os just fills the field.
    E kind;
  };
  // The root is matched by whole components and by exact case, so `/wx` and `/W` are not inside
  // `/w`. Repeated separators and `.` drop out: `/w//sub/./x.png` gives `sub/x.png`. A `..` is
  // refused even where it would land inside the root, as in `/w/a/../b.png`. The row with a NUL
  // byte passes its length, 10, because a plain literal would end at the NUL and test `/w/a`
  // instead.
  const Case cases[] = {
      {"/w", "/w/x.png", "x.png", nullptr, E::Os},
      {"/w", "/w//sub/./x.png", "sub/x.png", nullptr, E::Os},
      {"/w/", "/w/sub/x.png", "sub/x.png", nullptr, E::Os},
      {"/w", "/w/sub/x.png/", "sub/x.png", nullptr, E::Os},
      {"/srv/./w", "/srv/w/a b/x.png", "a b/x.png", nullptr, E::Os},
      {"/w", "/w", nullptr, "capture path resolves to the watch root itself, not a file", E::PermissionDenied},
      {"/w", "/w/", nullptr, "capture path resolves to the watch root itself, not a file", E::PermissionDenied},
      {"/w", "/w/.", nullptr, "capture path resolves to the watch root itself, not a file", E::PermissionDenied},
      {"/w", "/w/a/../b.png", nullptr, "capture path contains a `..` segment", E::PermissionDenied},
      {"/w", "/W/x.png", nullptr, "capture path is not lexically inside its watch root", E::PermissionDenied},
      {"/w", "/wx/a.png", nullptr, "capture path is not lexically inside its watch root", E::PermissionDenied},
      {"/w", "w/x.png", nullptr, "capture path is not lexically inside its watch root", E::PermissionDenied},
      {"", "/x.png", nullptr, "capture path is absolute, not relative to its watch root", E::PermissionDenied},
      {"/w", "/w/a\\b.png", nullptr, "capture path component is unsafe", E::PermissionDenied},
      {"/w", std::string("/w/a\0b.png", 10), nullptr, "capture path component is unsafe", E::PermissionDenied},
      {"/w", "/w/\xFF.png", nullptr, "capture path component is not valid UTF-8", E::InvalidInput},
      {"/w", "/w/\xC3\xA9/x.png", "\xC3\xA9/x.png", nullptr, E::Os},
  };
  for (const Case& c : cases) {
    Result<std::string> r = check_capture_path(c.root, c.path);
    if (c.relative != nullptr) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, c.relative);
    } else {
      // Must stop the test here on an unexpected success, because the next lines read the error.
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
      EXPECT_TRUE(r.error().is(c.kind)) << c.path;
    }
  }
}

TEST(CapturePath, TheRelativePathCapCountsBytes) {
  // Four folders of 200 bytes with their separators make 804 bytes. The length is spread over
  // several components so that none passes the usual 255-byte limit on a name.
  const std::string dirs = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f') + "/" +
                           std::string(200, 'g') + "/";
  // 1024 - 804 - 4 = 216 letters, and `.png` brings the total to exactly 1024, which is still
  // accepted: the cap is inclusive.
  const std::string at_cap = dirs + std::string(1024 - dirs.size() - 4, 'n') + ".png";
  ASSERT_EQ(at_cap.size(), 1024u);
  EXPECT_EQ(*check_capture_path("/w", "/w/" + at_cap), at_cap);

  // One letter more, 217, makes 1025 bytes. The root is not counted, as the path at the cap
  // already has `/w/` in front of it.
  const std::string over_cap = dirs + std::string(1025 - dirs.size() - 4, 'n') + ".png";
  Result<std::string> r = check_capture_path("/w", "/w/" + over_cap);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "relative path exceeds the 1024-char cap");
  EXPECT_TRUE(r.error().is(E::InvalidInput));

  // 600 two-byte characters: fewer than 1024 characters, more than 1024 bytes.
  std::string wide;
  // 1200 bytes in a single component. The check below asks for a refusal and leaves open which
  // rule gives it.
  for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
  EXPECT_FALSE(check_capture_path("/w", "/w/" + wide).ok());
}

TEST(CaptureTime, MillisecondsTruncateTowardZero) {
  struct Case {
    std::time_t sec;
    long nsec;
    std::int64_t ms;
  };
  // Truncation and rounding down differ before the epoch: {-2, 999999500} is -1000.0005 ms, which
  // must give -1000 and not -1001. The last two rows would overflow 64 bits when multiplied by
  // 1000, so the result has to stop at the largest or smallest value instead of wrapping.
  const Case cases[] = {
      {0, 0, 0},
      {1, 999999999, 1999},
      {1700000000, 123456789, 1700000000123},
      {-1, 0, -1000},
      {-1, 1, -999},                  // -0.999999999 s
      {-2, 999999500, -1000},         // -1.0000005 s
      {-2, 500000000, -1500},
      {std::numeric_limits<std::time_t>::max(), 0, std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::time_t>::min(), 0, std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(mtime_ms(timespec{c.sec, c.nsec}), c.ms) << c.sec << "." << c.nsec;
}

// Gives each test a fresh temporary folder. The watch root is a subfolder of it, which leaves room
// beside the root for things that must count as outside.
class Capture : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "root"; }
  void SetUp() override { fs::create_directories(root() / "sub"); }

  testing::TempDir dir_;
};

TEST_F(Capture, ReadsTheWholeFileWithItsDigestSizeAndTime) {
  const fs::path file = root() / "sub" / "x.png";
  dir_.write("root/sub/x.png", "picture bytes");
  set_mtime(file, 1700000000, 123456789);
  Result<CapturedFile> c = read_capture(root(), file);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->bytes, "picture bytes");
  // Compared with a digest of the expected text, not of the returned bytes, so a wrong read cannot
  // agree with itself.
  EXPECT_EQ(c->sha256, sha256_hex(std::string_view("picture bytes")));
  EXPECT_EQ(c->size_bytes, 13u);
  EXPECT_EQ(c->mtime_ms, 1700000000123);

  // An empty file is a valid capture, not an error. Its time before the epoch also takes the
  // truncation rule through a real file's timestamp.
  const fs::path empty = root() / "empty.png";
  dir_.write("root/empty.png", "");
  set_mtime(empty, -2, 999999500);
  Result<CapturedFile> e = read_capture(root(), empty);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->size_bytes, 0u);
  // Written out as a literal, so this check does not depend on sha256_hex as the one above does.
  EXPECT_EQ(e->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(e->mtime_ms, -1000);
}

// The gate ignores a separator at the end as it ignores a repeated one, and
// the read opens the file the gate judged: the same bytes.
TEST_F(Capture, ASeparatorAtTheEndOrRepeatedNamesTheSameFile) {
  dir_.write("root/sub/x.png", "picture bytes");
  const std::string sub = (root() / "sub").string();
  // The kernel refuses to open a regular file by a name ending in a separator, so these reads
  // succeed only if the cleaned path is opened rather than the name as given.
  for (const std::string& named : {sub + "/x.png/", sub + "//x.png//", sub + "/./x.png/"}) {
    Result<CapturedFile> c = read_capture(root(), named);
    ASSERT_TRUE(c.ok()) << named << ": " << c.error().message();
    EXPECT_EQ(c->bytes, "picture bytes") << named;
  }
}

TEST_F(Capture, TheSizeCapIsSixtyFourMebibytes) {
  // The cap itself is accepted. The hole in the sparse file reads as zeros, so the full 64 MiB
  // still comes back in memory.
  make_sparse(root() / "big.png", CAPTURE_MAX_BYTES);
  Result<CapturedFile> at_cap = read_capture(root(), root() / "big.png");
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().message();
  EXPECT_EQ(at_cap->bytes.size(), CAPTURE_MAX_BYTES);
  EXPECT_EQ(at_cap->size_bytes, CAPTURE_MAX_BYTES);

  // One byte over: 67108864 + 1 = 67108865, the size the message must name.
  make_sparse(root() / "bigger.png", CAPTURE_MAX_BYTES + 1);
  Result<CapturedFile> over = read_capture(root(), root() / "bigger.png");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "file is 67108865 bytes, over the 67108864 cap");
  EXPECT_TRUE(over.error().is(E::InvalidInput));
}

TEST_F(Capture, RefusesLinksOtherFileTypesAndPathsLeavingTheRoot) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  dir_.write("outside/secret.png", "not yours");
  // The links lead to a file that exists, so the refusals below cannot come from a missing target.
  fs::create_symlink(outside / "secret.png", root() / "link.png");
  fs::create_symlink(outside, root() / "linked");
  fs::create_directory_symlink(root(), dir_ / "root-link");
  ASSERT_EQ(::mkfifo((root() / "pipe.png").c_str(), 0600), 0);
  dir_.write("root/ok.png", "ok");
  dir_.write("root/a/../b.png", "");

  struct Case {
    const char* name;
    fs::path root;
    fs::path path;
    std::string error;
    E kind;
  };
  // The two links inside the root fail differently: a link as the last component is refused as
  // such, while one in the middle is reported as a descriptor outside the root. For the linked
  // root, `ok.png` really exists behind it, so the root being a link is what gets it refused.
  const Case cases[] = {
      {"a symlinked file", root(), root() / "link.png", "refusing to open a reparse point inside a watch root",
       E::PermissionDenied},
      {"a linked middle folder", root(), root() / "linked" / "secret.png",
       "opened file descriptor is outside its watch-root descriptor", E::PermissionDenied},
      {"a linked root", dir_ / "root-link", dir_ / "root-link" / "ok.png", "watch root is not a non-reparse directory",
       E::PermissionDenied},
      // Opened without blocking, so this returns at once.
      {"a FIFO", root(), root() / "pipe.png", "not a regular file", E::InvalidInput},
      {"a folder", root(), root() / "sub", "not a regular file", E::InvalidInput},
      {"a climbing path", root(), root().string() + "/a/../b.png", "capture path contains a `..` segment",
       E::PermissionDenied},
      {"a missing file", root(), root() / "gone.png", "No such file or directory (os error 2)", E::Os},
  };
  for (const Case& c : cases) {
    Result<CapturedFile> r = read_capture(c.root, c.path);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_TRUE(r.error().is(c.kind)) << c.name;
  }
  // A system error also carries its std::error_code, so a caller can test for ENOENT without
  // parsing the message. The detail comes as a pointer and is checked for null before use.
  const Result<CapturedFile> missing = read_capture(root(), root() / "gone.png");
  const std::error_code* code = missing.error().detail<std::error_code>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->value(), ENOENT);
}

// A watch root in a user's tree: the user re-points a folder above it (as
// themselves, with a link of their own, or by an exchange of names) at
// another user's folder of the same shape. Neither the capture nor the
// walk reads or lists anything of the other user's; a way put back is
// read again.
TEST(CaptureWay, AFolderAboveTheRootRepointedByItsUserLeadsNowhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const uid_t kDev = vesk::testing::own_test_uid(0);
  const uid_t kOther = vesk::testing::own_test_uid(1);
  testing::TempDir dir;
  // With links in the temporary path resolved first, `shop` is the one link on the way, and the
  // expected messages can be built from these paths.
  const fs::path base = fs::canonical(dir.path());
  // The other users need search permission on this folder to reach their own trees below it.
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  for (const auto& [home, uid] : {std::pair{base / "dev", kDev}, std::pair{base / "other", kOther}}) {
    fs::create_directories(home / "shop/photos");
    std::ofstream(home / "shop/photos/front.png") << (uid == kDev ? "mine" : "theirs");
    for (const fs::path& p : {home, home / "shop", home / "shop/photos", home / "shop/photos/front.png"}) {
      ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
    }
    // Mode 0600 keeps the two users out of each other's file, but not this process, which runs as
    // root. A read of `theirs` therefore has to be stopped by the check of the way, not by the
    // file's mode.
    ASSERT_EQ(::chmod((home / "shop/photos/front.png").c_str(), 0600), 0);
  }
  const fs::path root = base / "dev/shop/photos";
  const fs::path file = root / "front.png";
  Result<CapturedFile> before = read_capture(root, file);
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_EQ(before->bytes, "mine");

  const fs::path shop = base / "dev/shop";
  const fs::path away = base / "dev/shop.away";
  const fs::path theirs = base / "other/shop";
  // The user owns `dev`, so may rename entries in it and put a link there; made under their uid,
  // the link is theirs, which the refusal names as its reason.
  ASSERT_TRUE(testing::run_as_user(kDev, kDev, [&] {
    return ::rename(shop.c_str(), away.c_str()) == 0 && ::symlink(theirs.c_str(), shop.c_str()) == 0;
  }));
  Result<CapturedFile> repointed = read_capture(root, file);
  ASSERT_FALSE(repointed.ok()) << repointed->bytes;
  EXPECT_EQ(repointed.error().message(),
            "watch root " + root.string() + " refused: link " + shop.string() + " is not owned by root");
  EXPECT_TRUE(repointed.error().is(E::PermissionDenied));
  const WalkOutcome listed = walk_root(root, {}, {});
  EXPECT_TRUE(listed.candidates.empty());
  // The gap flag sets this empty result apart from a root that was listed fully and holds nothing.
  EXPECT_TRUE(listed.listing_gaps);

  // unlink takes away the link and leaves its target alone; the real folder can then return to its
  // name.
  ASSERT_TRUE(testing::run_as_user(kDev, kDev, [&] {
    return ::unlink(shop.c_str()) == 0 && ::rename(away.c_str(), shop.c_str()) == 0;
  }));
  Result<CapturedFile> back = read_capture(root, file);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->bytes, "mine");
  ASSERT_EQ(walk_root(root, {}, {}).candidates.size(), 1u);
}

// A watch root anyone may add to (a shared sticky folder) holds whatever
// anyone puts there: refused whole, nothing in it read or listed. A root of
// a user's is read as that user: a file there they may not read (root's
// own, 0600) is neither read nor uploaded.
TEST(CaptureWay, ASharedRootIsRefusedAndAUsersRootIsReadAsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const uid_t kDev = vesk::testing::own_test_uid(0);
  const uid_t kOther = vesk::testing::own_test_uid(1);
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const fs::path shared = base / "shared";
  fs::create_directory(shared);
  // Set by chmod because the mode given when a folder is created is cut by the umask.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path planted = shared / "front.png";
  // Created under the other uid so that the file belongs to them. O_EXCL makes the step fail if
  // the name already exists.
  ASSERT_TRUE(testing::run_as_user(kOther, kOther, [&] {
    const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0;
  }));
  Result<CapturedFile> from_shared = read_capture(shared, planted);
  ASSERT_FALSE(from_shared.ok()) << from_shared->bytes;
  EXPECT_EQ(from_shared.error().message(), "watch root " + shared.string() + " refused: folder " + shared.string() +
                                               " is writable by group or others");
  EXPECT_TRUE(from_shared.error().is(E::PermissionDenied));
  const WalkOutcome listed = walk_root(shared, {}, {});
  EXPECT_TRUE(listed.candidates.empty());
  EXPECT_TRUE(listed.listing_gaps);

  const fs::path home = base / "dev";
  const fs::path photos = home / "photos";
  fs::create_directories(photos);
  for (const fs::path& p : {home, photos}) ASSERT_EQ(::chown(p.c_str(), kDev, kDev), 0);
  std::ofstream(photos / "mine.png") << "mine";
  ASSERT_EQ(::chown((photos / "mine.png").c_str(), kDev, kDev), 0);
  // Written by this process and not handed over, so it stays root's in a folder of the user's.
  // Root could read it; the EACCES expected below shows that the user's rights decide.
  std::ofstream(photos / "roots.png") << "root's";
  ASSERT_EQ(::chmod((photos / "roots.png").c_str(), 0600), 0);
  Result<CapturedFile> mine = read_capture(photos, photos / "mine.png");
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  EXPECT_EQ(mine->bytes, "mine");
  Result<CapturedFile> roots = read_capture(photos, photos / "roots.png");
  ASSERT_FALSE(roots.ok()) << roots->bytes;
  EXPECT_EQ(roots.error().message(), "Permission denied (os error 13)");
}

TEST_F(Capture, ALongRelativePathIsReadAndALongerOneRefusedBeforeTheDisk) {
  fs::path file = root();
  std::string relative;
  // The same 804-byte prefix as in the cap test above, this time as real folders, with a name of
  // 216 + 4 bytes to reach 1024.
  for (char c : std::string("defg")) {
    file /= std::string(200, c);
    relative += std::string(200, c) + "/";
  }
  fs::create_directories(file);
  const std::string name = std::string(1024 - relative.size() - 4, 'n') + ".png";
  ASSERT_EQ((relative + name).size(), 1024u);
  {
    const int fd = ::open((file / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_TRUE(read_capture(root(), file / name).ok());
  // This name was not created. If the disk were asked before the length was checked, the error
  // would be a missing file and not the cap.
  Result<CapturedFile> over = read_capture(root(), file / ("n" + name));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "relative path exceeds the 1024-char cap");
}

TEST(FinalPath, NamesTheOpenedFolder) {
  testing::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directory_symlink(dir / "a", dir / "b");
  // Opened without O_NOFOLLOW, so the descriptor stands on `a` although `b` was named. The path
  // has to be asked for while the descriptor is still open.
  const int fd = ::open((dir / "b").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Result<fs::path> p = final_path_of_handle(fd);
  ::close(fd);
  ASSERT_TRUE(p.ok());
  // The expected path is made canonical too, since the temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(*p, fs::canonical(dir / "a"));
}

}  // namespace
}  // namespace vesk::project_drive
