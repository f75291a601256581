/*
 * Covers three helpers of the file commands: the hex form of a digest, deletion bound to a file's
 * identity, and the payload checks for repeated keys and blank texts. The deletion test works on
 * real files in a temporary folder and moves one file through three states in order, each step
 * relying on the one before.
 */
#include "host-agent/file-ops/content.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host-agent/file-ops/errors.h"
#include "host-agent/file-ops/payload.h"
#include "json/core/reader.h"
#include "platform/fd/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace vesk::file_ops {
namespace {

namespace fs = std::filesystem;
using platform::fd::UniqueFd;

TEST(HexDigest, TwoLowerCaseDigitsPerByte) {
  Sha256Digest zeros{};
  EXPECT_EQ(hex_digest(zeros), std::string(64, '0'));
  Sha256Digest d{};
  // The first and last bytes show the order and the kept leading zero: ab, then 30 zero bytes as
  // 60 digits, then 0f, 64 digits in all.
  d[0] = 0xAB;
  d[31] = 0x0F;
  EXPECT_EQ(hex_digest(d), "ab" + std::string(60, '0') + "0f");
}

TEST(DeleteByHandle, OnlyTheVerifiedFile) {
  vesk::testing::TempDir tmp;
  tmp.write("f", "x");
  const platform::fs::HeldFolder folder(UniqueFd(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
                                        tmp.path());
  auto identity = [&](const char* name) {
    // Two dereferences, one for the result and one for the entry that may be absent, so the name
    // must exist.
    return (*secure_fs::path_attributes_at(folder, name))->identity;
  };
  const secure_fs::FileIdentity verified = identity("f");

  // Replaced under the same name: refused, the newcomer stays.
  fs::rename(tmp / "f", tmp / "old");
  // Same name and same content, so only the identity can tell the two apart. The first file lives
  // on as "old", which keeps its file number from being reused for this one.
  tmp.write("f", "x");
  auto r = delete_by_handle(folder, "f", verified);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(mutation_error_of(r.error()), nullptr);
  EXPECT_EQ(mutation_error_of(r.error())->kind, MutationErrc::Swapped);
  EXPECT_TRUE(fs::exists(tmp / "f"));

  // Gone: the system's answer.
  fs::remove(tmp / "f");
  r = delete_by_handle(folder, "f", verified);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "delete-by-handle: No such file or directory");

  // The verified file under its name again: deleted.
  fs::rename(tmp / "old", tmp / "f");
  // A rename keeps the identity, so the value taken at the start matches again.
  EXPECT_TRUE(delete_by_handle(folder, "f", verified).ok());
  EXPECT_FALSE(fs::exists(tmp / "f"));
}

TEST(PayloadRules, RepeatedKeysAndBlankTexts) {
  auto repeated = [](const char* text) {
    auto r = refuse_repeated_keys(*json::parse(text), {"rootId", "relativePath"});
    return r.ok() ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(repeated(R"({"rootId":"a","relativePath":"b"})"), "ok");
  EXPECT_EQ(repeated(R"({"rootId":"a","relativePath":"b","rootId":"c"})"), "duplicate field `rootId`");
  EXPECT_EQ(repeated(R"({"x":1,"x":2,"rootId":"a"})"), "ok") << "keys of no interest may repeat";
  // An array has no keys, so equal elements are no repetition.
  EXPECT_EQ(repeated(R"(["a","a"])"), "ok");

  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\xE3\x80\x80"));  // U+3000 ideographic space
  EXPECT_FALSE(is_blank(" a "));
}

}  // namespace
}  // namespace vesk::file_ops
