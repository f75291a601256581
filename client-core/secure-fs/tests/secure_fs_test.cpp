/*
 * Runs the secure file access functions against real temporary folders, links, FIFOs and mounts,
 * and compares their answers as display text. Small helpers open a root as a descriptor, call the
 * read or write under test and flatten the result to "ok" or the error's text, so that tables of
 * cases can compare plain strings. The name and path rules are checked without touching the disk.
 * The chain tests build a tree beside a folder outside the root and afterwards check that the
 * outside folder is unchanged. One test repeats this while a second thread swaps a folder for a
 * link.
 */
#include "client-core/secure-fs/secure_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vesk::secure_fs {
namespace {

namespace fs = std::filesystem;
using Components = std::vector<std::string>;

// The root as the callers hold it: reached by the trusted walk, which these
// tests stand in for by opening the name itself (a link as itself).
platform::fd::UniqueFd held(const fs::path& root) {
  // With O_PATH, O_NOFOLLOW yields a descriptor of the link itself instead of failing with ELOOP.
  // A link or a plain file given as root therefore gets past this helper, and its refusal comes
  // from the function under test.
  return platform::fd::UniqueFd(::open(root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// The descriptor closes when this returns, so it has to outlive only the call itself. The check on
// it is an EXPECT because an ASSERT cannot be used in a function that returns a value; after a
// failed open the call still runs, with an invalid descriptor.
Result<SecureReadOutcome> read_under(const fs::path& root, const Components& components, std::uint64_t limit) {
  const platform::fd::UniqueFd fd = held(root);
  EXPECT_TRUE(fd) << root;
  return read_under_root(fd.get(), components, limit);
}

Result<void> write_under(const fs::path& root, const Components& components, std::string_view bytes) {
  const platform::fd::UniqueFd fd = held(root);
  EXPECT_TRUE(fd) << root;
  return atomic_write_under_root(fd.get(), components, bytes);
}

// "ok: <bytes>" or the error's display text.
std::string read_outcome(const fs::path& root, const Components& components, std::uint64_t limit = 1024) {
  // The truncated flag is not part of this text: a read cut short by the limit also starts with
  // "ok: ". Tests that care about truncation use read_under directly.
  auto r = read_under(root, components, limit);
  return r.ok() ? "ok: " + r->bytes : fmt_path_error(r.error());
}

std::string write_outcome(const fs::path& root, const Components& components, std::string_view bytes = "new") {
  auto r = write_under(root, components, bytes);
  return r.ok() ? "ok" : fmt_path_error(r.error());
}

// Sorted because directory_iterator gives no fixed order. Names that begin with a dot are listed
// too, so a leftover ".vesk.tmp." file would show up in the comparisons.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Several rows match more than one rule and so pin the order: "." also ends in a dot but must be
// reported as not canonical, while "..." is neither "." nor ".." and falls through to the
// trailing-dot rule.
TEST(ClassifyComponent, RulesInOrder) {
  const struct {
    const char* component;
    const char* want;  // rejection name, or "" for acceptable
  } cases[] = {
      {"", "path-empty"},
      {"a/b", "path-segment-not-canonical"},
      {"a\\b", "path-segment-not-canonical"},
      {"secret\0.txt", "path-segment-not-canonical"},  // the system would stop at the NUL
      {".", "path-not-canonical"},
      {":", "path-alternate-data-stream"},
      {"..", "path-traversal"},
      {"a:b", "path-alternate-data-stream"},
      {"C:", "path-alternate-data-stream"},
      {"a.", "path-segment-not-canonical"},
      {"a ", "path-segment-not-canonical"},
      {"...", "path-segment-not-canonical"},
      {"CON", "path-reserved-device-name"},
      {"con.txt", "path-reserved-device-name"},
      {"COM9", "path-reserved-device-name"},
      {"LPT1.tar.gz", "path-reserved-device-name"},
      {"conout$", "path-reserved-device-name"},
      {"COM0", ""},
      {"COM10", ""},
      {"CONSOLE", ""},
      {"LPT\xC2\xB9", ""},  // superscript one is not a device digit
      {".hidden", ""},
      {"report.pdf", ""},
  };
  // Read through a char pointer, the NUL row appears as the six bytes "secret". It is recognised
  // by that and rebuilt with its full length: 6 bytes, the NUL and the 4 of ".txt" make 11.
  for (const auto& c : cases) {
    // The NUL case is the only one whose length a C string does not carry.
    const std::string_view component = std::string_view(c.component) == "secret"
                                           ? std::string_view("secret\0.txt", 11)
                                           : std::string_view(c.component);
    auto rejection = classify_component(component);
    // An accepted component gives nullopt, which is mapped to "" to match the table's mark for
    // acceptable.
    EXPECT_EQ(rejection ? path_rejection_name(*rejection) : "", c.want) << '"' << c.component << '"';
  }
}

TEST(ClassifyComponent, ReservedNamesIgnoreTrailingDotsAndSpaces) {
  EXPECT_TRUE(is_reserved_device_name("Lpt3.log"));
  EXPECT_TRUE(is_reserved_device_name("con"));
  // Stripping removes the dot, the space and the dot, leaving "NUL".
  EXPECT_TRUE(is_reserved_device_name("NUL. ."));
  // Stripping leaves nothing here, and an empty name is no device.
  EXPECT_FALSE(is_reserved_device_name(". ."));
  EXPECT_FALSE(is_reserved_device_name("CONX"));
}

// The rows share one tree and run in order, so a row's write is visible to the rows after it. Rows
// that break two rules at once fix which refusal wins: root first, then components, then what is
// on disk.
TEST(SecureFsChain, RefusalsAndTheirOrder) {
  testing::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root / "dir" / "sub");
  tmp.write("root/dir/file.txt", "hello");
  tmp.write("root/plain", "x");
  tmp.write("outside/secret", "OUTSIDE");
  fs::create_directory_symlink(tmp.path() / "outside", root / "dirlink");
  fs::create_symlink(tmp.path() / "outside" / "secret", root / "dir" / "filelink");
  // The target does not exist, so following this link would give "path-not-found". Expecting the
  // link refusal shows that the link itself is judged.
  fs::create_symlink(tmp.path() / "nowhere", root / "dir" / "dangling");
  // Nothing ever opens the other end, so a plain blocking open of this FIFO for reading would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo((root / "dir" / "fifo").c_str(), 0600), 0);

  const struct {
    const char* name;
    fs::path root;
    Components components;
    std::string read;
    std::string write;
  } cases[] = {
      {"root is a file", root / "plain", {"f"}, "root-unusable: non è una directory",
       "root-unusable: non è una directory"},
      {"a bad root beats a bad component", root / "plain", {"CON"}, "root-unusable: non è una directory",
       "root-unusable: non è una directory"},
      {"root is a link", root / "dirlink", {"secret"}, "root-unusable: non è una directory",
       "root-unusable: non è una directory"},
      {"no components", root, {}, "path-is-root", "path-is-root"},
      {"a bad component beats a missing folder", root, {"missing", "a:b"},
       "bad-segment: path-alternate-data-stream", "bad-segment: path-alternate-data-stream"},
      {"reserved name", root, {"dir", "con.txt"}, "bad-segment: path-reserved-device-name",
       "bad-segment: path-reserved-device-name"},
      {"trailing dot", root, {"a."}, "bad-segment: path-segment-not-canonical",
       "bad-segment: path-segment-not-canonical"},
      {"link in the chain", root, {"dirlink", "secret"}, "path-link-in-chain", "path-link-in-chain"},
      {"file where a folder is expected", root, {"plain", "f"}, "not-a-regular-file", "not-a-regular-file"},
      {"link at the leaf", root, {"dir", "filelink"}, "path-link-in-chain", "not-a-regular-file"},
      {"dangling link at the leaf", root, {"dir", "dangling"}, "path-link-in-chain", "not-a-regular-file"},
      {"folder at the leaf", root, {"dir", "sub"}, "not-a-regular-file", "not-a-regular-file"},
      {"FIFO at the leaf", root, {"dir", "fifo"}, "not-a-regular-file", "not-a-regular-file"},
      {"missing leaf", root, {"dir", "nothing"}, "path-not-found", "ok"},
      {"missing folder", root, {"nodir", "f"}, "path-not-found", "ok"},
  };
  // The read has to come before the write: in the "missing leaf" and "missing folder" rows the
  // write creates the file, and a read after it would succeed.
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome(c.root, c.components), c.read) << c.name;
    EXPECT_EQ(write_outcome(c.root, c.components), c.write) << c.name;
  }
  // Nothing reached the other side of a link.
  EXPECT_EQ(entries(tmp.path() / "outside"), std::vector<std::string>{"secret"});
  EXPECT_EQ(testing::TempDir::read(tmp.path() / "outside" / "secret"), "OUTSIDE");
}

TEST(SecureFsChain, MountPointBelowTheRootIsALink) {
  // /proc is its own mount on every system this agent runs on.
  EXPECT_EQ(read_outcome("/", {"proc", "version"}), "path-link-in-chain");
}

// The edges are a limit equal to the size, which is not truncation (5 of 5), and one byte less,
// which is (4 of 5). An empty file with limit 0 is complete, while "f5" with limit 0 is truncated.
// UINT64_MAX is there because adding one to it would wrap to 0. The reported size stays that of
// the whole file.
TEST(SecureFsRead, LimitAndTruncation) {
  testing::TempDir tmp;
  const std::string big(20000, 'z');
  tmp.write("f5", "12345");
  tmp.write("big", big);
  tmp.write("empty", "");
  const struct {
    const char* file;
    std::uint64_t limit;
    std::size_t bytes;
    bool truncated;
    std::uint64_t size;
  } cases[] = {
      {"f5", 0, 0, true, 5},
      {"f5", 5, 5, false, 5},
      {"f5", 4, 4, true, 5},
      {"f5", UINT64_MAX, 5, false, 5},
      {"empty", 0, 0, false, 0},
      {"big", 10000, 10000, true, 20000},
      {"big", 20000, 20000, false, 20000},
  };
  for (const auto& c : cases) {
    auto r = read_under(tmp.path(), Components{c.file}, c.limit);
    // Must be an ASSERT: the lines below dereference the result, which holds no value after an
    // error.
    ASSERT_TRUE(r.ok()) << c.file << " " << r.error().message();
    EXPECT_EQ(r->bytes.size(), c.bytes) << c.file << " " << c.limit;
    EXPECT_EQ(r->truncated, c.truncated) << c.file << " " << c.limit;
    EXPECT_EQ(r->size_bytes, c.size) << c.file;
  }
  EXPECT_EQ(read_outcome(tmp.path(), {"f5"}, 3), "ok: 123");
}

TEST(SecureFsWrite, ReplacesCreatesAndLeavesNoTemporaryFile) {
  testing::TempDir tmp;
  tmp.write("a/existing.txt", "old content");

  ASSERT_EQ(write_outcome(tmp.path(), {"a", "existing.txt"}, "new"), "ok");
  EXPECT_EQ(testing::TempDir::read(tmp.path() / "a" / "existing.txt"), "new");

  // Neither "x" nor "x/y" exists yet, so both folders have to be made by this one call.
  ASSERT_EQ(write_outcome(tmp.path(), {"x", "y", "z.txt"}, "deep"), "ok");
  EXPECT_EQ(testing::TempDir::read(tmp.path() / "x" / "y" / "z.txt"), "deep");

  // Empty content still has to create the file rather than count as nothing to do.
  ASSERT_EQ(write_outcome(tmp.path(), {"a", "empty"}, ""), "ok");
  EXPECT_EQ(testing::TempDir::read(tmp.path() / "a" / "empty"), "");

  // Whole listings are compared, so a temporary sibling left behind by one of the writes above
  // would fail here.
  EXPECT_EQ(entries(tmp.path() / "a"), (std::vector<std::string>{"empty", "existing.txt"}));
  EXPECT_EQ(entries(tmp.path() / "x" / "y"), std::vector<std::string>{"z.txt"});
}

// The expected mode is the old one masked with 0666: 0755 becomes 0644 and 0770 becomes 0660. For
// 06755 the set-user-id and set-group-id bits go as well, leaving 0644.
TEST(SecureFsWrite, ReplacedFileKeepsItsReadAndWriteBitsOnly) {
  testing::TempDir tmp;
  struct Case {
    unsigned before;
    unsigned after;
  };
  // A written file never becomes (or stays) a program: git runs a hook file
  // whose content was replaced if its execute bit survived.
  for (const Case c : {Case{0600, 0600}, Case{0640, 0640}, Case{0755, 0644}, Case{0770, 0660}, Case{06755, 0644}}) {
    const fs::path file = tmp.write("file.txt", "old");
    // Set again in each round, since the file still carries the mode the previous round left.
    // Unlike the mode given at creation, chmod is not reduced by the umask, so the starting bits
    // are exact.
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    ASSERT_EQ(write_outcome(tmp.path(), {"file.txt"}, "new"), "ok");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // 07777 keeps the permission, set-id and sticky bits and drops the file type that st_mode also
    // holds.
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    EXPECT_EQ(testing::TempDir::read(file), "new");
  }
  ASSERT_EQ(write_outcome(tmp.path(), {"new.txt"}, "x"), "ok");
  struct stat created {};
  ASSERT_EQ(::stat((tmp.path() / "new.txt").c_str(), &created), 0);
  // 07111 covers the three execute bits and the set-id and sticky bits. The read and write bits of
  // a new file are left unchecked here.
  EXPECT_EQ(created.st_mode & 07111, 0u);
}

// With "/" as root, the containment check meets a root path that already ends in its separator.
// The whole way down to the temporary folder becomes the component list.
TEST(SecureFsRead, TheFileSystemsRootIsUsable) {
  testing::TempDir tmp;
  struct stat top {}, here {};
  ASSERT_EQ(::stat("/", &top), 0);
  ASSERT_EQ(::stat(tmp.path().c_str(), &here), 0);
  // A mount on the way is refused like a link, whatever the root.
  if (top.st_dev != here.st_dev) GTEST_SKIP() << "the temporary folder lies on a mount of its own";
  tmp.write("f.txt", "below the root");
  Components below;
  // canonical resolves links in the temporary folder's own path, which the walk would otherwise
  // refuse. relative_path drops the leading "/", so "/tmp/x" becomes the components "tmp" and "x".
  for (const auto& part : fs::canonical(tmp.path()).relative_path()) below.push_back(part.string());
  below.push_back("f.txt");
  EXPECT_EQ(read_outcome("/", below), "ok: below the root");
}

TEST(SecureFsWrite, FolderCreatedOnTheWayStaysWhenTheLeafIsRefused) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "kept" / "leaf");
  EXPECT_EQ(write_outcome(tmp.path(), {"new", "also"}, "x"), "ok");
  // This "kept/leaf" lies below the new folder "made" and is separate from the one prepared at the
  // top, so three folders are created before the file.
  EXPECT_EQ(write_outcome(tmp.path(), {"made", "kept", "leaf", "f"}, "x"), "ok");
  // The target is an existing folder, which must be refused and left in place, not replaced.
  EXPECT_EQ(write_outcome(tmp.path(), {"kept", "leaf"}, "x"), "not-a-regular-file");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "kept" / "leaf"));
}

TEST(FileIdentityTest, SameFileSameIdentity) {
  testing::TempDir tmp;
  tmp.write("d/f", "x");
  tmp.write("d/g", "y");
  // A hard link is a second name for the same inode, so "h" must compare equal to "d/f" although
  // its path differs.
  ASSERT_EQ(::link((tmp.path() / "d" / "f").c_str(), (tmp.path() / "h").c_str()), 0);
  fs::create_symlink(tmp.path() / "d" / "f", tmp.path() / "link");

  // O_NOFOLLOW affects only the last part of the path, and O_PATH lets a symbolic link be opened
  // as itself. Without them "link" would report the identity of "d/f".
  auto id_of = [](const fs::path& p) {
    const platform::fd::UniqueFd fd(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    EXPECT_TRUE(fd) << p;
    auto id = file_identity(fd.get());
    EXPECT_TRUE(id.ok());
    return *id;
  };
  const FileIdentity f = id_of(tmp.path() / "d" / "f");
  EXPECT_EQ(f, id_of(tmp.path() / "h"));
  EXPECT_EQ(f, id_of(tmp.path() / "d" / ".." / "d" / "f"));
  EXPECT_NE(f, id_of(tmp.path() / "d" / "g"));
  // A link is its own file, not what it points to.
  EXPECT_NE(f, id_of(tmp.path() / "link"));
  // Inode numbers are unique only within one device, so an equal inode on another device has to
  // count as a different file.
  EXPECT_NE((FileIdentity{1, f.file_id}), (FileIdentity{2, f.file_id}));

  EXPECT_EQ(fmt_file_identity_debug({1, 2}), "FileIdentity { volume: 1, file_id: 2 }");
}

// "/srv/data2" begins with all the bytes of "/srv/data", but the next byte is '2' and not '/', so
// a bare prefix test would wrongly accept it. "/srv" is the root's parent and shorter than it. The
// root "/" already ends in '/', so no second separator may be demanded.
TEST(IsUnderRoot, ComparesBytes) {
  const struct {
    const char* candidate;
    const char* root;
    bool under;
  } cases[] = {
      {"/srv/data", "/srv/data", true},
      {"/srv/data/a/b", "/srv/data", true},
      {"/srv/data2", "/srv/data", false},
      {"/srv/DATA", "/srv/data", false},
      {"/srv/DATA/x", "/srv/data", false},
      {"/srv", "/srv/data", false},
      {"/srv/data/\xC3\xA9", "/srv/data", true},
      {"/etc/passwd", "/", true},  // the file system's root holds everything
      {"/", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_under_root(c.candidate, c.root), c.under) << c.candidate;
}

// A thread keeps exchanging a chain folder with a link to a folder outside
// the root while reads and writes walk through it. Whatever the timing, the
// walk acts relative to the folders it holds, so nothing outside is ever read
// or written.
TEST(SecureFsRace, ChainFolderSwappedForALinkNeverLeadsOutside) {
  // The outside folder mirrors the chain "b/f", so a walk that followed the link would succeed and
  // return "OUTSIDE" or overwrite that file, instead of failing for a missing name.
  testing::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  tmp.write("root/a/b/f", "INSIDE");
  tmp.write("outside/b/f", "OUTSIDE");
  fs::create_directory_symlink(tmp.path() / "outside", root / "swap");

  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names atomically, so "a" exists at every moment, either as the
  // folder or as the link. From here to the join, checks must be EXPECT: an ASSERT would return
  // with the thread still joinable, and its destructor would end the process.
  std::thread swapper([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, (root / "a").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE);
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  int reads_ok = 0;
  int refused = 0;
  // Stops after 3000 rounds or 800 milliseconds, whichever comes first, which bounds the run on a
  // slow machine.
  for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < deadline; ++i) {
    auto r = read_under(root, Components{"a", "b", "f"}, 64);
    if (r.ok()) {
      ++reads_ok;
      // The bytes may be "INSIDE" or what an earlier round wrote, such as "W7", so only the
      // outside content is ruled out.
      EXPECT_NE(r->bytes, "OUTSIDE");
    } else {
      ++refused;
      // Which refusal appears depends on where in the walk the swap lands. These three are
      // accepted; another error, such as FsIo, fails the test.
      EXPECT_TRUE(r.error().is(SecurePathErrc::LinkInChain) || r.error().is(SecurePathErrc::EscapesRoot) ||
                  r.error().is(SecurePathErrc::NotFound))
          << r.error().message();
    }
    auto w = write_under(root, Components{"a", "b", "f"}, "W" + std::to_string(i));
    if (!w.ok()) {
      EXPECT_TRUE(w.error().is(SecurePathErrc::LinkInChain) || w.error().is(SecurePathErrc::EscapesRoot) ||
                  w.error().is(SecurePathErrc::NotFound))
          << w.error().message();
    }
  }
  // The flag has to be set before the join, or the swapper's loop would not end. The checks on the
  // outside folder follow the join, when nothing is moving any more.
  stop = true;
  swapper.join();

  EXPECT_EQ(entries(tmp.path() / "outside"), std::vector<std::string>{"b"});
  EXPECT_EQ(entries(tmp.path() / "outside" / "b"), std::vector<std::string>{"f"});
  EXPECT_EQ(testing::TempDir::read(tmp.path() / "outside" / "b" / "f"), "OUTSIDE");
  // How many reads succeed depends on timing, so both counts are only recorded in the test report
  // and not asserted.
  RecordProperty("reads_ok", reads_ok);
  RecordProperty("refused", refused);
}

TEST(PathAttributes, KindsWithoutFollowingTheLastLink) {
  testing::TempDir tmp;
  const fs::path base = tmp.path();
  tmp.write("file", "12345");
  fs::create_directory(base / "dir");
  fs::create_symlink(base / "file", base / "link");
  fs::create_symlink(base / "missing", base / "dangling");
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
  const platform::fs::HeldFolder folder(platform::fd::UniqueFd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
                                        base);
  ASSERT_GE(folder.descriptor(), 0);
  const platform::fs::HeldFolder root(platform::fd::UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/");

  // Turns a result into one comparable string, such as "regular 5" or "directory mount". The size
  // is added for regular files only, since that of a folder varies with the file system.
  auto describe_attributes = [](const Result<std::optional<PathAttributes>>& r) -> std::string {
    if (!r.ok()) return "error " + r.error().message();
    if (!r->has_value()) return "absent";
    const PathAttributes& a = **r;
    // Indexed by the numeric value of NodeType, so the order here must match the order of the
    // enumerators.
    static constexpr const char* kTypes[] = {"regular", "directory", "symlink", "other"};
    std::string out = kTypes[static_cast<int>(a.type)];
    if (a.mount_root) out += " mount";
    if (a.type == NodeType::Regular) out += " " + std::to_string(a.size);
    return out;
  };
  auto describe = [&](const platform::fs::HeldFolder& in, const std::string& name) {
    return describe_attributes(path_attributes_at(in, name));
  };
  EXPECT_EQ(describe(folder, "file"), "regular 5");
  EXPECT_EQ(describe(folder, "dir"), "directory");
  EXPECT_EQ(describe(folder, "link"), "symlink");
  EXPECT_EQ(describe(folder, "dangling"), "symlink");
  EXPECT_EQ(describe(folder, "fifo"), "other");
  EXPECT_EQ(describe(folder, "missing"), "absent");
  // Must be an error and not "absent", the answer a lookup of this path ending in ENOTDIR would
  // give.
  EXPECT_EQ(describe(folder, "file/below"), "error " + std::string(platform::fs::kNotOneNameText))
      << "a path of two names is no entry's name";
  Result<PathAttributes> itself = attributes_of(folder.descriptor());
  // attributes_of has no "absent" case, so its value is wrapped in an optional, or its error
  // passed on, to reuse the same description.
  EXPECT_EQ(describe_attributes(itself.ok() ? Result<std::optional<PathAttributes>>(std::optional(*itself))
                                            : Result<std::optional<PathAttributes>>(itself.error())),
            "directory")
      << "the folder itself";
  EXPECT_EQ(describe(root, "proc"), "directory mount");

  auto same = path_attributes_at(folder, "link");
  auto through = path_attributes_at(folder, "file");
  // Covers only the errors; that both entries are present was already checked by the descriptions
  // of "link" and "file" above.
  ASSERT_TRUE(same.ok() && through.ok());
  EXPECT_NE((*same)->identity, (*through)->identity) << "the link's own identity, not its target's";
  EXPECT_FALSE((*through)->leads_elsewhere());
  EXPECT_TRUE((*same)->leads_elsewhere());
}

}  // namespace
}  // namespace vesk::secure_fs
