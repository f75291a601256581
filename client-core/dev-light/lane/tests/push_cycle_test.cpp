#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "client-core/dev-light/lane/materialize.h"
#include "client-core/dev-light/lane/push_cycle.h"
#include "client-core/dev-light/lane/tests/push_fixture.h"
#include "platform/fd/unique_fd.h"
#include "tests/support/deep_chain.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_uid.h"
#include "tests/support/run_async.h"

namespace vesk::dev_light::lane::test {
namespace {

using testing::FakeReply;
using testing::RecordedRequest;

class PushCycle : public PushFixture {
 protected:
  PushOutcome push(bool skip_resolve = false, bool always_announce = false) {
    return testing::run_async(push_cycle(*lane_, env_, skip_resolve, always_announce));
  }
  bool pinned() const { return fs::exists(root_ / ".vesk-base-pin.json"); }
};

TEST_F(PushCycle, AResumeWithoutAPinSendsNothing) {
  EXPECT_EQ(push(/*skip_resolve=*/true), PushOutcome{PushOutcome::NoChange{}});
  put(".vesk-base-pin.json", "{not a pin");
  EXPECT_EQ(push(/*skip_resolve=*/true), PushOutcome{PushOutcome::NoChange{}});
  EXPECT_TRUE(gw_.requests().empty());
}

TEST_F(PushCycle, BeforeTheFirstConnectNothingIsRequestedOrWritten) {
  gateway_session_ = session::make_gateway_session("dev-1");
  lane_ = make_lane();
  put("a.txt", "A");
  EXPECT_EQ(push(), (PushOutcome{PushOutcome::Failed{
                        "no capability session yet (pre-connect) \xE2\x80\x94 overlay push deferred"}}));
  EXPECT_TRUE(gw_.requests().empty());
  EXPECT_FALSE(pinned());
}

TEST_F(PushCycle, AnEmptyWorkspaceGetsTheWholeBaseAndThenItsPin) {
  const std::map<std::string, std::string> files = {{"a.txt", "A"}, {"src/b.txt", "B"}};
  serve_mint();
  const std::string base = serve_latest_base(files);
  // Every blob is served while the workspace has no pin yet.
  bool pin_before_files = false;
  gw_.route("GET", "/api/dev-light/demo/blobs/*", [&](const RecordedRequest& r) {
    pin_before_files = pin_before_files || pinned();
    const std::string hash = r.path().substr(r.path().rfind('/') + 1);
    return FakeReply::with_status(200, hash == sha256_hex("A") ? "A" : "B");
  });
  put(".vesk-base-pin.json.tmp", "leftover");  // still an empty workspace

  EXPECT_EQ(push(), PushOutcome{PushOutcome::NoChange{}});  // the tree is the base

  EXPECT_FALSE(pin_before_files);
  EXPECT_EQ(read("a.txt"), "A");
  EXPECT_EQ(read("src/b.txt"), "B");
  const auto pin = base::read_base_pin(root_);
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(pin->canonical_manifest_hash, base);
  EXPECT_EQ(pin->canonical_commit_sha, kCommit);
  EXPECT_FALSE(fs::exists(root_ / kMaterializingMarkName));
  EXPECT_EQ(gw_.requests_to("GET", "/api/dev-light/demo/blobs/*").size(), 2u);
  EXPECT_EQ(gw_.requests_to("GET", "/api/dev-light/demo/blobs/*").at(0).header("Authorization"), "Bearer ptok");
  EXPECT_TRUE(gw_.requests_to("POST", "/up/overlays/announce").empty());
}

TEST_F(PushCycle, AFailedMaterialisationLeavesNoPin) {
  serve_mint();
  serve_latest_base({{"a.txt", "A"}});
  gw_.route("GET", "/api/dev-light/demo/blobs/*", FakeReply::with_status(200, "not A"));
  EXPECT_EQ(push(), (PushOutcome{PushOutcome::Failed{"base blob content-address mismatch: a.txt"}}));
  EXPECT_FALSE(pinned());
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
}

TEST_F(PushCycle, AMaterialisationCutShortIsResumedWithItsOwnBaseBeforeAnythingIsPinned) {
  const std::map<std::string, std::string> files = {{"a.txt", "A"}, {"b.txt", "B"}};
  serve_mint();
  const std::string base = serve_latest_base(files);
  serve_plain_push();
  std::map<std::string, std::string> blobs = {{sha256_hex("A"), "A"}};
  const auto serve_blobs = [&] {
    gw_.route("GET", kBlobs, [&](const RecordedRequest& r) {
      const auto found = blobs.find(r.path().substr(r.path().rfind('/') + 1));
      return found == blobs.end() ? FakeReply::with_status(404) : FakeReply::with_status(200, found->second);
    });
  };
  serve_blobs();

  // The second blob is not there yet: the first file stays, no pin.
  EXPECT_EQ(push(), (PushOutcome{PushOutcome::Failed{"base blob " + sha256_hex("B") + " 404 Not Found"}}));
  EXPECT_EQ(read("a.txt"), "A");
  EXPECT_FALSE(pinned());

  // Meanwhile a newer base is published and the developer adds a file.
  serve_latest_base({{"c.txt", "C"}});
  blobs = {{sha256_hex("A"), "A"}, {sha256_hex("B"), "B"}, {sha256_hex("C"), "C"}};
  serve_blobs();
  put("mine.txt", "M");

  const PushOutcome out = push();
  ASSERT_TRUE(std::holds_alternative<PushOutcome::Pushed>(out.value)) << out.display();
  EXPECT_EQ(read("b.txt"), "B");
  EXPECT_FALSE(fs::exists(root_ / "c.txt"));
  EXPECT_EQ(base::read_base_pin(root_)->canonical_manifest_hash, base);
  EXPECT_FALSE(fs::exists(root_ / kMaterializingMarkName));
  // The file already in place was not fetched again.
  EXPECT_EQ(gw_.requests_to("GET", kBlobs).size(), 3u);
  // Only the developer's file travels; nothing of the base is announced
  // as deleted.
  const auto announced = gw_.requests_to("POST", "/up/overlays/announce");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_NE(announced[0].body.find(R"("deletedPaths":[])"), std::string::npos) << announced[0].body;
  EXPECT_NE(announced[0].body.find(R"("overlayFiles":[{"path":"mine.txt")"), std::string::npos) << announced[0].body;
  EXPECT_NE(announced[0].body.find(base), std::string::npos);
}

// A workspace of another user gets the base, its mark and its pin as that
// user's files: the push writes below the root as the root's owner.
TEST_F(PushCycle, WhatTheFirstPushWritesBelongsToTheWorkspacesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the workspace to another user";
  const std::string base = fresh_root_with_latest_base({{"a.txt", "A"}, {"src/b.txt", "B"}});
  const uid_t developer = testing::own_test_uid(0);
  ASSERT_EQ(::chown(root_.c_str(), developer, developer), 0);

  const PushOutcome out = push();

  EXPECT_EQ(out, PushOutcome{PushOutcome::NoChange{}}) << out.display();
  ASSERT_TRUE(base::read_base_pin(root_).has_value());
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, developer) << e.path();
    EXPECT_EQ(st.st_mode & 07777, e.is_directory() ? 0755u : 0644u) << e.path();
  }
}

// Empty is what the walk would measure nothing of: a root holding only a
// crash's leftover of the mark, or only .env and node_modules, gets the
// whole base, and nothing of the base is announced as deleted. What stands
// at a base path stays the developer's.
TEST_F(PushCycle, ARootHoldingNothingTheWalkMeasuresIsMaterialisedWithNoDeletions) {
  const std::map<std::string, std::string> files = {
      {"a.txt", "A"}, {"src/b.txt", "B"}, {".env.local", "X=1"}, {"node_modules/x/index.js", "from the base"}};
  const struct {
    const char* name;
    std::map<std::string, std::string> present;
  } cases[] = {
      {"mark leftover", {{std::string(kMaterializingMarkName) + ".tmp.4242.0", "{\"canonicalManifestHash\""}}},
      {"env and modules", {{".env", "SECRET=1"}, {"node_modules/x/index.js", "the developer's"}}},
  };
  for (const auto& c : cases) {
    const std::string base = fresh_root_with_latest_base(files);
    for (const auto& [path, content] : c.present) put(path, content);

    const PushOutcome out = push();

    EXPECT_EQ(out, PushOutcome{PushOutcome::NoChange{}}) << c.name << ": " << out.display();
    EXPECT_TRUE(gw_.requests_to("POST", "/up/overlays/announce").empty()) << c.name;
    EXPECT_EQ(read("a.txt"), "A") << c.name;
    EXPECT_EQ(read("src/b.txt"), "B") << c.name;
    EXPECT_FALSE(fs::exists(root_ / ".env.local")) << c.name;
    for (const auto& [path, content] : c.present) EXPECT_EQ(read(path), content) << c.name << ": " << path;
    ASSERT_TRUE(base::read_base_pin(root_).has_value()) << c.name;
    EXPECT_EQ(base::read_base_pin(root_)->canonical_manifest_hash, base) << c.name;
    EXPECT_FALSE(fs::exists(root_ / kMaterializingMarkName)) << c.name;
  }
}

// A crash between the pin's rename and the mark's removal leaves both. The
// mark goes when the pin is read; a mark whose pin went first only resumes
// its base around the files already there, never failing the push.
TEST_F(PushCycle, AMarkBesideItsPinNeverFailsAPush) {
  serve_mint();
  const std::string base = serve_latest_base({{"a.txt", "A"}, {"b.txt", "B"}});
  serve_plain_push();
  put("a.txt", "A");
  put("b.txt", "B");
  ASSERT_TRUE(base::write_base_pin(root_, pin()).ok());
  base::BaseRef marked;
  marked.canonical_manifest_hash = base;
  marked.canonical_commit_sha = kCommit;
  ASSERT_TRUE(begin_materialization(*held(root_), marked).ok());
  gw_.route("GET", "/api/dev-light/demo/canonical-base/" + kBaseHash,
            FakeReply::json(200, R"({"manifest":{"manifestHash":")" + kBaseHash + R"(","files":[]}})"));

  const PushOutcome pinned_push = push();
  ASSERT_TRUE(std::holds_alternative<PushOutcome::Pushed>(pinned_push.value)) << pinned_push.display();
  EXPECT_FALSE(fs::exists(root_ / kMaterializingMarkName));

  // The pin goes; the next push pins the latest base over the tree.
  fs::remove(root_ / ".vesk-base-pin.json");
  put("a.txt", "edited");
  const PushOutcome after = push();
  ASSERT_TRUE(std::holds_alternative<PushOutcome::Pushed>(after.value)) << after.display();
  EXPECT_EQ(base::read_base_pin(root_)->canonical_manifest_hash, base);
  EXPECT_EQ(read("a.txt"), "edited");

  // A mark whose pin went before any push read it: its base is resumed, the
  // edited file stays and travels as the developer's change.
  fs::remove(root_ / ".vesk-base-pin.json");
  ASSERT_TRUE(begin_materialization(*held(root_), marked).ok());
  put("a.txt", "edited again");
  const PushOutcome resumed = push();
  ASSERT_TRUE(std::holds_alternative<PushOutcome::Pushed>(resumed.value)) << resumed.display();
  EXPECT_EQ(read("a.txt"), "edited again");
  EXPECT_FALSE(fs::exists(root_ / kMaterializingMarkName));
  const auto announced = gw_.requests_to("POST", "/up/overlays/announce");
  ASSERT_FALSE(announced.empty());
  EXPECT_NE(announced.back().body.find(R"("deletedPaths":[])"), std::string::npos) << announced.back().body;
  EXPECT_NE(announced.back().body.find(R"("overlayFiles":[{"path":"a.txt")"), std::string::npos)
      << announced.back().body;
}

// A mark that holds no base still says a materialisation was under way: the
// files on disk are a base's, not the developer's. The latest base is
// materialised around them and pinned; nothing is announced as deleted, and
// the push never fails for the mark's content.
TEST_F(PushCycle, AnUnreadableMarkMaterialisesTheLatestBase) {
  const std::map<std::string, std::string> files = {{"a.txt", "A"}, {"src/b.txt", "B"}};
  const struct {
    const char* name;
    std::string mark;
  } cases[] = {
      {"garbage", "\x01\xff not a base \x80"},
      {"empty", ""},
      {"json but no base", R"({"canonicalManifestHash":42})"},
  };
  for (const auto& c : cases) {
    const std::string base = fresh_root_with_latest_base(files);
    put("a.txt", "A");  // what the cut materialisation had put in place
    put(std::string(kMaterializingMarkName), c.mark);

    testing::LogCapture logs;
    const PushOutcome out = push();

    EXPECT_EQ(out, PushOutcome{PushOutcome::NoChange{}}) << c.name << ": " << out.display();
    EXPECT_TRUE(gw_.requests_to("POST", "/up/overlays/announce").empty()) << c.name;
    EXPECT_EQ(read("a.txt"), "A") << c.name;
    EXPECT_EQ(read("src/b.txt"), "B") << c.name;
    EXPECT_EQ(gw_.requests_to("GET", kBlobs).size(), 1u) << c.name;
    ASSERT_TRUE(base::read_base_pin(root_).has_value()) << c.name;
    EXPECT_EQ(base::read_base_pin(root_)->canonical_manifest_hash, base) << c.name;
    EXPECT_FALSE(fs::exists(root_ / kMaterializingMarkName)) << c.name;
    EXPECT_EQ(logs.count("unreadable materialisation mark: "), 1) << c.name;
  }

  // A mark that cannot be replaced fails that push with the mark's own
  // text, and pins nothing.
  fs::remove_all(root_);
  fs::create_directories(root_ / kMaterializingMarkName / "inside");
  put("a.txt", "A");
  const PushOutcome blocked = push();
  ASSERT_TRUE(std::holds_alternative<PushOutcome::Failed>(blocked.value)) << blocked.display();
  EXPECT_EQ(std::get<PushOutcome::Failed>(blocked.value).text.rfind("write materialisation mark: ", 0), 0u)
      << blocked.display();
  EXPECT_FALSE(pinned());
  EXPECT_FALSE(fs::exists(root_ / "src/b.txt"));
}

// A mark naming a base the server no longer has is settled like one that
// names none: logged, the latest base materialised around what stands and
// pinned, instead of failing every push on the 404.
TEST_F(PushCycle, AMarkWhoseBaseIsGoneMaterialisesTheLatestBase) {
  const std::map<std::string, std::string> files = {{"a.txt", "A"}, {"src/b.txt", "B"}};
  const std::string latest = fresh_root_with_latest_base(files);
  const std::string gone(64, 'b');
  gw_.route("GET", "/api/dev-light/demo/canonical-base/" + gone, testing::FakeReply::with_status(404));
  put("a.txt", "A");
  put(std::string(kMaterializingMarkName), R"({"canonicalManifestHash":")" + gone + R"("})");

  testing::LogCapture logs;
  const PushOutcome out = push();

  EXPECT_EQ(out, PushOutcome{PushOutcome::NoChange{}}) << out.display();
  EXPECT_EQ(read("src/b.txt"), "B");
  ASSERT_TRUE(base::read_base_pin(root_).has_value());
  EXPECT_EQ(base::read_base_pin(root_)->canonical_manifest_hash, latest);
  EXPECT_FALSE(fs::exists(root_ / kMaterializingMarkName));
  EXPECT_TRUE(gw_.requests_to("POST", "/up/overlays/announce").empty());
  EXPECT_EQ(logs.count("materialisation mark names a canonical base the server no longer has"), 1);

  // Any other failure to fetch the marked base is the push's failure: the
  // base may well still be there.
  fresh_root_with_latest_base(files);
  gw_.route("GET", "/api/dev-light/demo/canonical-base/" + gone, testing::FakeReply::with_status(503));
  put(std::string(kMaterializingMarkName), R"({"canonicalManifestHash":")" + gone + R"("})");
  const PushOutcome failed = push();
  ASSERT_TRUE(std::holds_alternative<PushOutcome::Failed>(failed.value)) << failed.display();
  EXPECT_FALSE(pinned());
}

// A link or a file standing where the base has a folder is kept, the base
// files below it are left out and logged, and the rest of the base is put in
// place and pinned: the push no longer fails on it.
TEST_F(PushCycle, ALinkOrFileWhereTheBaseHasAFolderIsKeptAndTheRestPinned) {
  const std::map<std::string, std::string> files = {{"a.txt", "A"}, {"src/b.txt", "B"}, {"lib/c.txt", "C"}};
  const std::string latest = fresh_root_with_latest_base(files);
  testing::TempDir elsewhere;
  fs::create_symlink(elsewhere.path(), root_ / "src");
  put("lib", "a file where the base has a folder");
  put(std::string(kMaterializingMarkName),
      R"({"canonicalManifestHash":")" + latest + R"(","canonicalCommitSha":")" + kCommit + R"("})");

  testing::LogCapture logs;
  const PushOutcome out = push();

  // What stands is the developer's change against the base.
  EXPECT_TRUE(std::holds_alternative<PushOutcome::Pushed>(out.value)) << out.display();
  EXPECT_EQ(read("a.txt"), "A");
  EXPECT_TRUE(fs::is_symlink(root_ / "src"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(read("lib"), "a file where the base has a folder");
  ASSERT_TRUE(base::read_base_pin(root_).has_value());
  EXPECT_EQ(base::read_base_pin(root_)->canonical_manifest_hash, latest);
  EXPECT_EQ(logs.count("a link or a file stands where the base has a folder"), 2);
}

// The push the start-up reconcile makes (a pinned workspace, no new base)
// walks a 20,000-deep chain without a crash, pushes what lies within the
// path limits and says what it left out. The chain lives on a memory file
// system where there is one: removing it from a disk takes a minute.
TEST_F(PushCycle, AReconcilePushOverAVeryDeepChainPushesWhatLiesWithinTheLimits) {
  constexpr int kDepth = 20'000;
  const testing::ChainDir chain;
  root_ = chain.path() / ".vesk" / "dev-light" / "demo" / "workspace";
  fs::create_directories(root_);
  lane_ = make_lane();
  serve_mint();
  serve_latest_base({});
  serve_plain_push();
  ASSERT_TRUE(base::write_base_pin(root_, pin()).ok());
  std::ofstream(root_ / "top.txt") << "top";
  testing::make_chain(root_, kDepth, {kDepth});

  testing::LogCapture logs;
  const PushOutcome out = push(true);
  testing::remove_chain(root_, kDepth);

  ASSERT_TRUE(std::holds_alternative<PushOutcome::Pushed>(out.value)) << out.display();
  const auto announced = gw_.requests_to("POST", "/up/overlays/announce");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_NE(announced[0].body.find(R"("overlayFiles":[{"path":"top.txt")"), std::string::npos) << announced[0].body;
  EXPECT_EQ(logs.count("dev-light walk left out folders or files beyond the path limits or on another mount"), 1);
}

// A file that claims 16 TiB and holds nothing is never read: the edit
// beside it is pushed, and the push says what it left out and why.
TEST_F(PushCycle, AFileBeyondTheSizeLimitIsLeftOutUnreadAndTheEditBesideItIsPushed) {
  const testing::ChainDir memory;  // a memory file system takes a file of 16 TiB
  root_ = memory.path() / ".vesk" / "dev-light" / "demo" / "workspace";
  fs::create_directories(root_);
  lane_ = make_lane();
  serve_mint();
  base::BaseRef pinned = pin();
  pinned.canonical_manifest_hash = serve_latest_base({{"huge.img", "a small image in the base"}});
  serve_plain_push();
  ASSERT_TRUE(base::write_base_pin(root_, pinned).ok());
  std::ofstream(root_ / "edit.txt") << "edited";
  {
    const platform::fd::UniqueFd huge(::open((root_ / "huge.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(huge);
    // Where the file system takes no file that large, just under it.
    if (::ftruncate(huge.get(), off_t{16} << 40) != 0) {
      ASSERT_EQ(::ftruncate(huge.get(), (off_t{16} << 40) - 4096), 0);
    }
  }

  testing::LogCapture logs;
  const PushOutcome out = push(true);

  ASSERT_TRUE(std::holds_alternative<PushOutcome::Pushed>(out.value)) << out.display();
  const auto announced = gw_.requests_to("POST", "/up/overlays/announce");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_NE(announced[0].body.find(R"("overlayFiles":[{"path":"edit.txt")"), std::string::npos) << announced[0].body;
  // Neither uploaded nor announced as deleted: it stands on disk.
  EXPECT_EQ(announced[0].body.find("huge.img"), std::string::npos) << announced[0].body;
  EXPECT_EQ(logs.count("dev-light walk left out folders or files beyond the path limits or on another mount"), 1);
  EXPECT_EQ(logs.count("huge.img (beyond the file-size limit)"), 1) << logs.text();
}

// To the walk a workspace holding only a file too large to read is empty:
// the base is materialised around it, and the file at a base path is kept
// as local work without being read.
TEST_F(PushCycle, AWorkspaceHoldingOnlyAFileBeyondTheSizeLimitGetsTheBaseAroundIt) {
  const testing::ChainDir memory;  // a memory file system takes a file of 16 TiB
  root_ = memory.path() / ".vesk" / "dev-light" / "demo" / "workspace";
  fs::create_directories(root_);
  lane_ = make_lane();
  serve_mint();
  serve_latest_base({{"a.txt", "A"}, {"huge.img", "a small image in the base"}});
  serve_plain_push();
  {
    const platform::fd::UniqueFd huge(::open((root_ / "huge.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(huge);
    if (::ftruncate(huge.get(), off_t{16} << 40) != 0) {
      ASSERT_EQ(::ftruncate(huge.get(), (off_t{16} << 40) - 4096), 0);
    }
  }

  testing::LogCapture logs;
  const PushOutcome out = push();

  EXPECT_FALSE(std::holds_alternative<PushOutcome::Failed>(out.value)) << out.display();
  EXPECT_EQ(read("a.txt"), "A");
  EXPECT_GT(fs::file_size(root_ / "huge.img"), std::uintmax_t{1} << 40);
  EXPECT_EQ(logs.count("materialisation kept a file already in the workspace"), 1) << logs.text();
  EXPECT_TRUE(base::read_base_pin(root_).has_value());
}

TEST_F(PushCycle, AMissingRootIsMadeBeforeTheFirstBlobWithoutFollowingALink) {
  const std::map<std::string, std::string> files = {{"a.txt", "A"}, {"src/b.txt", "B"}};
  serve_mint();
  const std::string base = serve_latest_base(files);
  fs::remove_all(root_.parent_path());  // neither the root nor its parent exists

  EXPECT_EQ(push(), PushOutcome{PushOutcome::NoChange{}});
  EXPECT_EQ(read("a.txt"), "A");
  EXPECT_EQ(read("src/b.txt"), "B");
  EXPECT_EQ(base::read_base_pin(root_)->canonical_manifest_hash, base);
  EXPECT_EQ(gw_.requests_to("GET", kBlobs).size(), 2u);

  // A link someone other than root owns, where a folder is missing, is not
  // followed to make the root.
  if (::geteuid() != 0) return;  // only root can give a link away
  fs::remove_all(root_.parent_path());
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere / "demo", root_.parent_path());
  ASSERT_EQ(::lchown(root_.parent_path().c_str(), testing::own_test_uid(0), testing::own_test_uid(0)), 0);
  const PushOutcome refused = push();
  EXPECT_EQ(refused, (PushOutcome{PushOutcome::Rejected{"workspace root " + root_.string() + " refused: link " +
                                                         root_.parent_path().string() + " is not owned by root"}}))
      << refused.display();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(gw_.requests_to("GET", kBlobs).size(), 2u);
}

TEST_F(PushCycle, ABaseManifestThatIsNotTheBaseAskedForIsRefusedBeforeAnyWrite) {
  const std::vector<base::SnapshotFile> files = {{"a.txt", sha256_hex("A"), 1}};
  const std::vector<base::SnapshotFile> other = {{"x.txt", sha256_hex("X"), 1}};
  const std::string hash = snapshot::manifest_hash(files);
  const std::string other_hash = snapshot::manifest_hash(other);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each with a ref naming the base asked for, from which a pin without
  // its commit would be repaired.
  const auto manifest_reply = [&hash](const std::string& declared, const std::vector<base::SnapshotFile>& list) {
    std::string out = R"({"ref":{"canonicalManifestHash":")" + hash + R"(","canonicalCommitSha":")" + kCommit +
                      R"("},"manifest":{"manifestHash":")" + declared + R"(","files":[)";
    for (std::size_t i = 0; i < list.size(); ++i) {
      out += std::string(i == 0 ? "" : ",") + R"({"path":")" + list[i].path + R"(","sha256":")" + list[i].sha256 +
             R"(","size":1})";
    }
    return FakeReply::json(200, out + "]}}");
  };
  const struct {
    std::string name;
    FakeReply reply;  // served for `hash`
    std::string error;  // empty: accepted
  } cases[] = {
      {"files that give another hash", manifest_reply(hash, other),
       "canonical-base/" + hash + " does not match its own files (declares " + hash + ", its files give " +
           other_hash + ")"},
      {"another base, whole", manifest_reply(other_hash, other),
       "canonical-base/" + hash + " holds another base (its files give " + other_hash + ")"},
      {"the base, its hash in capitals", manifest_reply(upper, files), ""},
  };
  serve_mint();
  gw_.route("GET", "/api/dev-light/demo/canonical-base/latest",
            FakeReply::json(200, R"({"ref":{"canonicalManifestHash":")" + hash + R"(","canonicalCommitSha":")" +
                                     kCommit + R"("}})"));
  gw_.route("GET", kBlobs, FakeReply::with_status(200, "A"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    gw_.route("GET", "/api/dev-light/demo/canonical-base/" + hash, c.reply);
    const std::size_t fetched = gw_.requests_to("GET", kBlobs).size();

    // An empty workspace is not materialised from it...
    const PushOutcome out = push();
    if (c.error.empty()) {
      EXPECT_EQ(out, PushOutcome{PushOutcome::NoChange{}}) << out.display();
      EXPECT_EQ(read("a.txt"), "A");
      continue;
    }
    EXPECT_EQ(out, PushOutcome{PushOutcome::Failed{c.error}});
    EXPECT_EQ(gw_.requests_to("GET", kBlobs).size(), fetched);
    EXPECT_TRUE(fs::is_empty(root_));

    // ...and a pinned one neither repairs its pin from it nor rides on it.
    ASSERT_TRUE(base::write_base_pin(root_, base::BaseRef{hash, std::nullopt, std::nullopt}).ok());
    put("mine.txt", "M");
    EXPECT_EQ(push(), PushOutcome{PushOutcome::Failed{c.error}});
    EXPECT_EQ(base::read_base_pin(root_), (base::BaseRef{hash, std::nullopt, std::nullopt}));
  }
  EXPECT_TRUE(gw_.requests_to("POST", "/up/overlays/announce").empty());
}

TEST_F(PushCycle, AFileWhoseNameIsNotUtf8StaysOutAndTheRestIsPushed) {
  serve_mint();
  serve_latest_base({});
  ASSERT_TRUE(base::write_base_pin(root_, pin()).ok());
  put("caf\xE9.txt", "C");
  put("ok.txt", "O");
  // The service lacks every blob the overlay names.
  gw_.route("POST", "/up/overlays/announce", [](const RecordedRequest& r) {
    std::string missing;
    for (const char* content : {"C", "O"}) {
      if (r.body.find(sha256_hex(content)) == std::string::npos) continue;
      missing += std::string(missing.empty() ? "" : ",") + R"({"sha256":")" + sha256_hex(content) + "\"}";
    }
    return FakeReply::json(200, R"({"missingBlobs":[)" + missing + "]}");
  });
  gw_.route("PUT", "/up/blobs/*", FakeReply::with_status(200));
  gw_.route("POST", "/up/overlays/complete", FakeReply::json(200, "{}"));

  const PushOutcome out = push();
  ASSERT_TRUE(std::holds_alternative<PushOutcome::Pushed>(out.value)) << out.display();
  const auto announced = gw_.requests_to("POST", "/up/overlays/announce");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].body.find("caf"), std::string::npos) << announced[0].body;
  const auto uploads = gw_.requests_to("PUT", "/up/blobs/*");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "O");
}

TEST_F(PushCycle, AWorkspaceWithFilesIsPinnedAndPushedAsAnOverlay) {
  serve_mint();
  serve_latest_base({{"a.txt", "A"}});
  serve_plain_push();
  put("mine.txt", "M");
  const PushOutcome out = push();
  ASSERT_TRUE(std::holds_alternative<PushOutcome::Pushed>(out.value)) << out.display();
  EXPECT_EQ(std::get<PushOutcome::Pushed>(out.value).snapshot_seq, 1u);
  EXPECT_TRUE(gw_.requests_to("GET", "/api/dev-light/demo/blobs/*").empty());
  EXPECT_TRUE(pinned());
  const auto announced = gw_.requests_to("POST", "/up/overlays/announce");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_NE(announced[0].body.find(R"("deletedPaths":["a.txt"])"), std::string::npos);
  EXPECT_NE(announced[0].body.find(R"("path":"mine.txt")"), std::string::npos);
  EXPECT_EQ(announced[0].header("Authorization"), "Bearer ptok");
}

TEST_F(PushCycle, APinWithoutItsCommitIsRepairedFromTheServersRef) {
  serve_mint();
  serve_latest_base({});
  serve_plain_push();
  base::BaseRef bare = pin(/*with_commit=*/false);
  ASSERT_TRUE(base::write_base_pin(root_, bare).ok());
  put("x.txt", "X");
  ASSERT_TRUE(std::holds_alternative<PushOutcome::Pushed>(push().value));
  EXPECT_EQ(base::read_base_pin(root_), pin());
  EXPECT_TRUE(gw_.requests_to("GET", "/api/dev-light/demo/canonical-base/latest").empty());
  EXPECT_NE(gw_.requests_to("POST", "/up/overlays/announce").at(0).body.find(kCommit), std::string::npos);
}

TEST_F(PushCycle, ATreeMovingOnTheFirstRideDefersAtOnce) {
  serve_mint();
  serve_latest_base({});
  ASSERT_TRUE(base::write_base_pin(root_, pin()).ok());
  put("a.txt", "A");
  gw_.route("POST", "/up/overlays/announce", [&](const RecordedRequest&) {
    put("a.txt", "A again");
    return FakeReply::json(200, R"({"missingBlobs":[{"sha256":")" + sha256_hex("A") + "\"}]}");
  });
  EXPECT_EQ(push(), (PushOutcome{PushOutcome::Deferred{"changed mid-upload: a.txt"}}));
  EXPECT_EQ(gw_.requests_to("POST", "/up/overlays/announce").size(), 1u);
}

TEST_F(PushCycle, ThreeRidesNeedingRecoveryDeferThePush) {
  lane_->enable_sandbox_for_tests();
  serve_mint();
  serve_latest_base({});
  ASSERT_TRUE(base::write_base_pin(root_, pin()).ok());
  put("a.txt", "A");
  const std::string target(64, 'd');
  gw_.route(
      "POST", "/up/sandbox/resolve",
      FakeReply::json(
          200,
          R"({"apiVersion":"vesk.dev-light-sandbox/v1","sandboxId":")"
          "123e4567-e89b-12d3-a456-426614174000"
          R"(","version":"41","state":"rebase_pending","kind":"primary","currentBase":{"canonicalManifestHash":")" +
              kBaseHash + R"(","canonicalCommitSha":")" + kCommit +
              R"("},"targetBaseManifestHash":")" + target +
              R"(","conflictPaths":[],"created":false,"pinMatchesCurrentBase":true})"));
  gw_.route("POST", "/up/overlays/announce", FakeReply::json(200, "{}"));
  gw_.route("POST", "/up/overlays/complete",
            FakeReply::json(409, R"({"code":"sandbox_checkpoint_reassess_required"})"));
  testing::LogCapture logs;

  EXPECT_EQ(push(), (PushOutcome{PushOutcome::Deferred{
                        "checkpoint could not stabilize after 3 attempts (the sandbox or working tree kept moving); "
                        "any committed checkpoint is durable but may lag the tree \xE2\x80\x94 rebase not attempted; "
                        "re-triggered on the next edit"}}));

  EXPECT_EQ(logs.count("dev-light checkpoint unstable \xE2\x80\x94 re-resolving with a new seq: "), 3) << logs.text();
  for (const char* a : {"attempt=1", "attempt=2", "attempt=3"}) EXPECT_EQ(logs.count(a), 1) << a;
  // Three rides announced, each with the next sequence number of the one
  // preview session; the recovery pass resolved again but sent nothing.
  const auto announced = gw_.requests_to("POST", "/up/overlays/announce");
  ASSERT_EQ(announced.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(announced[i].body.find("\"snapshotSeq\":" + std::to_string(i + 1) + "}"), std::string::npos);
  }
  EXPECT_EQ(gw_.requests_to("POST", "/up/sandbox/resolve").size(), 4u);
  EXPECT_EQ(gw_.requests_to("POST", "/devices/*/preview-session").size(), 1u);
}

}  // namespace
}  // namespace vesk::dev_light::lane::test
