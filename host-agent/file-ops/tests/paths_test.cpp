/*
 * Checks the path rules for file operations: which relative paths are joined to a root and which
 * are refused, how a journal scope spells its generation, and how a recheck notices that a name no
 * longer leads to the folder seen before. The first two tests only compare values. The last
 * changes a temporary folder step by step, each step starting from what the one before left.
 */
#include "host-agent/file-ops/paths.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host-agent/file-ops/errors.h"
#include "tests/support/temp_dir.h"

namespace vesk::file_ops {
namespace {

namespace fs = std::filesystem;

TEST(RelativePathRule, ReasonsAndJoins) {
  // Some rows fix which reason wins: "/a\b" is absolute before it is a backslash. The drive rule
  // counts characters, not bytes: C3 A9 is one character before the colon, while "ab:c" has two
  // and falls to the segment rule. The row with a NUL passes its lengths, 5 and 26, because a
  // plain C string would end at the NUL.
  const struct {
    std::string relative;
    std::string want;  // the joined path, or the refusal's display text
  } cases[] = {
      {"", "unsafe-path: empty"},
      {"/a", "unsafe-path: absolute"},
      {"a\\b", "unsafe-path: backslash"},
      {"/a\\b", "unsafe-path: absolute"},
      {"C:x", "unsafe-path: drive-qualified"},
      {"a:b", "unsafe-path: drive-qualified"},
      {"\xC3\xA9:x", "unsafe-path: drive-qualified"},
      {"a//b", "unsafe-path: segment ``"},
      {"a/", "unsafe-path: segment ``"},
      {"./a", "unsafe-path: segment `.`"},
      {"a/../b", "unsafe-path: segment `..`"},
      {"..", "unsafe-path: segment `..`"},
      {"x/C:/y", "unsafe-path: segment `C:`"},
      {"ab:c", "unsafe-path: segment `ab:c`"},
      {std::string("a/b\0c", 5), std::string("unsafe-path: segment `b\0c`", 26)},
      {"a", "/r/a"},
      {"a/b.txt", "/r/a/b.txt"},
      {" lead/.hidden/...x", "/r/ lead/.hidden/...x"},
      {"C", "/r/C"},
  };
  for (const auto& c : cases) {
    auto r = validate_relative_path("/r", c.relative);
    EXPECT_EQ(r.ok() ? r->string() : r.error().message(), c.want) << c.relative;
    if (!r.ok()) {
      const FileOpError* e = file_op_error_of(r.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind, FileOpErrc::UnsafePath);
    }
  }
}

TEST(JournalScopeOfACommand, GenerationInDecimal) {
  EXPECT_EQ(journal_scope("p", "ref", "docs", 7), (fs_provenance::JournalScope{"p", "ref", "docs", "7"}));
  EXPECT_EQ(journal_scope("p", "ref", "docs", -12).generation, "-12");
}

TEST(RecheckBeneath, SameSwappedOrGone) {
  vesk::testing::TempDir tmp;
  fs::create_directory(tmp.path() / "parent");
  const platform::fd::UniqueFd root(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  const std::vector<std::string> names = {"parent"};
  const platform::fd::UniqueFd held(::open((tmp.path() / "parent").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const secure_fs::FileIdentity before = *secure_fs::file_identity(held.get());

  EXPECT_TRUE(recheck_beneath(root.get(), tmp.path(), names, before).ok());

  // Replaced by another folder of the same name.
  fs::rename(tmp.path() / "parent", tmp.path() / "old");
  // The original lives on as "old", so its inode cannot be reused for the new folder and the two
  // identities must differ.
  fs::create_directory(tmp.path() / "parent");
  auto r = recheck_beneath(root.get(), tmp.path(), names, before);
  ASSERT_FALSE(r.ok());
  const MutationError* e = mutation_error_of(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, MutationErrc::Swapped);
  EXPECT_EQ(e->expected, before);
  EXPECT_NE(e->found, before);

  // Replaced by a link to the original: never followed.
  fs::remove(tmp.path() / "parent");
  fs::create_directory_symlink(tmp.path() / "old", tmp.path() / "parent");
  r = recheck_beneath(root.get(), tmp.path(), names, before);
  ASSERT_FALSE(r.ok());
  // Following the link would find the original identity and pass. The kind is Io, unlike the
  // Swapped of a real folder with another identity.
  EXPECT_TRUE(r.error().is(MutationErrc::Io)) << r.error().message();

  fs::remove(tmp.path() / "parent");
  r = recheck_beneath(root.get(), tmp.path(), names, before);
  ASSERT_FALSE(r.ok());
  // rfind from position 0 is a prefix test, which leaves the system's own error text out of the
  // comparison.
  EXPECT_EQ(r.error().message().rfind("Io(\"ricontrollo di " + (tmp.path() / "parent").string() + ": ", 0), 0u)
      << r.error().message();
}

}  // namespace
}  // namespace vesk::file_ops
