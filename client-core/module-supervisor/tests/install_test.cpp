/*
 * Runs module installs from a desired release to the folder on disk, against a fake gateway. An
 * install picks an artifact entry for this host, downloads the signed manifest by its hash, checks
 * it, downloads the binary the manifest pins, and publishes a staging folder under module id and
 * version. The fixture's harness holds the gateway, keys and modules root, and has to be set up
 * before the supervisor is made from it. Further tests call the publish step, the staged file
 * writer and the binary size cap directly. Failures must leave neither an install folder nor a
 * staging folder.
 */
#include "client-core/module-supervisor/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/digest/digest.h"
#include "client-core/module-manifest/verify.h"
#include "client-core/module-supervisor/module_status.h"
#include "client-core/module-supervisor/supervisor.h"
#include "client-core/module-supervisor/tests/supervisor_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_async.h"
#include "tests/support/process_state.h"

namespace vesk::module_supervisor {
namespace {

namespace fs = std::filesystem;
using test::artifact_entry;
using test::Harness;
using test::ModuleBuild;
using testing::FakeReply;
using testing::run_async;

// Entries built with this os and arch match the machine the tests run on, whichever it is.
const auto kHost = module_manifest::host_platform(test::kNowMs);

// A missing folder gives an empty list, because the error code overload does not throw. Sorting is
// needed since directory iteration has no set order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat so that a symbolic link is reported as itself and not as its target. The mask keeps
// the setuid, setgid and sticky bits beside the permissions, so a stray one would fail a
// comparison.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Shares one harness, one lazily made supervisor and one log capture among the steps of a test.
class InstallTest : public ::testing::Test {
 protected:
  Result<void> install(const records::DesiredModule& m) { return run_async(install_module(*sup(), m)); }
  // Made on first use and then kept, so a test can still change the harness, such as its gateway
  // log, before its first install.
  std::shared_ptr<ModuleSupervisor> sup() {
    if (!sup_) sup_ = h_.supervisor();
    return sup_;
  }
  fs::path install_folder(const ModuleBuild& b) const { return h_.modules_root / b.module_id / b.version; }
  // After a failure: no install folder and no staging folder.
  void expect_nothing_installed(const ModuleBuild& b) const {
    EXPECT_FALSE(fs::exists(install_folder(b)));
    for (const auto& name : names_in(h_.modules_root)) EXPECT_FALSE(name.starts_with(".staging-")) << name;
  }

  // After a success: the module's folder and no staging folder.
  void expect_nothing_installed_but(const ModuleBuild& b) const {
    EXPECT_EQ(names_in(h_.modules_root), (std::vector<std::string>{b.module_id}));
  }

  Harness h_;
  std::shared_ptr<ModuleSupervisor> sup_;
  testing::LogCapture log_;
};

TEST_F(InstallTest, AFinishedInstallHoldsExactlyTheManifestBlobAndTheEntrypoint) {
  ModuleBuild b;
  const std::string ref = h_.publish(b);
  // Signed a second time here to get the expected bytes. This equals the published blob because an
  // Ed25519 signature is the same each time for the same key and message.
  const std::string blob = test::signed_manifest_blob(b.manifest(), h_.key);
  auto r = install(h_.desired(b, {artifact_entry(ref, kHost.os, kHost.arch)}));
  ASSERT_TRUE(r.ok()) << r.error().message();

  const fs::path folder = install_folder(b);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"module-bin", "module-manifest.json"}));
  EXPECT_EQ(testing::TempDir::read(folder / "module-manifest.json"), blob);
  EXPECT_EQ(testing::TempDir::read(folder / "module-bin"), b.binary);
  EXPECT_EQ(mode_of(folder / "module-manifest.json"), 0640u);
  EXPECT_EQ(mode_of(folder / "module-bin"), 0750u);
  // Folders are closed to others (the umask may take more away).
  EXPECT_EQ(mode_of(folder) & ~0750u, 0u);
  EXPECT_EQ(mode_of(h_.modules_root / "vesk.printer") & ~0750u, 0u);
  EXPECT_EQ(names_in(h_.modules_root), (std::vector<std::string>{"vesk.printer"}));
  EXPECT_EQ(log_.count("module installed (manifest + binary pins verified)"), 1);

  // The order matters: the binary's hash is known only from the manifest, so the manifest is asked
  // for first, by the entry's hash, and the binary second, by its own.
  const auto sent = h_.gateway.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/devices/dev-1/module-artifact/" + ref);
  EXPECT_EQ(sent[1].target, "/devices/dev-1/module-artifact/" + sha256_hex(b.binary));
  EXPECT_EQ(sent[1].header("authorization"), "Bearer tok");

  // The install leaves the status at "installing" with the text of the manifest fetch, even after
  // it has succeeded; a finished install is not announced from here.
  const auto status = run_async(h_.health->snapshot()).at("vesk.printer@p1");
  EXPECT_EQ(status.status, "installing");
  EXPECT_EQ(status.detail, "fetching signed manifest " + ref);
  EXPECT_FALSE(status.is_signed);
}

TEST_F(InstallTest, LongIdsAndVersionsInstallThroughAShortStagingName) {
  // 120 + 120 bytes would not fit one name with the id and version in it.
  ModuleBuild b;
  // 5 + 115 bytes for the id and 6 + 114 for the version give 120 each, so either fits as a folder
  // name of its own under the usual 255-byte limit.
  b.module_id = "vesk." + std::string(115, 'p');
  b.version = "1.0.0-" + std::string(114, 'r');
  const std::string ref = h_.publish(b);
  auto r = install(h_.desired(b, {artifact_entry(ref, kHost.os, kHost.arch)}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(testing::TempDir::read(install_folder(b) / "module-bin"), b.binary);
  expect_nothing_installed_but(b);
}

TEST_F(InstallTest, AnInstallFolderThatAppearsFirstWinsAndNoStagingIsLeft) {
  ModuleBuild b;
  const std::string ref = h_.publish(b);
  const fs::path folder = install_folder(b);
  // Another writer finishes while this install downloads the binary.
  h_.gateway.route("GET", "/devices/*/module-artifact/" + sha256_hex(b.binary),
                   testing::Responder([&](const testing::RecordedRequest&) {
                     // The folder is created while the binary is being served, after the install
                     // has already begun, so the conflict shows up only when the staging folder is
                     // to be published.
                     fs::create_directories(folder);
                     return FakeReply::with_status(200, b.binary);
                   }));
  auto r = install(h_.desired(b, {artifact_entry(ref, kHost.os, kHost.arch)}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Still empty: the install reports success but has put none of its own files into the folder it
  // found.
  EXPECT_TRUE(names_in(folder).empty());
  EXPECT_EQ(names_in(h_.modules_root), (std::vector<std::string>{"vesk.printer"}));
}

TEST_F(InstallTest, PublishingNeverReplacesAnExistingFolder) {
  testing::TempDir dir;
  fs::create_directories(dir / "m" / "1.0.0");
  fs::create_directories(dir / ".staging-x");
  dir.write(".staging-x/f", "data");
  // The result is an errno value, with 0 for success. On a conflict the staging folder stays as it
  // was, so clearing it away is left to the caller, and the same folder can be published again
  // under 2.0.0 below.
  EXPECT_EQ(publish_install_folder(dir.path(), ".staging-x", "m", "1.0.0"), EEXIST);
  EXPECT_TRUE(names_in(dir / "m" / "1.0.0").empty());
  EXPECT_EQ(names_in(dir / ".staging-x"), (std::vector<std::string>{"f"}));

  EXPECT_EQ(publish_install_folder(dir.path(), ".staging-x", "m", "2.0.0"), 0);
  EXPECT_EQ(names_in(dir / "m" / "2.0.0"), (std::vector<std::string>{"f"}));

  // A link in place of the module folder is not followed.
  fs::create_directories(dir / "elsewhere");
  // Following the link would put the module's files outside the modules root, so a link counts as
  // "not a directory" even though its target is one.
  fs::create_directory_symlink(dir / "elsewhere", dir / "n");
  fs::create_directories(dir / ".staging-y");
  EXPECT_EQ(publish_install_folder(dir.path(), ".staging-y", "n", "1.0.0"), ENOTDIR);
  EXPECT_TRUE(names_in(dir / "elsewhere").empty());
}

TEST_F(InstallTest, TheFirstUsableEntryForThisHostIsChosen) {
  ModuleBuild b;
  const std::string ref = h_.publish(b);
  // A well-formed hash, so that the entry is passed over for its expiry and not for its shape.
  // Nothing is served under it.
  const std::string stale(64, 'e');
  // The second entry in its array form, valid up to this very millisecond.
  auto r = install(h_.desired(
      b, {artifact_entry(stale, kHost.os, kHost.arch, "kid-1", "", "2025-05-01T00:00:00Z"),
          json::Value(json::Array{kHost.os, kHost.arch, "kid-1", "0.1.0", ref, "2025-06-01T12:00:00Z"})}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_FALSE(h_.gateway.requests().empty());
  // The very first request is already for the second entry's hash: the expired one was skipped
  // without a download.
  EXPECT_EQ(h_.gateway.requests()[0].target, "/devices/dev-1/module-artifact/" + ref);
  EXPECT_TRUE(fs::exists(install_folder(b)));
}

TEST_F(InstallTest, EntriesForNoOneHereInstallNothing) {
  ModuleBuild b;
  const std::string ref = h_.publish(b);
  // The same hash in upper case. It names the same bytes, yet only lowercase hex is accepted.
  const std::string upper = [&] {
    std::string s = ref;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // Each list holds nothing usable here: no entry, another platform, an arch in the wrong case, a
  // required version that is too high or unreadable, a hash in upper case, or a missing field. The
  // last one repeats the upper-case hash in the array form.
  const std::vector<json::Value> cases[] = {
      {},
      {artifact_entry(ref, "windows", "x86_64")},
      {artifact_entry(ref, kHost.os, "X86_64")},
      {artifact_entry(ref, kHost.os, kHost.arch, "kid-1", "9.0.0")},
      {artifact_entry(ref, kHost.os, kHost.arch, "kid-1", "one.two")},
      {artifact_entry(upper, kHost.os, kHost.arch)},
      {json::Value(json::Object{{"os", kHost.os}, {"sha256", ref}})},
      {json::Value(json::Array{kHost.os, kHost.arch, "kid-1", nullptr, upper, nullptr})},
  };
  for (const auto& artifacts : cases) {
    auto r = install(h_.desired(b, artifacts));
    // Finding no entry for this host is a success that installs nothing. An entry that does target
    // the host but has expired is a failure instead, as the first case of the failure table shows.
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_TRUE(h_.gateway.requests().empty());
  expect_nothing_installed(b);
  // Two, because the upper-case hash occurs once as an object and once as an array, each in an
  // install of its own.
  EXPECT_EQ(log_.count("1 artifact entries ignored, first: sha256 is not 64 lowercase hex"), 2);
  EXPECT_EQ(log_.count("1 artifact entries ignored, first: malformed: missing field `arch`"), 1) << log_.text();
}

// A list of ten thousand entries none of which can be used, beside the one
// that fits: one line for the whole list, charged to the gateway's share,
// and the entry that fits is installed.
TEST_F(InstallTest, EntriesIgnoredByTheThousandAreOneLineOnTheGatewaysShare) {
  // Grants each request and counts it, so the number of lines charged can be compared with the
  // number written.
  struct CountingShare final : log::LineBudget {
    bool take(std::size_t) override {
      ++lines;
      return true;
    }
    int lines = 0;
  };
  auto share = std::make_shared<CountingShare>();
  // Has to come before the first install, which makes the supervisor from the harness.
  h_.gateway_log = log::PeerLog(share);
  ModuleBuild b;
  const std::string ref = h_.publish(b);
  // An empty array lacks all the fields, so each of these is malformed. The usable entry comes
  // last, which shows that the whole list is walked.
  std::vector<json::Value> artifacts(10'000, json::Value(json::Array{}));
  artifacts.push_back(artifact_entry(ref, kHost.os, kHost.arch));
  const auto r = install(h_.desired(b, artifacts));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(fs::exists(install_folder(b)));
  EXPECT_EQ(log_.count("artifact entries ignored"), 1) << log_.text().substr(0, 2000);
  EXPECT_EQ(log_.count("10000 artifact entries ignored, first: malformed: "), 1) << log_.text().substr(0, 2000);
  // That line and the install's own.
  EXPECT_EQ(share->lines, 2);
}

// Each case breaks one step of the install and expects the same error kind, with the sub-code at
// the start of the message telling the steps apart.
TEST_F(InstallTest, EveryFailureIsAnInstallFailureWithItsSubCode) {
  struct Case {
    std::string name;
    // Prepares the gateway and returns the desired module.
    std::function<records::DesiredModule(Harness&, ModuleBuild&)> setup;
    std::string message;  // exact, or a prefix when it ends in "…"
  };
  // Always targets this host, so a case fails at the step it breaks and not because the entry was
  // passed over.
  auto entry_for = [](const std::string& ref, std::string signer = "kid-1", std::string expires = "") {
    return artifact_entry(ref, kHost.os, kHost.arch, std::move(signer), "", std::move(expires));
  };
  const std::vector<Case> cases = {
      {"both entries expired",
       [&](Harness& h, ModuleBuild& b) {
         const auto ref = h.publish(b);
         // An expiry that is no timestamp counts as past, so neither entry is left.
         return h.desired(b, {entry_for(ref, "kid-1", "2025-05-01T00:00:00Z"), entry_for(ref, "kid-1", "yesterday")});
       },
       "artifact_expired: every artifact targeting this host is past expiresAt"},
      {"manifest blob missing",
       [&](Harness& h, ModuleBuild& b) { return h.desired(b, {entry_for(std::string(64, 'a'))}); },
       "download_failed: manifest blob: module artifact not found (404): " + std::string(64, 'a')},
      {"manifest blob not the pinned one",
       [&](Harness& h, ModuleBuild& b) {
         // Publishes properly, then serves other bytes under the same hash, so the download works
         // and the hash comparison fails.
         const auto ref = h.publish(b);
         h.gateway.serve_module_artifact(ref, "{}");
         return h.desired(b, {entry_for(ref)});
       },
       "hash_mismatch: manifest blob sha256 " + sha256_hex("{}") + " != artifact pin …"},
      {"manifest blob with a byte order mark",
       [&](Harness& h, ModuleBuild& b) {
         // The pin is taken over the bytes with the mark in front, so the hash check passes and
         // the failure comes from parsing.
         const std::string blob = "\xEF\xBB\xBF" + test::signed_manifest_blob(b.manifest(), h.key);
         h.gateway.serve_module_artifact(sha256_hex(blob), blob);
         return h.desired(b, {entry_for(sha256_hex(blob))});
       },
       "signature_invalid: manifest malformed: …"},
      {"signer differs",
       [&](Harness& h, ModuleBuild& b) { return h.desired(b, {entry_for(h.publish(b), "kid-2")}); },
       "signer_mismatch: manifest signer_kid 'kid-1' != artifact signer 'kid-2' \u2014 fail-closed"},
      {"no module root key",
       [&](Harness& h, ModuleBuild& b) {
         // Changed before the supervisor is made from the harness in the loop below.
         h.root_key.clear();
         return h.desired(b, {entry_for(h.publish(b))});
       },
       "signature_invalid: module root not provisioned \u2014 release fails closed"},
      {"signed by another key",
       [&](Harness& h, ModuleBuild& b) {
         // The manifest is still signed with the harness's own key; only the key trusted as root
         // is another one, so the signature does not verify.
         h.root_key = testing::Ed25519KeyPair().public_hex();
         return h.desired(b, {entry_for(h.publish(b))});
       },
       "signature_invalid: manifest signature invalid: signature mismatch"},
      {"manifest expired",
       [&](Harness& h, ModuleBuild& b) {
         b.expires_at = "2025-05-31T00:00:00Z";
         return h.desired(b, {entry_for(h.publish(b))});
       },
       "artifact_expired: signed manifest past expiresAt"},
      {"manifest for another module",
       [&](Harness& h, ModuleBuild& b) {
         // Published as vesk.printer and only then renamed, so the desired module asks for
         // vesk.scale while the signed manifest names the old id.
         const auto ref = h.publish(b);
         b.module_id = "vesk.scale";
         return h.desired(b, {entry_for(ref)});
       },
       "signature_invalid: manifest identity mismatch: moduleId 'vesk.printer' != desired 'vesk.scale'"},
      {"binary tampered",
       [&](Harness& h, ModuleBuild& b) {
         // The manifest keeps the pin of the real binary. The expected message takes that pin from
         // a default ModuleBuild, since the b of the loop does not exist yet when the table is
         // built.
         const auto ref = h.publish(b);
         h.gateway.serve_module_artifact(sha256_hex(b.binary), "tampered");
         return h.desired(b, {entry_for(ref)});
       },
       "hash_mismatch: binary sha256 " + sha256_hex("tampered") + " != manifest pin " + sha256_hex(ModuleBuild{}.binary)},
      {"binary over the configured cap",
       [&](Harness& h, ModuleBuild& b) { return h.desired(b, {entry_for(h.publish(b))}); },
       "download_failed: binary blob: unknown error: module artifact exceeds the 5-byte cap \u2014 refused "
       "(fail-closed)"},
  };
  for (const auto& c : cases) {
    // A new harness for each case, because the setups change root keys and served blobs.
    Harness h;
    ModuleBuild b;
    const auto desired = c.setup(h, b);
    // Declared outside the condition so that the variable stays set through the install and is
    // dropped at the end of this round.
    std::optional<testing::ScopedEnv> cap;
    if (c.name == "binary over the configured cap") cap.emplace("VESK_MODULE_MAX_ARTIFACT_BYTES", "5");
    auto r = run_async(install_module(*h.supervisor(), desired));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(ModuleErrc::InstallFailed)) << c.name;
    EXPECT_EQ(failure_status(r.error()), "install_failed");
    const std::string& got = r.error().message();
    // The mark is several bytes long in UTF-8, so its length is taken from a string and not
    // assumed to be one.
    if (c.message.ends_with("…")) {
      const std::string prefix = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(prefix)) << c.name << "\n  got: " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.name;
    }
    // Stricter than looking for the version folder: not even the module's folder may have been
    // made.
    EXPECT_FALSE(fs::exists(h.modules_root / b.module_id)) << c.name;
    for (const auto& name : names_in(h.modules_root)) EXPECT_FALSE(name.starts_with(".staging-")) << c.name;
  }
}

TEST(BinaryCap, TheVariableIsAPlainPositiveDecimalOrTheDefaultHolds) {
  // White space around the number and a single plus sign are accepted. The largest 64-bit value,
  // 18446744073709551615, is still taken as it is; one more overflows and gives the default, as do
  // zero, a sign other than one plus, an exponent and a hex prefix.
  const struct {
    std::optional<std::string> value;
    std::uint64_t cap;
  } cases[] = {
      {" 1000 ", 1000},
      {"+1000", 1000},
      {"\t1000\n", 1000},
      {"18446744073709551615", 18446744073709551615u},
      {std::nullopt, kDefaultBinaryCap},
      {"-1", kDefaultBinaryCap},
      {"1e6", kDefaultBinaryCap},
      {"0", kDefaultBinaryCap},
      {"", kDefaultBinaryCap},
      {"  ", kDefaultBinaryCap},
      {"++1", kDefaultBinaryCap},
      {"0x10", kDefaultBinaryCap},
      {"18446744073709551616", kDefaultBinaryCap},
  };
  for (const auto& c : cases) EXPECT_EQ(binary_artifact_cap(c.value), c.cap) << c.value.value_or("<unset>");
  EXPECT_EQ(kDefaultBinaryCap, 67108864u);

  testing::ScopedEnv set("VESK_MODULE_MAX_ARTIFACT_BYTES", " 1000 ");
  EXPECT_EQ(binary_artifact_cap_from_env(), 1000u);
}

TEST(StagedFile, CreatesNewFilesOnlyWithTheirExactMode) {
  testing::TempDir dir;
  auto made = [&] {
    // Under this umask a plain create with 0750 would end as 0700, so the exact mode has to be set
    // apart from the create. The lambda limits the umask to the one write.
    const testing::ScopedUmask closed(077);
    return write_staged_file(dir / "a", "bytes", 0750);
  }();
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(mode_of(dir / "a"), 0750u);
  EXPECT_EQ(testing::TempDir::read(dir / "a"), "bytes");

  // An existing name is refused, never overwritten or truncated; the message is the system's text
  // for EEXIST.
  auto again = write_staged_file(dir / "a", "other", 0640);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "File exists");
  // The link points at nothing. An open that followed it would create the target, so the target's
  // absence is checked as well as the failure.
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_FALSE(write_staged_file(dir / "link", "x", 0640).ok());
  EXPECT_FALSE(fs::exists(dir / "target"));
}

}  // namespace
}  // namespace vesk::module_supervisor
