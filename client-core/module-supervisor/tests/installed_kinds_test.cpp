/*
 * Lists the command kinds named by the manifests installed under a modules folder, two levels down
 * as module and version. Tests write manifest texts at chosen paths and compare the sorted union
 * without duplicates. Reading is lenient about trust: signature, expiry and platform are not
 * checked, but the text must parse as a signed manifest and the module folder's name must be
 * acceptable. The last test runs the same listing on a blocking pool.
 */
#include "client-core/module-supervisor/installed_kinds.h"

#include <gtest/gtest.h>

#include "base/runtime/blocking_pool.h"
#include "client-core/module-manifest/signed_manifest.h"
#include "client-core/module-supervisor/tests/supervisor_fixture.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::module_supervisor {
namespace {

using test::ModuleBuild;
using Kinds = std::vector<std::string>;

class InstalledKindsTest : public ::testing::Test {
 protected:
  // An empty os keeps the one the build sets by default.
  std::string manifest(Kinds kinds, std::string os = "") const {
    ModuleBuild b;
    b.command_kinds = std::move(kinds);
    auto m = b.manifest();
    if (!os.empty()) m.os = os;
    return test::signed_manifest_blob(m, key_);
  }
  void put(const std::string& folder, const std::string& text) const {
    dir_.write("modules/" + folder + "/module-manifest.json", text);
  }
  Kinds kinds() const { return list_installed_command_kinds(dir_ / "modules"); }

  testing::Ed25519KeyPair key_;
  testing::TempDir dir_;
};

// `text` with `member` added as the object's first member.
std::string with_first_member(const std::string& text, const std::string& member) {
  // Drops the opening brace and writes a new one before the member: {"a":1} with "x":2 becomes
  // {"x":2,"a":1}. The text must be an object that already has a member, or the comma would be
  // left dangling.
  return "{" + member + "," + text.substr(1);
}

TEST_F(InstalledKindsTest, TheUnionOfEveryReadableManifestInByteOrder) {
  EXPECT_EQ(kinds(), Kinds{});  // no modules folder at all

  put("vesk.printer/1.0.0", manifest({"print.zpl", "data.query"}));
  put("vesk.printer/2.0.0", manifest({"data.query"}));
  put("vesk.db/1.0.0", manifest({"data.mutate", "data.query"}));
  EXPECT_EQ(kinds(), (Kinds{"data.mutate", "data.query", "print.zpl"}));
}

TEST_F(InstalledKindsTest, NothingButTheRecordsReadingIsChecked) {
  std::string bad_signature = manifest({"kind.bad-signature"});
  // The 9 skips the searched text itself, leaving the position at the first digit. The 128 hex
  // digits are a whole 64-byte Ed25519 signature, so the result keeps its form but cannot verify.
  bad_signature.replace(bad_signature.find("\"value\":\"") + 9, 128, std::string(128, '0'));
  put("a/1", bad_signature);
  put("b/1", manifest({"kind.other-os"}, "windows"));
  {
    ModuleBuild b;
    b.command_kinds = {"kind.expired"};
    b.expires_at = "2001-01-01T00:00:00Z";
    put("c/1", test::signed_manifest_blob(b.manifest(), key_));
  }
  put("d/1", "\xEF\xBB\xBF" + manifest({"kind.bom"}));
  // A version folder may start with a dot or have capitals, as these two do, while module folders
  // named that way further down are skipped.
  put("e/.hidden", manifest({"kind.dot-version"}));
  put("e/V1", manifest({"kind.capital-version"}));
  put("f/1", manifest({"not a kind at all"}));
  put("g/1", manifest({}));

  // Unlike a bad signature, an unknown member makes the whole manifest unreadable, and its kinds
  // are left out.
  put("h/1", with_first_member(manifest({"kind.extra-key"}), R"("extra":1)"));
  put("i/1", with_first_member(manifest({}), R"("commandKinds":null)"));
  // The payload that gets signed, without the signature around it, so it does not read as a signed
  // manifest.
  put("j/1", module_manifest::canonical_signing_payload([] {
        ModuleBuild b;
        b.command_kinds = {"kind.unsigned"};
        return b.manifest();
      }()));
  put("k/1", manifest({"kind.trailing"}) + " {}");
  put("l/1", "not json");
  // Staging folders start with a dot, which keeps a half-finished install out of the list at
  // either depth.
  put(".staging-vesk.printer-1-2-3-0/vesk.printer/1", manifest({"kind.staging"}));
  put(".staging-x/1", manifest({"kind.staging"}));
  put("Caps/1", manifest({"kind.capital-module"}));
  put(std::string(129, 'm') + "/1", manifest({"kind.long-name"}));
  dir_.write("modules/plainfile", "x");
  dir_.write("modules/m/1.0.0/not-the-manifest.json", manifest({"kind.wrong-name"}));

  EXPECT_EQ(kinds(), (Kinds{"kind.bad-signature", "kind.bom", "kind.capital-version", "kind.dot-version",
                            "kind.expired", "kind.other-os", "not a kind at all"}));
}

TEST_F(InstalledKindsTest, RunsOnTheBlockingPool) {
  put("vesk.printer/1.0.0", manifest({"print.zpl", "data.mutate"}));
  runtime::BlockingPool pool(1);
  EXPECT_EQ(testing::run_async(installed_command_kinds(pool, dir_ / "modules")), (Kinds{"data.mutate", "print.zpl"}));
  // Waits for the pool's thread to finish before the pool and the temporary folder go away.
  pool.join();
}

}  // namespace
}  // namespace vesk::module_supervisor
