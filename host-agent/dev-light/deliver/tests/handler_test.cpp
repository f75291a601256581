/*
 * Runs the deliver handler from command to answer against a fake gateway that plays both the
 * kernel's redemption route and the download server. It judges each run by the answer text, the
 * files on disk and the requests the gateway recorded. The fixture holds a live assignment, a
 * session, a clock and a gateway; a test alters these, installs its routes and then calls
 * deliver(), which builds the handler on first use and keeps it for later commands. The later
 * tests move folders from inside the download's responder, so the change falls between the judging
 * of the target and the write.
 */
#include "host-agent/dev-light/deliver/handler.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/blocking_pool.h"
#include "client-core/dev-light/watch/watch_assignment.h"
#include "client-core/handlers/tests/describe.h"
#include "client-core/session/gateway_session.h"
#include "client-core/session/state.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "platform/fs/own_places.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/as_user.h"
#include "tests/support/loop_harness.h"
#include "tests/support/own_uid.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::deliver_command {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::GeneratedBody;
using testing::RecordedRequest;
using testing::RedeemReply;
using handlers::testing::describe_coded;

// Long enough for the token's field rule, which refuses "short". The leak checks search the
// answers for this same text.
constexpr std::string_view kToken = "download-session-token-0123456789abcdef";
constexpr std::string_view kCapability = "capability-token-of-dev-1";
// The route is registered under this path alone; download_url() adds a query, which takes no part
// in choosing the route.
constexpr std::string_view kDownloadPath = "/bucket/object";

// The disposition of a completed delivery, or the description of anything else.
std::string disposition(const std::string& described) {
  // A refusal is handed back whole, so one expected string can be either a disposition such as
  // "written" or a full refusal text, and a failed comparison prints the reason.
  const std::string prefix = "completed: ";
  if (!described.starts_with(prefix)) return described;
  // The parsed value is kept in a local because the lookups below point into it. They are followed
  // without a check: a completed answer must carry result.disposition.
  const json::Value result = *json::parse(described.substr(prefix.size()));
  return result.find("result")->find("disposition")->as_string();
}

// With no digest given, the payload carries that of the generated body of the same size, so it
// agrees with serve(body_of(size)). There is no "op" member, so these payloads also rely on its
// default, "write". The path goes into the JSON text as it is and must need no escaping.
std::string write_payload(std::uint64_t size, std::string path = "src/app.ts", std::string sha256 = {}) {
  if (sha256.empty()) sha256 = testing::generated_sha256(size);
  return R"({"deliveryId":"delivery-0001","rootId":"dev-light-workspace","relativePath":")" + path +
         R"(","downloadSessionToken":")" + std::string(kToken) + R"(","sha256":")" + sha256 +
         R"(","sizeBytes":)" + std::to_string(size) + "}";
}

// `extra` is raw JSON text set just before the closing brace, so it must bring its own leading
// comma, as in `,"sha256":null`.
std::string delete_payload(std::string path, std::string extra = {}) {
  return R"({"deliveryId":"delivery-0002","rootId":"dev-light-workspace","relativePath":")" +
         path + R"(","op":"delete")" + extra + "}";
}

// The starting state lets a plain delivery succeed: project p1 is assigned to root_, the folder
// exists and the session has its capability token. Each test takes away or changes just what it is
// about.
class DevLightDeliver : public ::testing::Test {
 protected:
  // The routes are not set here, so a write in a test that has not called serve() gets as far as
  // the redemption and is answered with HTTP 404.
  DevLightDeliver() {
    // A fixed time makes the whole result text comparable: 1780000000123 ms after the epoch is the
    // 2026-05-28T20:26:40.123Z expected as verifiedAt.
    harness_.clock().set(std::chrono::system_clock::time_point(std::chrono::milliseconds(1780000000123)));
    fs::create_directories(root_);
    assign(R"({"workspaceRoot":")" + root_.string() + R"("})");
    vesk::testing::run_async(session_->update([](session::GatewaySession& s) {
      s.capability_token = std::string(kCapability);
    }));
  }

  // Replaces the whole live module set with one assignment for p1, so a second call supersedes the
  // first. The handler looks at the set for each command and need not be built again. The config
  // may be any valid JSON, including the wrong shapes the root test passes in.
  void assign(const std::string& config) {
    records::DesiredModule m;
    // The assignment counts only under the watch module's id, so the tests take the id from the
    // watch module's own header.
    m.module_id = std::string(watch::kModuleId);
    m.project_id = "p1";
    m.module_config = *json::parse(config);
    vesk::testing::run_async(live_->update([m](session::DevicePolicyState& s) { s.admitted_modules = {m}; }));
  }

  // The handler gets pointers to the fixture's pool and sleeper and shares its policy state and
  // session, so what a test changes later is seen by a handler that already exists.
  std::unique_ptr<DevLightWorkspaceDeliverHandler> make(std::string kernel_base_url) {
    DeliverContext context;
    context.kernel_base_url = std::move(kernel_base_url);
    context.policy_state = live_;
    context.session = session_;
    context.blocking = &pool_;
    context.sleeper = &harness_.sleeper();
    // Both callbacks read the fixture's members when called, not now. That is why a test can reset
    // home_ or fill protected_ after the handler was built.
    context.home = [this] { return home_; };
    context.protected_sources = [this] { return protected_; };
    auto h = DevLightWorkspaceDeliverHandler::create(std::move(context));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The error is read only when the check fails; the caller then gets a null handler.
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? std::move(h).value() : nullptr;
  }

  // The word "presigned" in the query is what the leak check looks for in the answers.
  std::string download_url() const { return kernel_.base_url() + std::string(kDownloadPath) + "?sig=presigned"; }

  // Sets both routes for a delivery to p1. The redemption reply is first built from the request
  // received, so that it binds to it, and `edit` may then spoil single members. Calling serve()
  // again, or setting one of the routes afterwards, takes the place of what was there.
  void serve(GeneratedBody body, std::function<void(RedeemReply&)> edit = {}) {
    // `edit` is captured by value because the responder runs only when a request comes in, after
    // serve() has returned.
    kernel_.route("POST", testing::redeem_path("p1"), testing::Responder([this, edit](const RecordedRequest& r) {
                    RedeemReply reply = RedeemReply::answering(r, download_url());
                    if (edit) edit(reply);
                    return FakeReply::json(200, reply.json());
                  }));
    kernel_.route("GET", std::string(kDownloadPath), FakeReply::generated_body(body));
  }
  // The generated content depends on the size alone, so the same size in write_payload() yields
  // the matching digest.
  static GeneratedBody body_of(std::uint64_t size) {
    GeneratedBody b;
    b.size = size;
    return b;
  }

  // Runs one command to its end and returns the answer as text: "completed: " with the result
  // JSON, "invalid: " or "refused: " with a reason, or the code, the retry word and the message of
  // a coded refusal.
  std::string deliver(const std::string& payload, std::optional<std::string> project = "p1",
                      command::DeviceCommandKind kind = command::DeviceCommandKind::DevlightWorkspaceDeliver) {
    // A handler the test has already put into handler_ is kept, which is how one test supplies its
    // own base URL.
    if (!handler_) handler_ = make(kernel_.base_url());
    command::DeviceCommand c;
    c.id = "cmd-1";
    c.kind = kind;
    // The payload must be valid JSON, since the parse result is used unchecked. What the tests
    // spoil is its shape and its values, not its syntax.
    c.payload = *json::parse(payload);
    c.project_id = std::move(project);
    return describe_coded(vesk::testing::run_async(handler_->handle(c, {})));
  }

  // Counts only requests on p1's redemption path; one made for another project does not show up
  // here.
  std::vector<RecordedRequest> redemptions() const { return kernel_.requests_to("POST", testing::redeem_path("p1")); }
  std::vector<RecordedRequest> downloads() const { return kernel_.requests_to("GET", std::string(kDownloadPath)); }

  // Members are initialised in the order they are declared, so tmp_ has to stand before root_,
  // which is computed from it.
  vesk::testing::TempDir tmp_;
  // Canonical, so the root's path has no link in it and the refusal texts that quote paths can be
  // compared exactly with ones built from root_.
  fs::path root_ = fs::canonical(tmp_.path()) / "ws";
  vesk::testing::LoopHarness harness_;
  runtime::BlockingPool pool_{1};
  std::shared_ptr<session::SharedDevicePolicyState> live_ = std::make_shared<session::SharedDevicePolicyState>();
  std::shared_ptr<session::SharedGatewaySession> session_ = session::make_gateway_session("dev-1");
  std::optional<std::string> home_ = "/home/dev";
  // Empty unless a test fills it, so overlap refusals in the other tests come from the path itself
  // or from the installed own places.
  rules::ProtectedSources protected_;
  testing::FakeGateway kernel_;
  // Declared last and therefore destroyed first, while the pool and the sleeper it points to still
  // exist.
  std::unique_ptr<DevLightWorkspaceDeliverHandler> handler_;
};

TEST_F(DevLightDeliver, WritesTheRedeemedDownloadAndAnswersTheVerifiedResult) {
  serve(body_of(100000));
  // An upper-case digest tells two uses apart: the redemption must pass it on as given, while the
  // result must show it lower-cased.
  const std::string upper = [] {
    std::string s = testing::generated_sha256(100000);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // src does not exist yet, so the delivery also has to make the folder.
  const std::string out = deliver(write_payload(100000, "src/app.ts", upper));
  EXPECT_EQ(out, "completed: "
                 R"({"code":"devlight.workspace.deliver.verified","evidence":{"checks":[)"
                 R"({"name":"confinement","status":"passed"},{"name":"secret-denylist","status":"passed"},)"
                 R"({"name":"protected-root-nonoverlap","status":"passed"}],)"
                 R"("verifiedAt":"2026-05-28T20:26:40.123Z","verifier":"drovane-nq"},"outcome":"confirmed",)"
                 R"("result":{"deliveryId":"delivery-0001","disposition":"written","op":"write",)"
                 R"("relativePath":"src/app.ts","rootId":"dev-light-workspace","sha256":")" +
                     testing::generated_sha256(100000) + R"(","sizeBytes":100000},"retry":"none"})");
  // Read in binary and compared in full, so the check rests on the bytes themselves and not on the
  // digest reported in the answer.
  std::ifstream in(root_ / "src" / "app.ts", std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, testing::generated_bytes(0, 100000));

  // The redemption: the capability token, the body members in their order
  // with the digest as given; the download goes without our credentials.
  ASSERT_EQ(redemptions().size(), 1u);
  const RecordedRequest r = redemptions()[0];
  EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(kCapability));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Compared as one string, because the order of the members is part of what is checked.
  EXPECT_EQ(r.body, R"({"downloadSessionToken":")" + std::string(kToken) +
                        R"(","deliveryId":"delivery-0001","rootId":"dev-light-workspace","relativePath":"src/app.ts",)"
                        R"("sha256":")" + upper + R"(","sizeBytes":100000})");
  ASSERT_EQ(downloads().size(), 1u);
  // The capability token belongs to the kernel; the download address must work without it.
  EXPECT_EQ(downloads()[0].header("Authorization"), std::nullopt);

  // The same bytes again: present; other bytes at the target: a conflict.
  EXPECT_EQ(disposition(deliver(write_payload(100000))), "already_present");
  // The new body and the new payload agree with each other, so only the file already standing at
  // src/app.ts can be the reason for the refusal.
  serve(body_of(5000));
  EXPECT_EQ(deliver(write_payload(5000)),
            "devlight.workspace.deliver.conflict after_fix: conflict-different-bytes: " +
                (root_ / "src" / "app.ts").string());
}

// Each refusal is compared in full, so the table fixes the wording as well as which rule speaks
// first when several are broken.
TEST_F(DevLightDeliver, PayloadAndFieldRules) {
  const std::string base = R"("deliveryId":"delivery-0001","rootId":"dev-light-workspace")";
  // The pieces begin with a comma so that they can be appended to `base` in whatever combination a
  // case needs.
  const std::string tok = R"(,"downloadSessionToken":")" + std::string(kToken) + R"(")";
  // Well formed with its 64 hex digits, but not the digest of a served body; it serves only to get
  // past the format rule.
  const std::string sha = R"(,"sha256":")" + std::string(64, 'a') + R"(")";
  const std::string prefix = "invalid: devlight.workspace.deliver payload invalid: ";
  struct Case {
    std::string payload;
    // Empty marks the one case of which only the beginning of the answer is compared.
    std::string expected;
  };
  // The write cases show the order of the rules: with token, digest and size all absent the token
  // is named; with the token given, the digest; with both, the size. A digest "xyz" is refused as
  // invalid although the size is missing too. 5368709121 is one byte over 5 GiB (5 x 1073741824 =
  // 5368709120).
  const Case cases[] = {
      {"{" + base + R"(,"relativePath":"a.txt","mode":1})",
       prefix + "unknown field `mode`, expected one of `deliveryId`, `rootId`, "
                "`relativePath`, `op`, "
                "`downloadSessionToken`, `sha256`, `sizeBytes`"},
      {"{" + base + R"(,"relativePath":"a.txt","relativePath":"b.txt"})",
       prefix + "duplicate field `relativePath`"},
      {"null", prefix + "invalid type: null, expected struct "
                        "DevLightWorkspaceDeliverPayload"},
      {R"(["delivery-0001","dev-light-workspace"])",
       prefix + "invalid length 2, expected struct "
                "DevLightWorkspaceDeliverPayload with 7 elements"},
      {"{" + base + R"(,"relativePath":"a.txt","op":null})",
       ""}, // op must be a string: checked below
      {"{" + base + R"(,"relativePath":"a.txt","op":"Write"})",
       prefix + "op must be write or delete"},
      {R"({"deliveryId":"short-7","rootId":"dev-light-workspace","relativePath":"a.txt"})",
       prefix + "deliveryId invalid"},
      {R"({"deliveryId":"has space","rootId":"dev-light-workspace","relativePath":"a.txt"})",
       prefix + "deliveryId invalid"},
      {R"({"deliveryId":"delivery-0001","rootId":"docs","relativePath":"a.txt"})",
       prefix + "rootId must be dev-light-workspace"},
      {"{" + base + R"(,"relativePath":"a\\b"})",
       prefix + "relativePath invalid"},
      {"{" + base + R"(,"relativePath":"/a"})",
       prefix + "relativePath invalid"},
      {"{" + base + R"(,"relativePath":"a/../b"})",
       prefix + "relativePath invalid"},
      {"{" + base + R"(,"relativePath":")" + std::string(1025, 'a') + R"("})",
       prefix + "relativePath invalid"},
      {"{" + base + R"(,"relativePath":"a.txt"})",
       prefix + "downloadSessionToken required for op=write"},
      {"{" + base +
           R"(,"relativePath":"a.txt","downloadSessionToken":"short"})",
       prefix + "downloadSessionToken invalid"},
      {"{" + base + R"(,"relativePath":"a.txt")" + tok + "}",
       prefix + "sha256 required for op=write"},
      {"{" + base + R"(,"relativePath":"a.txt","sha256":"xyz")" + tok + "}",
       prefix + "sha256 invalid"},
      {"{" + base + R"(,"relativePath":"a.txt")" + tok + sha + "}",
       prefix + "sizeBytes required for op=write"},
      {"{" + base + R"(,"relativePath":"a.txt","sizeBytes":5368709121)" + tok +
           sha + "}",
       prefix + "sizeBytes exceeds 5 GiB"},
      {"{" + base + R"(,"relativePath":"a.txt","op":"delete")" + tok + "}",
       prefix + "downloadSessionToken forbidden for op=delete"},
      {"{" + base + R"(,"relativePath":"a.txt","op":"delete")" + sha + "}",
       prefix + "sha256 forbidden for op=delete"},
      {"{" + base + R"(,"relativePath":"a.txt","op":"delete","sizeBytes":0})",
       prefix + "sizeBytes forbidden for op=delete"},
  };
  for (const Case& c : cases) {
    // For a null `op` the reader's text has to begin with "invalid type: null"; the remainder of
    // the message is left open.
    if (c.expected.empty()) {
      EXPECT_TRUE(deliver(c.payload).starts_with(prefix + "invalid type: null")) << c.payload;
    } else {
      EXPECT_EQ(deliver(c.payload), c.expected) << c.payload;
    }
  }
  // The largest size passes the rules (and is then refused by the kernel
  // double, which has no route yet); a null digest on a delete is absent.
  const std::string largest = "{" + base + R"(,"relativePath":"a.txt","sizeBytes":5368709120)" + tok + sha + "}";
  // The 404 comes from the gateway, which proves that the payload got through all the field rules
  // and reached the redemption.
  EXPECT_EQ(deliver(largest), "devlight.workspace.deliver.redeem_failed safe: redeem rejected with HTTP 404");
  EXPECT_EQ(disposition(deliver(delete_payload("gone.txt", R"(,"sha256":null)"))), "already_absent");
  // A 128-byte id of every allowed character passes.
  std::string id = "aZ09-.:_";
  while (id.size() < 128) id += "x";
  // The eight characters above and 120 times "x" make the 128 bytes. A delete is enough to see the
  // id accepted, as it needs neither token nor download.
  EXPECT_EQ(disposition(deliver(R"({"deliveryId":")" + id +
                                R"(","rootId":"dev-light-workspace","relativePath":"x","op":"delete"})")),
            "already_absent");
  // The payload is a valid delete, so the command kind alone causes the refusal.
  EXPECT_EQ(deliver(delete_payload("x"), "p1", command::DeviceCommandKind::FileDeliver),
            "invalid: DevLightWorkspaceDeliverHandler received the wrong command kind");
  // The one redemption is that of the largest size: no refused payload and no delete reached the
  // kernel.
  EXPECT_TRUE(redemptions().size() == 1u);
}

// The first command breaks two rules at once, a denied path and a missing project id, and must be
// answered with the first. The second has a harmless path and so gets as far as the project check.
TEST_F(DevLightDeliver, SecretsAreRefusedBeforeTheProjectIsLookedAt) {
  EXPECT_EQ(deliver(delete_payload("config/.env"), std::nullopt),
            "devlight.workspace.deliver.secret_denied after_fix: relativePath rejected by secret denylist: "
            "segment `.env` is a credential file");
  EXPECT_EQ(deliver(delete_payload("config/app.json"), std::nullopt),
            "invalid: devlight.workspace.deliver requires command.project_id");
  // An empty project id is treated like a missing one.
  EXPECT_EQ(deliver(delete_payload("config/app.json"), ""),
            "invalid: devlight.workspace.deliver requires command.project_id");
}

// A workspace in a home folder must not hand out a login: no key may be
// written to a key folder, and no workspace may lie in one.
TEST_F(DevLightDeliver, NoKeyIsWrittenToAKeyFolderAndNoRootLiesInOne) {
  // The download is made ready so that a write slipping past the rules would really succeed and be
  // noticed on disk.
  serve(body_of(10));
  const std::string denied = "devlight.workspace.deliver.secret_denied after_fix: relativePath rejected by secret "
                             "denylist: ";
  EXPECT_EQ(deliver(write_payload(10, ".ssh/authorized_keys")), denied + "segment `.ssh` is a key folder");
  EXPECT_EQ(deliver(write_payload(10, "authorized_keys")), denied + "segment `authorized_keys` is a credential file");
  // The segment named is `config`, not `.git`. The name alone does not decide: a folder `config`
  // passes in config/app.json in the test above.
  EXPECT_EQ(deliver(write_payload(10, "sub/.git/config")), denied + "segment `config` is a credential file");
  // Not even the folder may be left behind, since the refusal comes before the disk is touched.
  EXPECT_FALSE(fs::exists(root_ / ".ssh"));

  // Here the path inside the workspace is harmless and the root itself is wrong. Neither
  // protected_ nor home_ names this folder; the `.ssh` in the root's own path is what makes it
  // protected.
  const fs::path in_keys = root_ / ".ssh" / "ws";
  fs::create_directories(in_keys);
  assign(R"({"workspaceRoot":")" + in_keys.string() + R"("})");
  EXPECT_EQ(deliver(write_payload(10, "notes.txt")),
            "refused: devlight.workspace.deliver root overlaps a drovane protected root (protected-overlap: " +
                in_keys.string() + " vs " + (root_ / ".ssh").string() + ")");
  EXPECT_FALSE(fs::exists(in_keys / "notes.txt"));
  // Covers all four writes above: each was refused before the download token was redeemed.
  EXPECT_TRUE(redemptions().empty());
}

TEST_F(DevLightDeliver, RootsAreAuthorisedByTheLiveSetAndKeptOffProtectedFolders) {
  const std::string unauthorised = "refused: devlight.workspace.deliver root is not authorized by the live module set";
  // A config that is null, one that is not an object, a root that is not a text and a blank root:
  // all four count as no assignment at all. Deletes are used because they need no session and no
  // kernel.
  for (const char* config : {"null", "[]", R"({"workspaceRoot":5})", R"({"workspaceRoot":"  "})"}) {
    assign(config);
    EXPECT_EQ(deliver(delete_payload("a.txt")), unauthorised) << config;
  }
  // Two identical assignments.
  records::DesiredModule m;
  // Built by hand because assign() can only place a single module.
  m.module_id = std::string(watch::kModuleId);
  m.project_id = "p1";
  m.module_config = *json::parse(R"({"workspaceRoot":")" + root_.string() + R"("})");
  // Both entries name the same folder, yet the root is refused: exactly one assignment must fit,
  // and duplicates are not merged.
  vesk::testing::run_async(live_->update([m](session::DevicePolicyState& s) { s.admitted_modules = {m, m}; }));
  EXPECT_EQ(deliver(delete_payload("a.txt")), unauthorised);
  // A relative root without a home folder.
  assign(R"({"workspaceRoot":"ws"})");
  // A relative root is resolved against the home folder, so without one there is no folder to
  // authorise. The handler already exists; it notices the change because it asks for the home
  // folder at every command.
  home_.reset();
  EXPECT_EQ(deliver(delete_payload("a.txt")), unauthorised);

  // A root "/" holds every protected folder; refused for deletes and writes
  // alike, before anything reaches the kernel.
  assign(R"({"workspaceRoot":"/"})");
  // The overlap counts in this direction too: here the protected folder lies below the root,
  // whereas in the key folder test the root lies inside the protected one.
  protected_.protected_dirs = root_.string();
  const std::string overlap = "refused: devlight.workspace.deliver root overlaps a drovane protected root "
                              "(protected-overlap: / vs " + root_.string() + ")";
  EXPECT_EQ(deliver(delete_payload("a.txt")), overlap);
  serve(body_of(10));
  EXPECT_EQ(deliver(write_payload(10)), overlap);
  // The write had a valid token and a served download, so the overlap alone kept it from the
  // kernel.
  EXPECT_TRUE(redemptions().empty());
}

// A root configured with a trailing separator names the same folder, as it
// does for the push and the alignment.
TEST_F(DevLightDeliver, ARootWrittenWithATrailingSeparatorIsDeliveredInto) {
  assign(R"({"workspaceRoot":")" + root_.string() + R"(/"})");
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // the delivery looks at it.
  std::ofstream(root_ / "old.txt") << "old";
  // Both operations are tried because each must cope with the separator at the end of the root.
  EXPECT_EQ(disposition(deliver(delete_payload("old.txt"))), "deleted");
  EXPECT_FALSE(fs::exists(root_ / "old.txt"));
  serve(body_of(10));
  EXPECT_EQ(disposition(deliver(write_payload(10))), "written");
  EXPECT_TRUE(fs::exists(root_ / "src/app.ts"));
}

TEST_F(DevLightDeliver, DeleteRemovesOneRegularFileWithoutTheSession) {
  // Takes away the capability token first, so that every delete below shows it needs none.
  vesk::testing::run_async(session_->update([](session::GatewaySession& s) { s.capability_token.reset(); }));
  fs::create_directories(root_ / "dir");
  std::ofstream(root_ / "dir" / "old.txt") << "old";
  // Points to the file that is deleted next, so by the time "link" itself is to be deleted it
  // leads nowhere.
  fs::create_symlink(root_ / "dir" / "old.txt", root_ / "link");
  const std::string out = deliver(delete_payload("dir/old.txt"));
  EXPECT_EQ(disposition(out), "deleted");
  // A delete has no content to vouch for, so its result leaves both members out entirely.
  EXPECT_FALSE(out.find("sha256") != std::string::npos || out.find("sizeBytes") != std::string::npos) << out;
  EXPECT_FALSE(fs::exists(root_ / "dir" / "old.txt"));
  // Repeating a delete completes instead of failing, so a command delivered twice does no harm.
  EXPECT_EQ(disposition(deliver(delete_payload("dir/old.txt"))), "already_absent");
  // A folder and a link are not regular files, and a delete takes away nothing else.
  EXPECT_TRUE(deliver(delete_payload("dir")).starts_with("devlight.workspace.deliver.path_rejected after_fix: "));
  EXPECT_TRUE(deliver(delete_payload("link")).starts_with("devlight.workspace.deliver.path_rejected after_fix: "));
  // is_symlink looks at the link itself; exists would follow it to the deleted file and report
  // false even though the link still stands.
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));

  // A write, though, needs the capability token.
  serve(body_of(10));
  EXPECT_EQ(deliver(write_payload(10)), "devlight.workspace.deliver.session_unavailable after_fix: "
                                        "live device capability session unavailable");
  // The missing token is noticed before a request is sent.
  EXPECT_TRUE(redemptions().empty());
}

TEST_F(DevLightDeliver, KernelAndDownloadOutcomes) {
  // Being constexpr, it can be used in the lambdas below that capture nothing.
  constexpr std::uint64_t n = 4096;
  struct Case {
    std::string name;
    // Only installs routes; the command is the same in every case, so the outcome depends on the
    // gateway alone.
    std::function<void()> arrange;
    std::string expected;
  };
  // Starts from a correct body of 4096 bytes and lets the case spoil one property, so that nothing
  // else can explain the outcome.
  const auto body = [](std::function<void(GeneratedBody&)> edit) {
    GeneratedBody b = body_of(n);
    edit(b);
    return b;
  };
  const std::string redeem = "devlight.workspace.deliver.redeem_failed safe: ";
  // A wrong length is caught in two places. If the download states it, a differing number (4095 or
  // 40960) is refused from the head alone. If it is unstated, as in the chunked case, the write
  // finds the shortfall at the end: 4096 expected, 4095 received. An expiry must be a readable
  // time, but one in the past is no reason to refuse.
  const Case cases[] = {
      {"another deliveryId", [&] { serve(body_of(n), [](RedeemReply& r) { r.delivery_id = "delivery-0009"; }); },
       redeem + "redeem response binding mismatch"},
      {"another size", [&] { serve(body_of(n), [](RedeemReply& r) { r.size_bytes = 4097; }); },
       redeem + "redeem response binding mismatch"},
      {"expiry not a time", [&] { serve(body_of(n), [](RedeemReply& r) { r.expires_at = "tomorrow"; }); },
       redeem + "redeem response binding mismatch"},
      {"expiry in the past binds",
       [&] { serve(body_of(n), [](RedeemReply& r) { r.expires_at = "2001-01-01T00:00:00Z"; }); }, "written"},
      {"kernel says 403",
       [&] { kernel_.route("POST", testing::redeem_path("p1"), FakeReply::with_status(403, "no")); },
       redeem + "redeem rejected with HTTP 403"},
      {"kernel answers nonsense",
       [&] { kernel_.route("POST", testing::redeem_path("p1"), FakeReply::json(200, R"({"deliveryId":1})")); },
       redeem + "invalid redeem response"},
      {"kernel answers over 1 MiB",
       [&] {
         // 1025 times 1024 blanks are 1049600 bytes, 1024 more than the 1048576 the answer may
         // have.
         kernel_.route("POST", testing::redeem_path("p1"),
                       FakeReply::json(200, std::string(1024, ' ')).repeated(1025));
       },
       redeem + "invalid redeem response"},
      {"ftp address", [&] { serve(body_of(n), [](RedeemReply& r) { r.presigned_get_url = "ftp://h/x"; }); },
       "devlight.workspace.deliver.invalid_download_url safe: kernel returned an invalid download URL"},
      {"unparsable address", [&] { serve(body_of(n), [](RedeemReply& r) { r.presigned_get_url = "::"; }); },
       "devlight.workspace.deliver.invalid_download_url safe: kernel returned an invalid download URL"},
      {"download 404",
       [&] {
         // serve() sets both routes, and the next line changes only the download, so the
         // redemption still succeeds.
         serve(body_of(n));
         kernel_.route("GET", std::string(kDownloadPath), FakeReply::with_status(404, "gone"));
       },
       "devlight.workspace.deliver.download_rejected safe: download rejected with HTTP 404"},
      {"length one short", [&] { serve(body([](GeneratedBody& b) { b.announced_length = n - 1; })); },
       "devlight.workspace.deliver.size_mismatch safe: download Content-Length did not match sizeBytes"},
      {"length beyond", [&] { serve(body([](GeneratedBody& b) { b.announced_length = n * 10; })); },
       "devlight.workspace.deliver.size_mismatch safe: download Content-Length did not match sizeBytes"},
      {"unstated length, short body",
       [&] { serve(body([](GeneratedBody& b) { b.chunked = true; b.size = n - 1; })); },
       "devlight.workspace.deliver.size_mismatch safe: size-mismatch: expected 4096 got 4095"},
      {"download breaks off", [&] { serve(body([](GeneratedBody& b) { b.stop_at = n / 2; })); },
       "devlight.workspace.deliver.write_failed safe: io-error: download stream failed"},
  };
  for (const Case& c : cases) {
    // Without this, the file from the case that writes would stand in the way of the cases after
    // it. The root is gone as well, so the delivery has to make it again.
    fs::remove_all(root_);
    c.arrange();
    std::string out = deliver(write_payload(n));
    EXPECT_EQ(disposition(out), c.expected) << c.name;
    if (c.expected != "written") {
      // Holds also for the download that breaks off after 2048 bytes: no part of a file may appear
      // under the target's name.
      EXPECT_FALSE(fs::exists(root_ / "src" / "app.ts")) << c.name;
    }
    // Neither token nor the download address shows in what is answered.
    EXPECT_EQ(out.find(kToken), std::string::npos) << c.name;
    EXPECT_EQ(out.find(kCapability), std::string::npos) << c.name;
    // Part of the download address's query, so finding it would mean that the address had been
    // quoted in the answer.
    EXPECT_EQ(out.find("presigned"), std::string::npos) << c.name;
  }
}

TEST_F(DevLightDeliver, AnEmptyFileIsDeliveredFromAnEmptyDownload) {
  // Zero is a stated size like others: "sizeBytes":0 satisfies the rule that a write must have
  // one, and the digest is that of no bytes.
  serve(body_of(0));
  EXPECT_EQ(disposition(deliver(write_payload(0, "empty.txt"))), "written");
  EXPECT_EQ(fs::file_size(root_ / "empty.txt"), 0u);
}

TEST_F(DevLightDeliver, TheRedemptionGoesToTheKernelOriginWithTheProjectAsOneSegment) {
  // The base URL has a path, a query and a fragment, all of which must be dropped. Set before the
  // first deliver(), which then uses this handler.
  handler_ = make(kernel_.base_url() + "/some/base/?q=1#f");
  serve(body_of(10));
  EXPECT_EQ(disposition(deliver(write_payload(10))), "written");
  // Found on the plain redemption path, so nothing of "/some/base" went into the request.
  EXPECT_EQ(redemptions().size(), 1u);

  // Status 418 marks this route: had the slash been sent unencoded, the request would have missed
  // it and been answered with 404.
  kernel_.route("POST", testing::redeem_path("a%2Fb"), FakeReply::with_status(418, "teapot"));
  // The assignment of p1 does not help another project, even though the folder and the route are
  // there.
  EXPECT_EQ(deliver(write_payload(10), "a/b"), "refused: devlight.workspace.deliver root is not authorized by the "
                                               "live module set");
  // Built by hand, as assign() always uses p1.
  records::DesiredModule m;
  m.module_id = std::string(watch::kModuleId);
  m.project_id = "a/b";
  m.module_config = *json::parse(R"({"workspaceRoot":")" + root_.string() + R"("})");
  vesk::testing::run_async(live_->update([m](session::DevicePolicyState& s) { s.admitted_modules = {m}; }));
  EXPECT_EQ(deliver(write_payload(10, "other.txt"), "a/b"),
            "devlight.workspace.deliver.redeem_failed safe: redeem rejected with HTTP 418");
}

// The developer owns the folder above the workspace and, while the download
// is on its way, exchanges it atomically with a link to a folder the agent
// must not write: the delivery writes into the folder it judged, and the
// other folder receives nothing.
TEST_F(DevLightDeliver, AParentExchangedForALinkDuringTheDownloadLeadsNothingOutside) {
  // `projects` is the folder that gets exchanged; it lies above the workspace root `shop`, so the
  // root's own path changes its meaning halfway through.
  const fs::path dev = root_.parent_path() / "dev", projects = dev / "projects", shop = projects / "shop";
  const fs::path protected_folder = root_.parent_path() / "protected";
  fs::create_directories(shop / "src");
  // The same folders exist on the protected side, so a write that looked the path up again would
  // find its way and really land there.
  fs::create_directories(protected_folder / "shop" / "src");
  fs::create_directory_symlink(protected_folder, dev / "elsewhere");
  assign(R"({"workspaceRoot":")" + shop.string() + R"("})");
  serve(body_of(1000));
  // Set by the responder while deliver() is running and read only after it has returned.
  bool exchanged = false;
  // Replaces the download route from serve() and keeps the redemption. By the time this runs, the
  // target has been judged and the writing has yet to come.
  kernel_.route("GET", std::string(kDownloadPath), testing::Responder([&](const RecordedRequest&) {
                  // Both names change hands in a single step: at no moment is `projects` missing,
                  // which might otherwise make the delivery fail for a different reason.
                  exchanged = ::renameat2(AT_FDCWD, projects.c_str(), AT_FDCWD, (dev / "elsewhere").c_str(),
                                          RENAME_EXCHANGE) == 0;
                  return FakeReply::generated_body(body_of(1000));
                }));

  const std::string out = deliver(write_payload(1000, "src/planted.sh"));

  // Without the exchange, the checks below would hold for an ordinary delivery and prove nothing.
  ASSERT_TRUE(exchanged);
  EXPECT_FALSE(fs::exists(protected_folder / "shop" / "src" / "planted.sh"));
  // The two entries are shop and shop/src; the count would also reveal a leftover under another
  // name.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(protected_folder), fs::recursive_directory_iterator()), 2);
  // The name "projects" is the link now; the folder judged is under the other name.
  EXPECT_EQ(disposition(out), "written") << out;
  EXPECT_TRUE(fs::exists(dev / "elsewhere" / "shop" / "src" / "planted.sh"));
}

// The coding tool's login (a workspace that is a home holds it) renamed
// onto the target's folder while the download runs, after the target was
// judged: the delivery lands in the folder it judged or nowhere, never in
// the agent's own place.
TEST_F(DevLightDeliver, AnOwnPlaceMovedOntoTheWayDuringTheDownloadIsNeverWritten) {
  fs::create_directories(root_ / ".claude");
  std::ofstream(root_ / ".claude" / "settings.json") << "login";
  auto places = std::make_shared<platform::fs::OwnPlaces>();
  // Registered under the name .claude, while the payload names "later": the place has to be
  // recognised after it has changed its name.
  places->add_folder(root_ / ".claude");
  platform::fs::install_own_places(places);
  // The installed places apply beyond this test's own objects, so they are taken back when the
  // scope ends, also when an ASSERT leaves the test early.
  struct Installed {
    ~Installed() { platform::fs::install_own_places(nullptr); }
  } installed;
  serve(body_of(1000));
  bool moved = false;
  kernel_.route("GET", std::string(kDownloadPath), testing::Responder([&](const RecordedRequest&) {
                  // "later" does not exist when the command starts; the rename puts the agent's
                  // folder exactly where the delivery would have to make one.
                  moved = ::rename((root_ / ".claude").c_str(), (root_ / "later").c_str()) == 0;
                  return FakeReply::generated_body(body_of(1000));
                }));

  const std::string out = deliver(write_payload(1000, "later/x.json"));

  ASSERT_TRUE(moved);
  EXPECT_FALSE(fs::exists(root_ / "later" / "x.json"));
  // Only settings.json is left, so no temporary file was dropped there either.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "later"), fs::directory_iterator()), 1);
  EXPECT_TRUE(out.starts_with("devlight.workspace.deliver.path_rejected after_fix: ")) << out;
  // The code alone also covers other path faults; this text shows that the overlap with the own
  // place was the reason.
  EXPECT_NE(out.find("protected-overlap: "), std::string::npos) << out;
}

// A folder holding one of the agent's files (still to be made, or standing
// with the delivered bytes or others) moved onto the target's folder while
// the download runs, after the target's name was judged in the folder that
// stood there then: the name is judged again in the folder the delivery
// lands in, so the place is neither made nor read (an "already present"
// would tell that it holds the delivered bytes), and it is left as it was.
TEST_F(DevLightDeliver, AnOwnFileMovedUnderTheTargetsNameDuringTheDownloadIsNeitherMadeNorRead) {
  struct Case {
    const char* name;
    std::optional<std::string> place_holds;  // none: the place is still to be made
  };
  // The last two differ only in content, both being 1000 bytes long. Were the place read, one
  // would answer "already present" and the other a conflict; all three must give the same refusal.
  const std::vector<Case> cases = {
      {"a place still to be made", std::nullopt},
      {"a place holding the delivered bytes", testing::generated_bytes(0, 1000)},
      {"a place holding other bytes", std::string(1000, 'k')},
  };
  auto places = std::make_shared<platform::fs::OwnPlaces>();
  // Every case has its own pair of folders, since each run renames them, and all places are
  // registered before the list is installed.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path keep = root_ / ("keep" + std::to_string(i));
    fs::create_directories(keep);
    fs::create_directories(root_ / ("later" + std::to_string(i)));
    if (cases[i].place_holds) std::ofstream(keep / "store.json") << *cases[i].place_holds;
    // Registered in the first case too, where the file does not exist: a place is protected by its
    // name before it is made.
    places->add_file(keep / "store.json");
  }
  platform::fs::install_own_places(places);
  struct Installed {
    ~Installed() { platform::fs::install_own_places(nullptr); }
  } installed;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path keep = root_ / ("keep" + std::to_string(i));
    const fs::path later = root_ / ("later" + std::to_string(i));
    serve(body_of(1000));
    bool moved = false;
    kernel_.route("GET", std::string(kDownloadPath), testing::Responder([&](const RecordedRequest&) {
                    // Two steps, because a rename cannot replace a folder that has content: the
                    // judged folder is first moved aside, then `keep` takes its name. `moved` is
                    // true only if both worked.
                    moved = ::rename(later.c_str(), (root_ / ("was-later" + std::to_string(i))).c_str()) == 0 &&
                            ::rename(keep.c_str(), later.c_str()) == 0;
                    return FakeReply::generated_body(body_of(1000));
                  }));

    const std::string out = deliver(write_payload(1000, "later" + std::to_string(i) + "/store.json"));

    ASSERT_TRUE(moved);
    EXPECT_TRUE(out.starts_with("devlight.workspace.deliver.path_rejected after_fix: ")) << out;
    EXPECT_NE(out.find("protected-overlap: "), std::string::npos) << out;
    // Compares the content as it was before, or for the first case the absence of the file.
    EXPECT_EQ(vesk::testing::TempDir::read(later / "store.json"), cases[i].place_holds);
    // One entry where the place held something, none where it was still to be made; a temporary
    // file would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(later), fs::directory_iterator()), cases[i].place_holds ? 1 : 0);
  }
}

// A workspace of another user: the delivery writes as that user, so what it
// makes is theirs with the ordinary modes, and a folder of root's there that
// the user could not write into receives nothing.
TEST_F(DevLightDeliver, TheDeliveryWritesAsTheWorkspacesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the workspace to another user";
  const uid_t owner = vesk::testing::own_test_uid(0);
  ASSERT_EQ(::chown(root_.c_str(), owner, owner), 0);
  // Made after the chown and by root, so it stays root's. With mode 0700 the workspace's owner can
  // neither enter it nor write there.
  fs::create_directory(root_ / "locked");
  ASSERT_EQ(::chmod((root_ / "locked").c_str(), 0700), 0);
  serve(body_of(100));

  EXPECT_EQ(disposition(deliver(write_payload(100, "src/app.ts"))), "written");
  // The folder the delivery made on the way is checked like the file: it too must belong to the
  // owner and not to root.
  for (const auto& [path, mode] : {std::pair{root_ / "src", 0755u}, std::pair{root_ / "src" / "app.ts", 0644u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, owner) << path;
    EXPECT_EQ(st.st_gid, owner) << path;
    // The mask keeps the set-id and sticky bits along with the permissions, so an unexpected one
    // would fail the comparison.
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }

  // The test runs as root, which could write here without trouble; the failure therefore shows
  // that the delivery acted with the owner's rights.
  const std::string refused = deliver(write_payload(100, "locked/app.ts"));
  EXPECT_TRUE(refused.starts_with("devlight.workspace.deliver.write_failed ")) << refused;
  EXPECT_TRUE(fs::is_empty(root_ / "locked"));
}

}  // namespace
// The developer, as themselves, replaces the folder above their workspace
// with a link to root's folders holding an empty folder of the root's name,
// before the command: neither a write nor a delete is made there, nothing
// is redeemed or downloaded, and the refusal names the link and why.
TEST_F(DevLightDeliver, AFolderAboveTheRootRePointedByItsDeveloperIsRefusedAndNothingWrittenThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a developer";
  const uid_t kDev = vesk::testing::own_test_uid(0);
  const fs::path base = root_.parent_path();
  const fs::path dev = base / "dev", projects = dev / "projects", shop = projects / "shop";
  fs::create_directories(shop);
  // The developer has to pass through the temporary folder to reach `dev`, so it is opened to
  // others for reading and entering.
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  // Renaming `projects` needs write permission in `dev`, so the developer must own the folders
  // above the workspace too.
  for (const fs::path& p : {dev, projects, shop}) ASSERT_EQ(::chown(p.c_str(), kDev, kDev), 0);
  const fs::path system = base / "system";
  // Gives the root's path a real, empty folder to end in after the exchange, so the refusal cannot
  // be due to a missing root.
  fs::create_directories(system / "shop");
  // Done under the developer's uid so that the link belongs to them: the owner of the link is what
  // the refusal rests on.
  ASSERT_TRUE(vesk::testing::run_as_user(kDev, kDev, [&] {
    return ::rename(projects.c_str(), (dev / "projects.mine").c_str()) == 0 &&
           ::symlink(system.c_str(), projects.c_str()) == 0;
  }));
  assign(R"({"workspaceRoot":")" + shop.string() + R"("})");
  // Everything a write needs is in place, so only the judgement of the link can stop it.
  serve(body_of(100));
  const std::string refusal = "devlight.workspace.deliver.path_rejected after_fix: root-escape: workspace root " + shop.string() +
                              " refused: link " + projects.string() + " is not owned by root";
  EXPECT_EQ(deliver(write_payload(100, "delivered.sh")), refusal);
  // The same text as for the write, although there is no such file: the root is judged before the
  // target is looked for, so the answer is not "already_absent".
  EXPECT_EQ(deliver(delete_payload("delivered.sh")), refusal);
  EXPECT_TRUE(fs::is_empty(system / "shop"));
  EXPECT_TRUE(redemptions().empty());
  EXPECT_TRUE(downloads().empty());
}

}  // namespace vesk::dev_light::deliver_command
