/*
 * Runs checkpoint pushes of a temporary workspace against a fake gateway and checks both the
 * outcome returned and the requests that arrived. A ride goes from the walk of the workspace to
 * the announce, the upload of the blobs the gateway asks for and the completion; each test bends
 * one answer or one file along that path. The lane belongs to the fixture, so the hashes it
 * remembers carry over from one ride to the next within a test, and the order of rides and table
 * rows matters. With sandboxes enabled a resolve request comes first, and its state decides how
 * the completion is judged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "base/runtime/peer_memory.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "client-core/dev-light/lane/checkpoint_ride.h"
#include "client-core/dev-light/lane/tests/push_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_uid.h"
#include "tests/support/run_async.h"

namespace vesk::dev_light::lane::test {
namespace {

using testing::FakeReply;
using testing::RecordedRequest;

const std::string kSandboxId = "123e4567-e89b-12d3-a456-426614174000";
const std::string kJobId = "0f0f0f0f-1111-2222-3333-444444444444";
// Parentheses, not braces, pick the count constructor: 64 letters, the length of a SHA-256 in hex.
// It differs from the fixture's base hash, so a drifted base can be told from the pinned one.
const std::string kTarget(64, 'd');

// Builds the announce answer that asks for these blobs. The hashes are pasted in unescaped, which
// is fine for hex digits. An empty list gives {"missingBlobs":[]}, and the comma goes before each
// entry but the first.
std::string missing(std::initializer_list<std::string> hashes) {
  std::string s = R"({"missingBlobs":[)";
  bool first = true;
  for (const auto& h : hashes) {
    s += std::string(first ? "" : ",") + R"({"sha256":")" + h + "\"}";
    first = false;
  }
  return s + "]}";
}

// A sandbox/resolve answer for the fixture's pin.
std::string resolve_reply(const std::string& state, const std::string& version,
                          std::optional<std::string> target = std::nullopt,
                          std::optional<std::string> held = std::nullopt) {
  // The current base repeats the fixture's pin, so a ride with the default inputs agrees with it.
  // The two optional members are left out entirely when not given, not sent as null.
  std::string s =
      R"({"apiVersion":"vesk.dev-light-sandbox/v1","sandboxId":")" +
      kSandboxId + R"(","version":")" + version + R"(","state":")" + state +
      R"(","kind":"primary","currentBase":{"canonicalManifestHash":")" +
      kBaseHash + R"(","canonicalCommitSha":")" + kCommit + "\"}";
  // Given with the state "rebase_pending": the base the sandbox should move to, which a ride hands
  // back inside BaseDrifted.
  if (target) s += R"(,"targetBaseManifestHash":")" + *target + "\"";
  // Names the tree the sandbox already holds. A recovery pass compares its own composed hash with
  // this one, so passing composed_now() here makes the ride find its work already done.
  if (held) s += R"(,"checkpoint":{"composedHash":")" + *held + R"(","builderJobId":")" + kJobId + "\"}";
  return s + R"(,"conflictPaths":[],"created":false,"pinMatchesCurrentBase":true})";
}

// The completion answer of a base-drift checkpoint, with its receipt.
std::string drift_receipt(const std::string& composed, const std::string& version) {
  // The composed hash appears both at the top level and inside the receipt, and the two agree
  // here. The version is the one after the checkpoint: for a resolve that answered "41", a receipt
  // of "42" is the sound one.
  return R"({"composedManifestHash":")" + composed + R"(","builderJobId":")" + kJobId +
         R"(","checkpoint":{"apiVersion":"vesk.dev-light-sandbox/v1","sandboxId":")" + kSandboxId +
         R"(","version":")" + version + R"(","builderJobId":")" + kJobId + R"(","composedHash":")" + composed +
         R"(","currentBaseHash":")" + kBaseHash + R"(","targetBaseHash":")" + kTarget +
         R"(","state":"rebase_pending","alreadyComplete":false}})";
}

// Fixture for rides on a lane without sandboxes. Its helpers build the inputs, run one ride to its
// end and read back what the lane and the gateway kept of it.
class CheckpointRide : public PushFixture {
 protected:
  // Sets what an ordinary ride needs and leaves the switches always_announce, recovery_pass and
  // push_bytes at their defaults; a test that needs one changes the returned value before riding.
  RideInputs inputs(base::SnapshotManifest base, std::uint64_t seq = 7) {
    RideInputs in;
    in.session = session();
    in.pin = pin();
    in.base_manifest = std::make_shared<const base::BaseManifest>(base);
    in.snapshot_seq = seq;
    return in;
  }
  // Blocks until the ride is over, so requests and slots can be read straight after it. The inputs
  // are taken by value: a test may pass the same RideInputs again.
  RideOutcome ride(RideInputs in, bool resolved_this_cycle = false) {
    return testing::run_async(checkpoint_ride(*lane_, env_, std::move(in), resolved_this_cycle));
  }
  // Takes the lock with try_lock, because no ride is running by now: a lock that was never given
  // back fails the expectation instead of hanging the test. The value is copied out before the
  // guard goes.
  std::optional<std::string> slot(LockedSlot<std::optional<std::string>>& s) {
    auto guard = s.lock.try_lock();
    EXPECT_TRUE(guard.owns_lock());
    return s.value;
  }
  // The composed hash the ride will compute for the workspace as it is now.
  std::string composed_now(const base::SnapshotManifest& base) {
    // Walks the disk afresh on each call, so call it after the last put() and before anything else
    // touches the workspace; a hash taken earlier describes another tree.
    return snapshot::composed_manifest_hash(snapshot::snapshot_workspace(root_).files, base).composed_manifest_hash;
  }
  // Counts over the whole test, not since the last ride. Tests with several rides subtract the
  // count they took before.
  std::size_t announces() const { return gw_.requests_to("POST", "/up/overlays/announce").size(); }
};

TEST_F(CheckpointRide, AnnouncesTheOverlayInKeyOrderAndUploadsOnlyTheMissingBlobs) {
  // Gives one file of each kind: a.txt is changed, gone.txt is in the base but not on disk, and
  // z/b.txt, put below, is new.
  const base::SnapshotManifest base = base_of({{"a.txt", "A"}, {"gone.txt", "G"}});
  put("a.txt", "A2");
  put("z/b.txt", "B");
  const std::string composed = composed_now(base);
  std::string upper = composed;
  // The cast to unsigned char comes first because toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Two files are announced but only one is asked for, so an upload of "A2" would show up as a
  // second PUT below.
  gw_.route("POST", "/up/overlays/announce", FakeReply::json(200, missing({sha256_hex("B")})));
  gw_.route("PUT", "/up/blobs/*", FakeReply::with_status(201));
  // The server's spelling differs only in letter case: accepted, and kept.
  gw_.route("POST", "/up/overlays/complete",
            FakeReply::json(200, R"({"composedManifestHash":")" + upper + R"(","builderJobId":"job-1"})"));

  const RideOutcome out = ride(inputs(base));

  // The outcome carries the server's spelling of the hash, the job id of the completion and the
  // sequence number of the inputs.
  EXPECT_EQ(out, (RideOutcome{RideOutcome::Pushed{upper, "job-1", 7}}));
  const auto announced = gw_.requests_to("POST", "/up/overlays/announce");
  ASSERT_EQ(announced.size(), 1u);
  // Compared as one exact string, so the order of members counts: base, deletedPaths,
  // overlayFiles, snapshotSeq, and likewise inside each object. The sizes are in bytes, 2 for "A2"
  // and 1 for "B".
  EXPECT_EQ(
      announced[0].body,
      R"({"base":{"canonicalCommitSha":")" + kCommit +
          R"(","canonicalManifestHash":")" + kBaseHash +
          R"("},"deletedPaths":["gone.txt"],"overlayFiles":[{"path":"a.txt","sha256":")" +
          sha256_hex("A2") + R"(","size":2},{"path":"z/b.txt","sha256":")" +
          sha256_hex("B") + R"(","size":1}],"snapshotSeq":7})");
  EXPECT_EQ(announced[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(announced[0].header("Content-Type"), "application/json");
  const auto puts = gw_.requests_to("PUT", "/up/blobs/*");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path(), "/up/blobs/" + sha256_hex("B"));
  EXPECT_EQ(puts[0].body, "B");
  EXPECT_EQ(puts[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(puts[0].header("Authorization"), "Bearer tok");
  // Without a sandbox the completion names the sequence number and nothing else; expectedVersion
  // and targetBaseHash belong to sandbox rides.
  EXPECT_EQ(gw_.requests_to("POST", "/up/overlays/complete").at(0).body, R"({"snapshotSeq":7})");
  EXPECT_EQ(slot(lane_->last_checkpoint_hash), upper);
  // The lane keeps two different hashes: this one is of the workspace's files alone, while the
  // last checkpoint's hash is composed from the files and the base.
  EXPECT_EQ(slot(lane_->observed_tree_hash), snapshot::snapshot_workspace(root_).manifest_hash);
  // The completed checkpoint's build receipt, beside the workspace.
  const auto receipt = testing::TempDir::read(root_.parent_path() / "build-receipt.json");
  // Stops here when the receipt is absent, since the next line dereferences it.
  ASSERT_TRUE(receipt.has_value());
  EXPECT_NE(receipt->find("\"builderJobId\": \"job-1\""), std::string::npos);
}

// The announce's body grows with the base (every path deleted is named in
// it): its bytes beyond what the push holds (none here) are taken from the
// process's peer memory before it is built, held while it is sent and given
// back after. When they are not free the push is refused before anything is
// built or sent; a push holding them already takes nothing more.
TEST_F(CheckpointRide, TheAnnounceBodyTakesItsBytesFromThePeerMemoryBeforeItIsBuilt) {
  // None of these 2000 files is put on disk, so each becomes a deleted path in the announce and
  // the body grows large while nothing needs uploading.
  std::map<std::string, std::string> files;
  for (int i = 0; i < 2000; ++i) files["src/deleted/file-" + std::to_string(i) + ".txt"] = "x";
  const base::SnapshotManifest base = base_of(files);
  runtime::PeerMemory& memory = runtime::PeerMemory::process();
  // Atomic because the gateway's handler writes it and need not run on the test's own thread.
  std::atomic<std::uint64_t> taken_at_announce{0};
  gw_.route("POST", "/up/overlays/announce", [&](const RecordedRequest&) {
    // Read while the announce is being answered, the moment at which the ride must still hold the
    // bytes of its body.
    taken_at_announce = memory.in_use();
    return FakeReply::json(200, "{}");
  });
  gw_.route("POST", "/up/overlays/complete", FakeReply::json(200, "{}"));
  // The peer memory is shared by the whole process and may already be partly in use, so the checks
  // compare with this figure and not with zero.
  const std::uint64_t before = memory.in_use();

  ASSERT_TRUE(std::holds_alternative<RideOutcome::Pushed>(ride(inputs(base)).value));
  const auto announced = gw_.requests_to("POST", "/up/overlays/announce");
  ASSERT_EQ(announced.size(), 1u);
  // Guards against a body too small to prove anything. The shortest path, src/deleted/file-0.txt,
  // has 22 characters and the longest has 25; with quotes and commas the paths alone come to more
  // than 54,000 bytes, above the 50,000 asked for.
  EXPECT_GT(announced[0].body.size(), 2000u * 25);
  EXPECT_GE(taken_at_announce.load(), before + announced[0].body.size());
  EXPECT_EQ(memory.in_use(), before);

  // All but half the body's bytes taken by others.
  runtime::PeerBytes others = memory.try_reserve(memory.capacity() - before - announced[0].body.size() / 2);
  // An empty reservation would leave the memory free, and the next ride would have no reason to be
  // refused.
  ASSERT_GT(others.bytes(), 0u);
  RideInputs again = inputs(base, 8);
  // The tree is the one just pushed, so without this switch the ride would end as Unchanged before
  // it came to need any memory.
  again.always_announce = true;
  const RideOutcome refused = ride(std::move(again));
  const auto* failed = std::get_if<RideOutcome::Failed>(&refused.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->text.starts_with("announce body of ")) << failed->text;
  EXPECT_NE(failed->text.find("not free in the agent's peer memory"), std::string::npos) << failed->text;
  // Still only the first ride's announce: the refusal came before any request was sent.
  EXPECT_EQ(announces(), 1u);
  RideInputs within = inputs(base, 9);
  within.always_announce = true;
  // Twice the body's size is already held by the push, so the ride has nothing to take from the
  // nearly full memory and goes through while the others still hold theirs.
  within.push_bytes = announced[0].body.size() * 2;
  EXPECT_TRUE(std::holds_alternative<RideOutcome::Pushed>(ride(std::move(within)).value));
  EXPECT_EQ(announces(), 2u);
  // Given back before the last check, which would otherwise count these bytes as left behind by
  // the rides.
  others.release();
  EXPECT_EQ(memory.in_use(), before);
}

// The base has a single file and the workspace has none, so the deletion is the whole overlay. It
// must still be pushed: an empty file list is not the same as nothing to do.
TEST_F(CheckpointRide, ATombstoneOnlyOverlayAnnouncesAnEmptyFileListAndUploadsNothing) {
  const base::SnapshotManifest base = base_of({{"a.txt", "A"}});
  serve_plain_push();
  const RideOutcome out = ride(inputs(base, 3));
  ASSERT_TRUE(std::holds_alternative<RideOutcome::Pushed>(out.value));
  const auto announced = gw_.requests_to("POST", "/up/overlays/announce");
  ASSERT_EQ(announced.size(), 1u);
  // The closing brace is part of the text searched for, which also shows that nothing follows
  // snapshotSeq.
  EXPECT_NE(announced[0].body.find(R"("deletedPaths":["a.txt"],"overlayFiles":[],"snapshotSeq":3})"),
            std::string::npos);
  EXPECT_TRUE(gw_.requests_to("PUT", "/up/blobs/*").empty());
}

TEST_F(CheckpointRide, WhatTheServerAlreadyHoldsIsNotAnnouncedAgain) {
  const base::SnapshotManifest base = base_of({{"a.txt", "A"}});
  put("a.txt", "A");
  serve_plain_push();
  // The rows build on one another and must stay in this order. The third edits the file and pushes
  // it; the last two then ride on that same tree, which the lane remembers as its last checkpoint.
  // always_announce overrides that memory, but it does not make a tree equal to its base worth
  // announcing.
  const struct {
    std::string name;
    bool edit;  // change the workspace first
    bool always_announce;
    bool announces;
  } cases[] = {
      {"equal to its base", false, false, false},
      {"equal to its base, always announced", false, true, false},
      {"a new edit", true, false, true},
      {"the last checkpoint's tree", false, false, false},
      {"the last checkpoint's tree, always announced", false, true, true},
  };
  for (const auto& c : cases) {
    // Only the third row edits; a.txt stays "A2" for the rows after it.
    if (c.edit) put("a.txt", "A2");
    const std::size_t before = announces();
    RideInputs in = inputs(base);
    in.always_announce = c.always_announce;
    const RideOutcome out = ride(in);
    EXPECT_EQ(announces() - before, c.announces ? 1u : 0u) << c.name;
    EXPECT_EQ(std::holds_alternative<RideOutcome::Pushed>(out.value), c.announces) << c.name;
    // An Unchanged outcome has no values and can be compared whole. A Pushed one carries a hash,
    // so only its kind is checked above.
    if (!c.announces) {
      EXPECT_EQ(out, RideOutcome{RideOutcome::Unchanged{}}) << c.name;
    }
  }
}

TEST_F(CheckpointRide, FailuresOfTheAnnounceAndTheUploadsEndTheRide) {
  const base::SnapshotManifest base = base_of({{"a.txt", "A"}});
  // The hash of no file in the workspace, so the ride cannot find a blob to send for it.
  const std::string absent(64, 'e');
  // Each row breaks one step and leaves the others answering as usual. A refused announce quotes
  // no more than the first 200 characters of the server's answer: the gateway sends 300 and the
  // expected text holds 200. A member given twice makes the answer unreadable, even though both
  // lists are empty.
  const struct {
    std::string name;
    bool pin_commit;
    FakeReply announce;
    FakeReply put;
    std::string text;  // the failure's text, or its start when it ends in "…"
  } cases[] = {
      {"pin without commit", false, FakeReply::json(200, "{}"), FakeReply::with_status(200),
       "il pin della workspace (.vesk-base-pin.json) non porta canonicalCommitSha per la base " +
           kBaseHash.substr(0, 12) +
           " \xE2\x80\x94 il server rifiuterebbe l'announce: riallinea la workspace, oppure cancella il pin per "
           "ri-appuntare la base pubblicata"},
      {"blob absent locally", true, FakeReply::json(200, missing({absent})), FakeReply::with_status(200),
       "server requested a blob absent from the local tree: " + absent},
      {"announce refused", true, FakeReply::with_status(500, std::string(300, 'x')), FakeReply::with_status(200),
       "announce 500 Internal Server Error: " + std::string(200, 'x')},
      {"announce unreadable", true, FakeReply::json(200, R"({"missingBlobs":7})"), FakeReply::with_status(200),
       "invalid announce response: …"},
      {"announce repeats its member", true, FakeReply::json(200, R"({"missingBlobs":[],"missingBlobs":[]})"),
       FakeReply::with_status(200), "invalid announce response: …"},
      {"blob refused", true, FakeReply::json(200, missing({sha256_hex("A2")})), FakeReply::with_status(507, "full"),
       "blob PUT " + sha256_hex("A2") + " 507 Insufficient Storage"},
  };
  // Put once for all rows. A failed ride must not leave this tree behind as the last checkpoint,
  // or the following rows would end as Unchanged and not reach the announce.
  put("a.txt", "A2");
  for (const auto& c : cases) {
    gw_.route("POST", "/up/overlays/announce", c.announce);
    gw_.route("PUT", "/up/blobs/*", c.put);
    RideInputs in = inputs(base);
    // Only the commit is removed and the base hash stays, so the ride knows its base but lacks
    // what the announce has to name.
    if (!c.pin_commit) in.pin.canonical_commit_sha.reset();
    const RideOutcome out = ride(in);
    const auto* f = std::get_if<RideOutcome::Failed>(&out.value);
    ASSERT_NE(f, nullptr) << c.name;
    // The ellipsis is one character but three bytes in UTF-8, hence the 3 cut from the end before
    // comparing.
    if (c.text.ends_with("…")) {
      EXPECT_TRUE(f->text.starts_with(c.text.substr(0, c.text.size() - 3))) << c.name << ": " << f->text;
    } else {
      EXPECT_EQ(f->text, c.text) << c.name;
    }
  }
  // No announce went out for the pin without its commit.
  EXPECT_EQ(announces(), std::size(cases) - 1);
  // Whatever went wrong before it, the completion was never asked for, so the server could not
  // record a checkpoint with blobs lacking.
  EXPECT_TRUE(gw_.requests_to("POST", "/up/overlays/complete").empty());
}

TEST_F(CheckpointRide, ABlobChangedOrReplacedAfterTheWalkIsNotUploaded) {
  const base::SnapshotManifest base = base_of({});
  // Holds the same bytes as a.txt but lies outside the workspace, so only the way the file is
  // opened, not its hash, can tell the link from the real file.
  const fs::path outside = tmp_.write("outside.txt", "A2");
  const struct {
    std::string name;
    std::function<void()> after_walk;
    std::string text;
  } cases[] = {
      {"edited", [&] { put("a.txt", "A3"); }, "changed mid-upload: a.txt"},
      // A link to a file of the very same content: followed, it would pass
      // the hash check.
      {"swapped for a link",
       [&] {
         // Removed first because create_symlink fails when the name is taken.
         fs::remove(root_ / "a.txt");
         fs::create_symlink(outside, root_ / "a.txt");
       },
       "re-read a.txt: "},
  };
  for (const auto& c : cases) {
    // Clears what the row before left. On a link this removes the link and not the file it points
    // to; without it, put() might write through the link. On the first pass there is nothing to
    // remove, which is no error.
    fs::remove(root_ / "a.txt");
    put("a.txt", "A2");
    gw_.route("POST", "/up/overlays/announce", [&](const RecordedRequest&) {
      // Runs inside the announce handler, which falls between the walk that hashed the file and
      // the second read that uploads it.
      c.after_walk();
      return FakeReply::json(200, missing({sha256_hex("A2")}));
    });
    const RideOutcome out = ride(inputs(base));
    // Unstable and not Failed: the workspace moved under the ride, and neither the server nor the
    // push itself went wrong.
    const auto* u = std::get_if<RideOutcome::Unstable>(&out.value);
    ASSERT_NE(u, nullptr) << c.name;
    EXPECT_TRUE(u->text.starts_with(c.text)) << c.name << ": " << u->text;
  }
  EXPECT_TRUE(gw_.requests_to("PUT", "/up/blobs/*").empty());
}

// A workspace of another user holding a hard link to a file only root may
// read: the push reads as the workspace's owner, so that file's content
// never leaves the machine, and its hash is never announced.
TEST_F(CheckpointRide, AFileTheWorkspacesOwnerCouldNotReadIsNotUploaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files the developer cannot read";
  const base::SnapshotManifest base = base_of({});
  put("a.txt", "mine");
  const fs::path secret = tmp_.write("shadow", "root only");
  // Mode 0600 with root as owner leaves the developer no way to read it by its permissions.
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  fs::create_directories(root_ / "src");
  // A hard link shares owner and mode with the secret, so the file in the workspace is just as
  // unreadable to the developer, though it looks like any regular file there.
  ASSERT_EQ(::link(secret.c_str(), (root_ / "src" / "shadow").c_str()), 0);
  const uid_t developer = testing::own_test_uid(0);
  // src/shadow is left out on purpose: changing the owner through the link would change the secret
  // itself and hand it to the developer.
  for (const fs::path& p : {root_, root_ / "a.txt", root_ / "src"}) {
    ASSERT_EQ(::chown(p.c_str(), developer, developer), 0);
  }
  // The gateway asks for the secret's hash although it must not have been announced, so a push
  // that looked it up regardless would be caught by the PUT check.
  gw_.route("POST", "/up/overlays/announce",
            FakeReply::json(200, missing({sha256_hex("mine"), sha256_hex("root only")})));
  gw_.route("PUT", "/up/blobs/*", FakeReply::with_status(201));
  gw_.route("POST", "/up/overlays/complete", FakeReply::json(200, "{}"));

  (void)ride(inputs(base));

  // How the ride ends is left open; what counts is that neither the hash nor the content appears
  // in what was sent.
  for (const auto& announce : gw_.requests_to("POST", "/up/overlays/announce")) {
    EXPECT_EQ(announce.body.find(sha256_hex("root only")), std::string::npos) << announce.body;
  }
  for (const auto& put : gw_.requests_to("PUT", "/up/blobs/*")) EXPECT_NE(put.body, "root only");
  // Read through its original path, the file is intact: the push did not write to it through the
  // link either.
  EXPECT_EQ(testing::TempDir::read(secret), "root only");
}

// What the owner may not read (a container's root-only data folder, a file
// of root's) is left out of the push, never read for them, and, as it stands
// on disk, never announced as deleted: the developer's own edit beside it
// still goes.
TEST_F(CheckpointRide, WhatTheOwnerCannotReadIsLeftOutAndTheEditBesideItIsPushed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files the developer cannot read";
  // All three paths are in the base, so a file merely dropped from the walk would look deleted.
  // The ride has to tell "not there" from "there but not readable".
  const base::SnapshotManifest base = base_of({{"a.txt", "A"}, {"vol/data.db", "D"}, {"shadow", "S"}});
  put("a.txt", "A2");
  put("vol/data.db", "D2");
  // The folder stays root's with mode 0700, so the developer cannot enter it and the mode of
  // data.db inside makes no difference.
  ASSERT_EQ(::chmod((root_ / "vol").c_str(), 0700), 0);
  const fs::path secret = tmp_.write("shadow", "root only");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::link(secret.c_str(), (root_ / "shadow").c_str()), 0);
  const uid_t developer = testing::own_test_uid(0);
  // Only the root folder and a.txt change hands; vol and shadow remain root's, which is the case
  // under test.
  for (const fs::path& p : {root_, root_ / "a.txt"}) ASSERT_EQ(::chown(p.c_str(), developer, developer), 0);
  gw_.route("POST", "/up/overlays/announce", FakeReply::json(200, missing({sha256_hex("A2")})));
  gw_.route("PUT", "/up/blobs/*", FakeReply::with_status(201));
  gw_.route("POST", "/up/overlays/complete", FakeReply::json(200, "{}"));

  const RideOutcome out = ride(inputs(base));

  EXPECT_TRUE(std::holds_alternative<RideOutcome::Pushed>(out.value));
  const auto announced = gw_.requests_to("POST", "/up/overlays/announce");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_NE(announced[0].body.find(sha256_hex("A2")), std::string::npos) << announced[0].body;
  // Looks for paths as well as hashes: a path would betray a deletion or a file entry, a hash
  // would betray content that was read.
  for (const std::string& never : {std::string("vol/data.db"), std::string("shadow"), sha256_hex("D2"),
                                  sha256_hex("root only")}) {
    EXPECT_EQ(announced[0].body.find(never), std::string::npos) << never << " in " << announced[0].body;
  }
  for (const auto& put : gw_.requests_to("PUT", "/up/blobs/*")) EXPECT_EQ(put.body, "A2");
}

TEST_F(CheckpointRide, OverlaysThatMustNotLeaveTheMachineAreRefusedBeforeTheAnnounce) {
  const base::SnapshotManifest base = base_of({});
  ValidationProfile two_files;
  // A limit of one against two files: the smallest overlay that goes over it.
  two_files.max_file_count = 1;
  const struct {
    std::string name;
    // The first row has no profile, so the refusal of conflict copies does not depend on one being
    // set.
    std::optional<ValidationProfile> profile;
    std::vector<std::string> files;
    std::string text;
  } cases[] = {
      {"a conflict copy", std::nullopt, {"notes (conflicted copy).txt"}, "1 file sono copie di conflitto"},
      {"over the governed file count", two_files, {"x.txt", "y.txt"},
       "file-count: 2 overlay files exceed the limit of 1"},
  };
  for (const auto& c : cases) {
    // Empties the workspace so that files of the row before do not count towards this row's limit.
    fs::remove_all(root_);
    for (const auto& f : c.files) put(f, "x");
    // The profile is given when the lane is made, so each row needs a lane of its own.
    lane_ = make_lane(c.profile);
    const RideOutcome out = ride(inputs(base));
    const auto* r = std::get_if<RideOutcome::Rejected>(&out.value);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_TRUE(r->text.starts_with(c.text)) << c.name << ": " << r->text;
  }
  // Counted once after both rows: neither overlay was even described to the server.
  EXPECT_EQ(announces(), 0u);
}

TEST_F(CheckpointRide, ACompletionRecordingAnotherTreeIsNotTakenAsOurs) {
  const base::SnapshotManifest base = base_of({});
  put("a.txt", "A");
  // Differs from our hash in more than letter case, unlike the upper-case spelling that an
  // ordinary push accepts.
  const std::string theirs(64, 'f');
  gw_.route("POST", "/up/overlays/announce", FakeReply::json(200, "{}"));
  gw_.route("POST", "/up/overlays/complete", FakeReply::json(200, R"({"composedManifestHash":")" + theirs + "\"}"));
  const RideOutcome out = ride(inputs(base));
  const auto* f = std::get_if<RideOutcome::Failed>(&out.value);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->text, "il server ha registrato un'impronta composta diversa dalla nostra (nostra " + composed_now(base) +
                         ", sua " + theirs +
                         ") \xE2\x80\x94 la ricevuta non descriverebbe cio' che abbiamo mandato");
  // The slot stays empty, so a later ride does not take this tree for one the server holds.
  EXPECT_EQ(slot(lane_->last_checkpoint_hash), std::nullopt);
}

class SandboxRide : public CheckpointRide {
 protected:
  // Runs before any SetUp(), so the base fixture has to have made lane_ in its constructor.
  SandboxRide() { lane_->enable_sandbox_for_tests(); }
};

// A 404 to the resolve means that the server has no sandboxes. At the start of a cycle the ride
// falls back to an ordinary push; once a resolve has passed in the same cycle the same answer
// contradicts it and the ride fails.
TEST_F(SandboxRide, AServerWithoutSandboxesTakesAnOrdinaryCheckpointOnlyBeforeAnyResolvePassed) {
  const base::SnapshotManifest base = base_of({});
  put("a.txt", "A");
  serve_plain_push();
  gw_.route("POST", "/up/sandbox/resolve", FakeReply::with_status(404));
  EXPECT_TRUE(std::holds_alternative<RideOutcome::Pushed>(ride(inputs(base)).value));
  const auto resolves = gw_.requests_to("POST", "/up/sandbox/resolve");
  ASSERT_EQ(resolves.size(), 1u);
  EXPECT_EQ(resolves[0].body, R"({"apiVersion":"vesk.dev-light-sandbox/v1","pinnedBase":{"canonicalCommitSha":")" +
                                  kCommit + R"(","canonicalManifestHash":")" + kBaseHash + R"("}})");

  // Only the flag differs from the ride before; the gateway still answers 404.
  const RideOutcome late = ride(inputs(base), /*resolved_this_cycle=*/true);
  EXPECT_EQ(late, (RideOutcome{RideOutcome::Failed{
                      "sandbox resolve returned feature-off after a checkpoint was already in flight this cycle "
                      "\xE2\x80\x94 recover"}}));
}

TEST_F(SandboxRide, ABaseDriftCheckpointIsJudgedByItsReceipt) {
  const base::SnapshotManifest base = base_of({});
  put("a.txt", "A");
  ASSERT_TRUE(base::write_base_pin(root_, pin()).ok());
  const std::string composed = composed_now(base);
  // Version 41 is what the completion must send as expectedVersion, and the receipt is measured
  // against it: 42 is accepted, 43 is not. The answer names no held checkpoint, so the rides have
  // to make one.
  gw_.route("POST", "/up/sandbox/resolve", FakeReply::json(200, resolve_reply("rebase_pending", "41", kTarget)));
  gw_.route("POST", "/up/overlays/announce", FakeReply::json(200, "{}"));
  // Kept in a variable because the ride must hand this body back unchanged as the text of
  // NeedsRecovery.
  const std::string reassess = R"({"code":"sandbox_checkpoint_reassess_required"})";
  const struct {
    std::string name;
    FakeReply complete;
    RideOutcome out;  // a text ending in "…" is compared as a prefix
  } cases[] = {
      {"receipt one version ahead",
       FakeReply::json(200, drift_receipt(composed, "42")),
       {RideOutcome::BaseDrifted{"42", kTarget}}},
      {"receipt two versions ahead",
       FakeReply::json(200, drift_receipt(composed, "43")),
       {RideOutcome::Failed{
           "checkpoint version '43' is not exactly expectedVersion+1 (41)"}}},
      {"no receipt",
       FakeReply::json(200, "{}"),
       {RideOutcome::Failed{"checkpoint ride returned no checkpoint receipt"}}},
      {"reassessment asked",
       FakeReply::json(409, reassess),
       {RideOutcome::NeedsRecovery{reassess}}},
      {"three ambiguous answers",
       FakeReply::json(200, "not json"),
       {RideOutcome::NeedsRecovery{"unreadable complete response body: …"}}},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so the log counts below cover one ride only.
    testing::LogCapture logs;
    gw_.route("POST", "/up/overlays/complete", c.complete);
    const std::size_t before = gw_.requests_to("POST", "/up/overlays/complete").size();
    const RideOutcome out = ride(inputs(base));
    const std::size_t calls = gw_.requests_to("POST", "/up/overlays/complete").size() - before;
    // Null unless the row expects a recovery; the reassessment row does too, but its text has no
    // ellipsis and takes the exact comparison.
    const auto* want_recovery = std::get_if<RideOutcome::NeedsRecovery>(&c.out.value);
    if (want_recovery && want_recovery->text.ends_with("…")) {
      const auto* got = std::get_if<RideOutcome::NeedsRecovery>(&out.value);
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_TRUE(got->text.starts_with(want_recovery->text.substr(0, want_recovery->text.size() - 3))) << got->text;
      // An unreadable answer leaves it open whether the server committed, so the completion is
      // tried three times, as attempts 0, 1 and 2, before recovery is asked for. The other rows
      // are settled by their first answer.
      EXPECT_EQ(calls, 3u);
      EXPECT_EQ(logs.count("completion ambiguous (maybe committed)"), 3) << logs.text();
      for (const char* a : {"attempt=0", "attempt=1", "attempt=2"}) EXPECT_EQ(logs.count(a), 1) << a;
    } else {
      EXPECT_EQ(out, c.out) << c.name;
      EXPECT_EQ(calls, 1u) << c.name;
    }
  }
  const auto sent = gw_.requests_to("POST", "/up/overlays/complete");
  // The version travels as a string, in quotes, just as the resolve gave it. The first request
  // stands for the rest, since the resolve answer is the same in each row.
  EXPECT_NE(sent.at(0).body.find(R"("expectedVersion":"41")"), std::string::npos);
  EXPECT_NE(sent.at(0).body.find(R"("targetBaseHash":")" + kTarget), std::string::npos);
}

// Each answer of the upload service the ride reads is counted with the
// session's answers: an unreadable one counts as unreadable (the session
// loop backs off after it, as after a failed pull) and its values pace the
// pulls. Read beside that count, an alignment at every pull whose
// checkpoint met such an answer was asked again at once.
TEST_F(SandboxRide, EveryAnswerTheRideReadsIsCountedWithTheSessions) {
  const base::SnapshotManifest base = base_of({});
  put("a.txt", "A");
  const std::string latest_ref =
      R"({"ref":{"canonicalManifestHash":")" + kBaseHash + R"(","canonicalCommitSha":")" + kCommit + R"("}})";
  // One answer in each row is unreadable. Rows for the announce and the completion answer the
  // resolve with 404, which takes the ordinary path, so no sandbox answer gets in their way.
  const struct {
    std::string name;
    FakeReply resolve;
    FakeReply latest;
    FakeReply announce;
    FakeReply complete;
  } cases[] = {
      {"the resolve", FakeReply::json(200, "not json"), FakeReply::with_status(404), FakeReply::json(200, "{}"),
       FakeReply::json(200, "{}")},
      {"the canonical base", FakeReply::json(200, resolve_reply("active", "41")), FakeReply::json(200, "[[[["),
       FakeReply::json(200, "{}"), FakeReply::json(200, "{}")},
      {"the announce", FakeReply::with_status(404), FakeReply::with_status(404), FakeReply::json(200, R"({"missingBlobs":7})"),
       FakeReply::json(200, "{}")},
      {"the completion", FakeReply::with_status(404), FakeReply::with_status(404), FakeReply::json(200, "{}"),
       FakeReply::json(200, "not json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw_.route("POST", "/up/sandbox/resolve", c.resolve);
    gw_.route("GET", "/api/dev-light/demo/canonical-base/latest", c.latest);
    gw_.route("POST", "/up/overlays/announce", c.announce);
    gw_.route("POST", "/up/overlays/complete", c.complete);
    // The counters belong to the fixture and would add up over the rows, so both start again from
    // zero.
    costs_->values = 0;
    costs_->unreadable = 0;
    const RideOutcome out = ride(inputs(base));
    EXPECT_FALSE(std::holds_alternative<RideOutcome::Pushed>(out.value));
    // Exactly one: the bad answer is neither missed nor counted twice.
    EXPECT_EQ(costs_->unreadable.load(), 1u);
  }

  // A sound ride's answers are counted too, none of them unreadable.
  gw_.route("POST", "/up/sandbox/resolve", FakeReply::json(200, resolve_reply("active", "41")));
  gw_.route("GET", "/api/dev-light/demo/canonical-base/latest", FakeReply::json(200, latest_ref));
  gw_.route("POST", "/up/overlays/announce", FakeReply::json(200, R"({"missingBlobs":[]})"));
  gw_.route("POST", "/up/overlays/complete", FakeReply::json(200, "{}"));
  costs_->values = 0;
  costs_->unreadable = 0;
  EXPECT_TRUE(std::holds_alternative<RideOutcome::Pushed>(ride(inputs(base)).value));
  EXPECT_EQ(costs_->unreadable.load(), 0u);
  // A floor and not an exact count, so that a new member in an answer does not break the test. The
  // resolve answer alone names eleven members, nested ones included.
  EXPECT_GE(costs_->values.load(), 10u);
}

TEST_F(SandboxRide, WhatTheSandboxAlreadyHoldsIsConfirmedNeverUploaded) {
  const base::SnapshotManifest base = base_of({{"a.txt", "A"}});
  ASSERT_TRUE(base::write_base_pin(root_, pin()).ok());
  put("a.txt", "A");
  // Equal to the base: nothing to checkpoint on a drifted base.
  gw_.route("POST", "/up/sandbox/resolve", FakeReply::json(200, resolve_reply("rebase_pending", "41", kTarget)));
  // An empty overlay on a drifted base has nothing to save, so the ride stops as Blocked and does
  // not report a drift to rebase from.
  EXPECT_EQ(ride(inputs(base)), (RideOutcome{RideOutcome::Blocked{
                                    "base advanced but there are no local changes to checkpoint \xE2\x80\x94 "
                                    "re-fetch the latest base"}}));

  put("a.txt", "A2");
  const std::string composed = composed_now(base);
  RideInputs recovery = inputs(base);
  // A recovery pass only asks whether the tree is already held. The resolve still names no
  // checkpoint here, so the ride answers Unstable and uploads nothing.
  recovery.recovery_pass = true;
  EXPECT_EQ(ride(recovery), (RideOutcome{RideOutcome::Unstable{
                                "checkpoint recovery pass: the sandbox does "
                                "not durably hold this exact tree \xE2\x80\x94 "
                                "no rebase attempted"}}));

  gw_.route("POST", "/up/sandbox/resolve",
            FakeReply::json(200, resolve_reply("rebase_pending", "41", kTarget, composed)));
  // The same inputs again, now with our hash among what the sandbox holds. The version stays 41,
  // the one resolved, because no new checkpoint was made; a completed one would have given 42.
  EXPECT_EQ(ride(recovery), (RideOutcome{RideOutcome::BaseDrifted{"41", kTarget}}));
  // A confirmed tree is remembered just like a pushed one.
  EXPECT_EQ(slot(lane_->last_checkpoint_hash), composed);
  EXPECT_EQ(announces(), 0u);
}

}  // namespace
}  // namespace vesk::dev_light::lane::test
