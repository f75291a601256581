/*
 * Checks the end of an overlay push: the complete request, the sorting of its answer, and the
 * rescan that decides whether the workspace still is what was checkpointed. Completion sends
 * requests through a real transport to a fake gateway and compares bodies and failure texts.
 * Rescan builds a small workspace with a base pin, records its manifest hash, then changes one
 * thing at a time and reads the verdict. The readers and the pin comparison are also tested
 * directly, without a gateway or a pool.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "base/runtime/blocking_pool.h"
#include "client-core/dev-light/base/base_pin.h"
#include "client-core/dev-light/base/tests/sample_base.h"
#include "client-core/dev-light/sandbox/completion.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/own_uid.h"
#include "tests/support/run_async.h"
#include "platform/fd/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::FakeGateway;
using testing::FakeReply;
using testing::TempDir;
using Kind = CompleteFailure::Kind;

// The open folder `root` with its owner, as a push holds its root.
std::shared_ptr<const rules::OwnedFolder> owned(const fs::path& root) {
  // O_DIRECTORY makes the open fail on anything but a folder. The descriptor is then moved into
  // the OwnedFolder, so nothing here closes it by hand.
  platform::fd::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Result<rules::OwnedFolder> folder = rules::owned_folder(std::move(fd));
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
  // and null is returned below.
  EXPECT_TRUE(folder.ok()) << folder.error().message();
  if (!folder.ok()) return nullptr;
  return std::make_shared<const rules::OwnedFolder>(std::move(*folder));
}

using base::kCommit;
using base::kHash;
// The closing brace is left off on purpose: the cases append either a brace or the alreadyComplete
// member first.
const std::string kEcho =
    R"({"apiVersion":"vesk.dev-light-sandbox/v1","sandboxId":"s","version":"8","builderJobId":"j",)"
    R"("composedHash":"h","currentBaseHash":"c","targetBaseHash":"t","state":"active")";

class Completion : public ::testing::Test {
 protected:
  CompleteResult complete(std::optional<LifecycleRebaseNeeded> rebase = std::nullopt) {
    return testing::run_async(complete_overlay(road_, gw_.base_url() + "/up", "tok", 3, std::move(rebase)));
  }
  FakeGateway gw_;
  // Shared with the transport, so a test can read the counts after the calls.
  std::shared_ptr<session::AnswerCosts> costs_ = std::make_shared<session::AnswerCosts>();
  // Built from gw_ and costs_, so it has to be declared after them.
  transport::GatewayTransport road_{gw_.base_url(), http::Client::create().value(), costs_};
};

// The bodies are compared as exact text, so the member order counts: names are sorted at both
// levels. Without a rebase the checkpoint member is missing, not null. The version travels as a
// string, the snapshot sequence as a number.
TEST_F(Completion, SendsTheOrderedBodyWithTheSessionToken) {
  gw_.route("POST", "/up/overlays/complete", FakeReply::json(200, "{}"));
  ASSERT_TRUE(std::holds_alternative<CompleteResponse>(complete()));
  ASSERT_TRUE(std::holds_alternative<CompleteResponse>(complete(LifecycleRebaseNeeded{"sid", "41", "cur", "tgt"})));
  const auto sent = gw_.requests_to("POST", "/up/overlays/complete");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"snapshotSeq":3})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent[1].body,
            R"({"checkpoint":{"apiVersion":"vesk.dev-light-sandbox/v1","expectedCurrentBaseHash":"cur",)"
            R"("expectedVersion":"41","sandboxId":"sid","targetBaseHash":"tgt"},"snapshotSeq":3})");
}

TEST_F(Completion, AnswersSortIntoTheirClasses) {
  // Longer than the 200 characters a failure keeps. The code must be looked for in the whole body,
  // since the cut text has lost its closing brace and is no longer JSON; just the reported text is
  // shortened.
  const std::string long_body = R"({"code":"sandbox_checkpoint_reassess_required","pad":")" + std::string(500, 'x') +
                                "\"}";
  // A 2xx that cannot be read is Ambiguous, as the gateway may have committed. An unknown member
  // is allowed at the top level but not inside the checkpoint, which must also have
  // alreadyComplete. ReassessRequired needs both status 409 and the exact code at the top level:
  // the same code with 422, in capitals or nested is Declined.
  const struct {
    unsigned status;
    std::string body;
    std::optional<Kind> kind;  // nothing: a CompleteResponse
    std::string text;          // the failure's text, or a prefix of it when it ends in "…"
  } cases[] = {
      {200, "{\"builderJobId\":null,\"other\":1}", std::nullopt, ""},
      {200, "{\"checkpoint\":" + kEcho + R"(,"alreadyComplete":true}})", std::nullopt, ""},
      {200, "{\"checkpoint\":" + kEcho + "}}", Kind::Ambiguous, "unreadable complete response body: …"},
      {200, "{\"checkpoint\":" + kEcho + R"(,"alreadyComplete":true,"x":1}})", Kind::Ambiguous,
       "unreadable complete response body: …"},
      {200, "{} x", Kind::Ambiguous, "unreadable complete response body: …"},
      {409, R"({"code":"sandbox_checkpoint_reassess_required","more":1})", Kind::ReassessRequired,
       R"({"code":"sandbox_checkpoint_reassess_required","more":1})"},
      {422, R"({"code":"sandbox_checkpoint_reassess_required"})", Kind::Declined,
       R"(complete 422 Unprocessable Entity: {"code":"sandbox_checkpoint_reassess_required"})"},
      {409, R"({"code":"SANDBOX_CHECKPOINT_REASSESS_REQUIRED"})", Kind::Declined, "complete 409 Conflict: …"},
      {409, R"({"e":{"code":"sandbox_checkpoint_reassess_required"}})", Kind::Declined, "complete 409 Conflict: …"},
      {409, long_body, Kind::ReassessRequired, long_body.substr(0, 200)},
      {500, std::string(300, 'z'), Kind::Declined, "complete 500 Internal Server Error: " + std::string(200, 'z')},
  };
  for (const auto& c : cases) {
    gw_.route("POST", "/up/overlays/complete", FakeReply::json(c.status, c.body));
    const CompleteResult r = complete();
    const auto* failure = std::get_if<CompleteFailure>(&r);
    ASSERT_EQ(failure != nullptr, c.kind.has_value()) << c.status << " " << c.body;
    if (!failure) continue;
    EXPECT_EQ(failure->kind, *c.kind) << c.body;
    if (c.text.ends_with("…")) {
      // The ellipsis is more than one byte in UTF-8, so its length is taken from the string and
      // not assumed to be 1.
      const std::string prefix = c.text.substr(0, c.text.size() - std::string("…").size());
      EXPECT_EQ(failure->text.rfind(prefix, 0), 0u) << failure->text;
    } else {
      EXPECT_EQ(failure->text, c.text);
    }
  }
  // The three 2xx answers that are not the record count as unreadable with
  // the session's answers, so the loop backs off after them.
  EXPECT_EQ(costs_->unreadable.load(), 3u);
}

TEST_F(Completion, NoAnswerIsAmbiguous) {
  // The connection closes without an answer, so whether the commit took place cannot be known.
  // Declined would claim that it did not.
  gw_.route("POST", "/up/overlays/complete", FakeReply::close());
  const CompleteResult r = complete();
  ASSERT_TRUE(std::holds_alternative<CompleteFailure>(r));
  EXPECT_EQ(std::get<CompleteFailure>(r).kind, Kind::Ambiguous);
  EXPECT_EQ(std::get<CompleteFailure>(r).text.rfind("complete request failed: ", 0), 0u);
}

TEST(CompleteResponseReader, ReadsObjectsArraysAndNullReceipts) {
  // Arrays give the members by position, here the manifest hash, the job id and the checkpoint. A
  // fourth element is refused, not ignored.
  auto arr = read_complete_response(R"(["m","j",null])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->composed_manifest_hash, "m");
  EXPECT_FALSE(arr->checkpoint);
  EXPECT_FALSE(read_complete_response(R"(["m","j",null,4])").ok());
  auto echo = read_checkpoint_echo(R"(["v","s","8","j","h","c","t","active",false])");
  ASSERT_TRUE(echo.ok());
  ASSERT_TRUE(echo->has_value());
  EXPECT_EQ((*echo)->version, "8");
  // A null checkpoint is a good answer that holds no echo, so the read succeeds with an empty
  // optional.
  EXPECT_FALSE(read_checkpoint_echo("null")->has_value());

  // Anything but an object with a string code is a plain no, and broken JSON raises no error.
  for (const char* body : {"[]", "\"x\"", "{", R"({"code":1})", R"({"code":null})"}) {
    EXPECT_FALSE(is_reassess_required(body)) << body;
  }
  EXPECT_TRUE(is_reassess_required(R"( {"x":[1],"code":"sandbox_checkpoint_reassess_required"} )"));
}

// Holds a workspace with one file and a pin, plus the manifest hash that stands for the committed
// checkpoint.
class Rescan : public ::testing::Test {
 protected:
  Rescan() {
    fs::create_directories(root_);
    dir_.write("ws/a.txt", "one");
    EXPECT_TRUE(base::write_base_pin(root_, pin_).ok());
    // Taken last, with the file and the pin in place, so an untouched workspace matches it.
    expected_ = snapshot::snapshot_workspace(root_).manifest_hash;
  }
  RescanVerdict rescan() {
    // The root is opened anew for each rescan, so a change of owner between two calls is seen.
    return testing::run_async(post_commit_rescan(pool_, owned(root_), pin_, expected_));
  }
  // Gives a marker text for any other verdict, so a failed comparison prints something readable.
  static std::string reason(const RescanVerdict& v) {
    const auto* u = std::get_if<RescanUnsettled>(&v);
    return u ? u->reason : std::string("<not unsettled>");
  }
  TempDir dir_;
  fs::path root_ = dir_ / "ws";
  base::BaseRef pin_{kHash, kCommit, std::nullopt};
  std::string expected_;
  runtime::BlockingPool pool_{1};
};

TEST_F(Rescan, SettledOnlyWhilePinAndTreeAreAsCheckpointed) {
  EXPECT_TRUE(std::holds_alternative<RescanSettled>(rescan()));

  dir_.write("ws/a.txt", "two");
  EXPECT_EQ(reason(rescan()), "the working tree changed after the checkpoint committed");

  // The file still says "two" here, so both checks would fail. The pin's reason is the one
  // reported, which shows that it is looked at first.
  fs::remove(root_ / ".vesk-base-pin.json");
  EXPECT_EQ(reason(rescan()), "the on-disk base pin no longer binds B_old (missing/torn/changed) on the rescan");
}

// The rescan reads as the workspace's owner: a pin there that only root may
// read binds nothing, as it would bind nothing for the developer.
TEST_F(Rescan, APinTheOwnerCannotReadBindsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the workspace to a developer";
  const uid_t developer = testing::own_test_uid(0);
  // The pin is left out on purpose and stays root's; with mode 0600 below, the new owner of the
  // workspace cannot read it.
  for (const fs::path& p : {root_, root_ / "a.txt"}) ASSERT_EQ(::chown(p.c_str(), developer, developer), 0);
  ASSERT_EQ(::chmod((root_ / ".vesk-base-pin.json").c_str(), 0600), 0);  // root's own
  EXPECT_EQ(reason(rescan()), "the on-disk base pin no longer binds B_old (missing/torn/changed) on the rescan");
  // The mode stays 0600 and just the owner changes. Settled then shows that the pin was the sole
  // obstacle and that new owners do not alter the manifest hash.
  ASSERT_EQ(::chown((root_ / ".vesk-base-pin.json").c_str(), developer, developer), 0);
  EXPECT_TRUE(std::holds_alternative<RescanSettled>(rescan()));
}

TEST(PinStillBinds, ComparesHashAndCommitExactly) {
  TempDir dir;
  const base::BaseRef bare{kHash, std::nullopt, std::nullopt};
  const auto root = owned(dir.path());
  // No pin has been written yet, and a missing pin binds nothing.
  EXPECT_FALSE(pin_still_binds(*root, bare));
  ASSERT_TRUE(base::write_base_pin(dir.path(), bare).ok());
  EXPECT_TRUE(pin_still_binds(*root, bare));
  // A commit asked for but absent from the pin is a mismatch, not a wildcard.
  EXPECT_FALSE(pin_still_binds(*root, base::BaseRef{kHash, kCommit, std::nullopt}));
  ASSERT_TRUE(base::write_base_pin(dir.path(), base::BaseRef{kHash, kCommit, "2026"}).ok());
  // The pin on disk has a third value, "2026", and the reference has none; it still binds, so that
  // member takes no part in the comparison.
  EXPECT_TRUE(pin_still_binds(*root, base::BaseRef{kHash, kCommit, std::nullopt}));
  EXPECT_FALSE(pin_still_binds(*root, base::BaseRef{std::string(64, 'A'), kCommit, std::nullopt}));
}

}  // namespace
}  // namespace vesk::dev_light::sandbox
