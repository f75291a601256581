/*
 * Checks that containment is judged on resolved paths and not on their spelling. One test builds a
 * small tree with two directory links in a temporary folder, folds every answer into a text and
 * compares it, then looks at the typed error behind one refusal.
 */
#include "host-agent/file-ops/canonical.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "host-agent/file-ops/errors.h"
#include "tests/support/temp_dir.h"

namespace vesk::file_ops {
namespace {

namespace fs = std::filesystem;

TEST(CanonicalContainment, ResolvedPathsComparedByComponent) {
  vesk::testing::TempDir tmp;
  // Resolved first, since the expected texts hold resolved paths and the temporary folder may
  // itself lie behind a link.
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "data" / "sub");
  fs::create_directories(base / "data2");
  fs::create_directories(base / "outside");
  fs::create_directory_symlink(base / "data", base / "via-link");
  fs::create_directory_symlink(base / "outside", base / "data" / "escape");

  auto check = [&](const fs::path& root, const fs::path& target) {
    auto r = canonicalize_root(root, target);
    return r.ok() ? "ok " + r->string() : r.error().message();
  };
  const std::string data = (base / "data").string();
  EXPECT_EQ(check(base / "data", base / "data" / "sub"), "ok " + data);
  EXPECT_EQ(check(base / "data", base / "data"), "ok " + data);
  EXPECT_EQ(check(base / "via-link", base / "data" / "sub"), "ok " + data) << "the root is resolved too";
  EXPECT_EQ(check(base / "data", base / "via-link" / "sub"), "ok " + data);
  // Two steps up from data/sub is the folder above the root, and the message names that resolved
  // place.
  EXPECT_EQ(check(base / "data", base / "data" / "sub" / ".." / ".."), "root-escape: " + base.string());
  // "data2" begins with the text "data", so a plain string prefix test would let it in.
  EXPECT_EQ(check(base / "data", base / "data2"), "root-escape: " + (base / "data2").string());
  // The link lies inside the root but leads out of it.
  EXPECT_EQ(check(base / "data", base / "data" / "escape"), "root-escape: " + (base / "outside").string());
  EXPECT_EQ(check(base / "data", base / "data" / "missing"), "io-error: canonicalize path: No such file or directory");
  EXPECT_EQ(check(base / "none", base / "data"), "io-error: canonicalize root: No such file or directory");

  auto r = canonicalize_root(base / "data", base / "data2");
  ASSERT_FALSE(r.ok());
  const file_ops::FileOpError* e = file_ops::file_op_error_of(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, file_ops::FileOpErrc::RootEscape);
  EXPECT_TRUE(canonicalize_path("/", base / "data").ok()) << "a volume root holds everything";
}

}  // namespace
}  // namespace vesk::file_ops
