/*
 * Runs the deliver handler end to end against a fake gateway that plays both the kernel's redeem
 * route and the download host, with the outcome flattened to one line of text for comparing. A
 * test sets up the two routes with serve, passes a command through deliver or start, then looks at
 * the files under the root, the provenance journal and the recorded requests. The handler is built
 * at the first delivery and kept, so its settings have to be chosen before that. Leases and stalls
 * are timed by the harness clock, which a test moves by hand.
 */
#include "host-agent/file-deliver/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/digest/digest.h"
#include "base/runtime/sleep.h"
#include "client-core/fs-provenance/provenance.h"
#include "client-core/handlers/tests/describe.h"
#include "client-core/session/gateway_session.h"
#include "client-core/session/state.h"
#include "host-agent/file-ops/tests/file_command_fixture.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_harness.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::file_deliver {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using command::DeviceCommandKind;
using testing::FakeReply;
using testing::GeneratedBody;
using testing::RecordedRequest;
using testing::RedeemReply;
using handlers::testing::describe_coded;

// 39 characters long, because the payload rules refuse a token of 31 characters and accept one of
// 32.
constexpr std::string_view kToken = "download-session-token-0123456789abcdef";
constexpr std::string_view kCapability = "capability-token-of-dev-1";
// Kept apart from the query because the fake gateway's download route is registered by path alone,
// while the address handed to the handler carries both.
constexpr std::string_view kDownloadPath = "/bucket/object";
constexpr std::string_view kDownloadQuery = "?signature=presigned-secret";

// Joins the members as raw text, so a path or digest passed in must not need JSON escaping. An
// empty digest is replaced by that of the generated body of the same size, which makes the default
// payload agree with what body_of serves.
std::string payload(std::uint64_t size, std::string relative_path = "out/report.bin",
                    std::string sha256 = {}) {
  if (sha256.empty()) sha256 = testing::generated_sha256(size);
  return R"({"deliveryId":"delivery-0001","downloadSessionToken":")" + std::string(kToken) +
         R"(","rootId":"docs","relativePath":")" + relative_path + R"(","sha256":")" + sha256 +
         R"(","sizeBytes":)" + std::to_string(size) + "}";
}

// Holds one handler, one fake kernel and one harness for the length of a test, so requests, files
// and journal entries add up across deliveries unless the test clears them.
class FileDeliver : public ::testing::Test, protected file_ops::testing::FileCommandFixture {
 protected:
  FileDeliver() {
    // 1780000000123 ms is 2026-05-28T20:26:40.123Z; with the hour added below, the clock reads
    // 21:26:40.123, the verifiedAt that the first test expects.
    clock().set(std::chrono::system_clock::time_point(std::chrono::milliseconds(1780000000123)));
    clock().advance(1h);
    // Redemption sends this token as its bearer. Once it is reset, a delivery ends in
    // session_unavailable instead.
    vesk::testing::run_async(session()->update([](session::GatewaySession& s) {
      s.capability_token = std::string(kCapability);
    }));
    // Has to follow the clock changes above: a stamp taken earlier would count the added hour as
    // time already spent since the pull.
    stamp_pull();
  }

  FakeClock& clock() { return harness_.clock(); }
  // The command loop's stamp of the pull that brings the next command: now.
  void stamp_pull() {
    // The wall time and the steady reading are taken together, with no clock movement between
    // them, so that both halves of the anchor describe the same instant.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock().now().time_since_epoch());
    pull_started_ = handlers::TimeAnchor{ms.count(), clock().steady_now()};
  }

  // Builds a handler on the fixture's own session, policy, pool and sleeper, so later changes to
  // the session or policy reach a handler that already exists. A failed create is reported as a
  // test failure with its message and gives a null pointer.
  std::unique_ptr<FileDeliverHandler> make(std::string kernel_base_url) {
    DeliverContext context;
    context.kernel_base_url = std::move(kernel_base_url);
    context.provenance_dir = provenance_folder();
    context.policy_state = live();
    context.session = session();
    context.blocking = &pool();
    context.sleeper = &harness_.sleeper();
    // Read once, at construction: a test that wants another limit sets stall_limit_ before its
    // first delivery.
    context.download_stall_limit = stall_limit_;
    Result<std::unique_ptr<FileDeliverHandler>> h = FileDeliverHandler::create(std::move(context));
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? std::move(h).value() : nullptr;
  }

  std::string download_url() const { return kernel_.base_url() + std::string(kDownloadPath) + std::string(kDownloadQuery); }

  // The kernel answers every redemption of p1, bound to it, pointing at the
  // download route; `edit` may change the answer.
  void serve(GeneratedBody body, std::function<void(RedeemReply&)> edit = {}) {
    // The responder keeps its own copy of edit and builds a fresh reply from each request, so an
    // unedited reply is bound to whatever that request named. The edit runs last and can therefore
    // break a single member of an otherwise matching answer.
    kernel_.route("POST", testing::redeem_path("p1"), testing::Responder([this, edit](const RecordedRequest& r) {
                    RedeemReply reply = RedeemReply::answering(r, download_url());
                    if (edit) edit(reply);
                    return FakeReply::json(200, reply.json());
                  }));
    kernel_.route("GET", std::string(kDownloadPath), FakeReply::generated_body(body));
  }
  static GeneratedBody body_of(std::uint64_t size) {
    GeneratedBody b;
    b.size = size;
    b.piece_bytes = 64 * 1024;
    return b;
  }

  command::DeviceCommand deliver_command(const std::string& body, const std::string& id = "cmd-1") {
    return command(DeviceCommandKind::FileDeliver, body, id);
  }
  // Runs the command to its end and returns the outcome as text. A coded error reads as code,
  // retry word and message, as in "file.deliver.redeem_failed safe: invalid redeem response";
  // other outcomes begin with a word such as "completed", "invalid" or "refused".
  std::string deliver(const command::DeviceCommand& cmd) {
    if (!handler_) handler_ = make(kernel_.base_url());
    return describe_coded(vesk::testing::run_async(handler_->handle(cmd, handlers::Dispatch{pull_started_, {}})));
  }
  std::string deliver(const std::string& body) { return deliver(deliver_command(body)); }

  // For the stalls: runs the command on the harness while the test moves
  // the clock.
  void start(const command::DeviceCommand& cmd) {
    if (!handler_) handler_ = make(kernel_.base_url());
    // Kept in a member because the coroutine goes on using the command after start has returned
    // and the caller's own copy may be gone.
    command_ = cmd;
    harness_.spawn([this]() -> asio::awaitable<void> {
      auto handling = handler_->handle(command_, handlers::Dispatch{pull_started_, {}});
      outcome_ = describe_coded(co_await std::move(handling));
    });
  }

  // Bytes in the temporary files below the root: named ones, and unnamed
  // ones this process holds open (shown by the kernel as "#<inode>").
  std::uint64_t temporary_bytes() const {
    // Counts bytes in both kinds of temporary file, so a test can watch a download grow and later
    // prove that nothing is left, either on disk or held open.
    std::uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      if (e.path().filename().string().ends_with(".deliver.tmp")) n += e.file_size();
    }
    std::set<std::string> counted;  // a file may be open more than once
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // For an open file without a name, the link reads as its former path followed by "
      // (deleted)". The slash after the root keeps out a sibling folder whose name merely begins
      // with the root's name.
      const std::string held = fs::read_symlink(e.path(), ec).string();
      if (ec || !held.starts_with(root().string() + "/") || !held.ends_with(" (deleted)")) continue;
      // Asks through the descriptor's link, which still leads to the open file although its path
      // no longer exists. A descriptor closed since the listing gives an error and is skipped.
      const std::uintmax_t size = fs::file_size(e.path(), ec);
      if (!ec && counted.insert(held).second) n += size;
    }
    return n;
  }

  // Sees the redeem route of project p1 and no other, so a test with a different project id has to
  // look at all requests.
  std::vector<RecordedRequest> redemptions() const { return kernel_.requests_to("POST", testing::redeem_path("p1")); }

  vesk::testing::LoopHarness harness_;
  // What the command loop hands the handler with the next command.
  std::optional<handlers::TimeAnchor> pull_started_;
  testing::FakeGateway kernel_;
  // Declared after the harness and the fake kernel, so it is destroyed before them; the handler
  // holds a pointer to the harness's sleeper.
  std::unique_ptr<FileDeliverHandler> handler_;
  command::DeviceCommand command_;
  // Empty while a command begun by start is still running; the stall test waits for it to be
  // filled.
  std::optional<std::string> outcome_;
  std::chrono::milliseconds stall_limit_ = 60s;
};

TEST_F(FileDeliver, RedeemsDownloadsWritesAndRecordsTheFile) {
  // 3145745 bytes, which is 48 pieces of 64 KiB and 17 bytes more, so the body does not end on a
  // piece boundary.
  const std::uint64_t size = 3 * 1024 * 1024 + 17;
  serve(body_of(size));
  vesk::testing::LogCapture logs;
  const std::string sha = testing::generated_sha256(size);
  // The digest is given in upper case to pin down where case is kept: the redemption repeats it as
  // received, while the result and the journal carry it in lower case.
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(deliver(payload(size, "out/report.bin", upper)),
            R"(completed: {"code":"file.deliver.verified","evidence":{"checks":[{"name":"sizeBytes","status":"passed"},)"
            R"({"name":"sha256","status":"passed"},{"name":"content-addressed-commit","status":"passed"}],)"
            R"("verifiedAt":"2026-05-28T21:26:40.123Z","verifier":"drovane-nq"},"outcome":"confirmed",)"
            R"("result":{"deliveryId":"delivery-0001","disposition":"written","relativePath":"out/report.bin",)"
            R"("rootId":"docs","sha256":")" + sha + R"(","sizeBytes":)" + std::to_string(size) + R"(},"retry":"none"})");
  EXPECT_EQ(sha256_hex(*vesk::testing::TempDir::read(root() / "out" / "report.bin")), sha);

  // The redemption: the token as bearer, the payload's members in order.
  const auto sent = redemptions();
  // Stops the test here if the count is wrong, since the lines below index the first element.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(kCapability));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"downloadSessionToken":")" + std::string(kToken) +
                              R"(","deliveryId":"delivery-0001","rootId":"docs","relativePath":"out/report.bin",)"
                              R"("sha256":")" + upper + R"(","sizeBytes":)" + std::to_string(size) + "}");
  const auto got = kernel_.requests_to("GET", std::string(kDownloadPath));
  ASSERT_EQ(got.size(), 1u);
  // The presigned address carries its own signature in the query, so the device's bearer token
  // must not be sent along to the download host.
  EXPECT_EQ(got[0].header("Authorization"), std::nullopt);

  // The journal names the file as the agent's, active, digest in lower case.
  const fs_provenance::ProvenanceJournal journal = this->journal();
  // The record points into the journal, which is why the journal is held in a local rather than
  // read as a temporary.
  const fs_provenance::ProvenanceRecord* record = fs_provenance::get_record(journal, "out/report.bin");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->state.kind, fs_provenance::StateKind::Active);
  EXPECT_EQ(record->sha256, sha);
  EXPECT_EQ(record->size_bytes, size);
  EXPECT_EQ(record->created_by_command_id, "cmd-1");

  // Again: redeemed and requested, not read, not recorded again.
  EXPECT_NE(deliver(deliver_command(payload(size), "cmd-2")).find(R"("disposition":"already_present")"),
            std::string::npos);
  // Two in total: the first delivery's request is still in the list, and a file already in place
  // does not spare the second redemption.
  EXPECT_EQ(redemptions().size(), 2u);
  // Still cmd-1 after cmd-2 has run, which shows that finding the file already present leaves its
  // record untouched.
  EXPECT_EQ(fs_provenance::get_record(this->journal(), "out/report.bin")->last_mutation_command_id, "cmd-1");

  // No secret reaches the log.
  for (std::string_view secret : {kToken, kCapability, kDownloadQuery}) {
    EXPECT_EQ(logs.count(secret), 0) << secret;
  }
}

TEST_F(FileDeliver, KernelAndDownloadOutcomes) {
  // A const integer with a constant initializer can be read inside the lambdas that capture
  // nothing; if n became a runtime value, they would have to capture it.
  const std::uint64_t n = 200000;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  // Replaces the redeem route alone, which is enough for the cases that end before any download is
  // requested.
  auto answer_with = [this](FakeReply reply) {
    kernel_.route("POST", testing::redeem_path("p1"), std::move(reply));
  };
  auto body = [](std::function<void(GeneratedBody&)> change) {
    GeneratedBody b = body_of(n);
    change(b);
    return b;
  };
  // A wrong announced length is refused by its header. Without one, the bytes are counted, and the
  // count stops at the first byte too many: a body of 2000000 bytes for an expected 200000 is
  // reported as 200001, the same as a body one byte too long. A broken connection is reported as a
  // stream failure, not as a size mismatch.
  const std::vector<Case> cases = {
      {"redemption refused", [&] { answer_with(FakeReply::json(403, "{}")); },
       "file.deliver.redeem_failed safe: redeem rejected with HTTP 403 Forbidden"},
      {"redemption answer too long",
       [&] { answer_with(FakeReply::json(200, R"({"x":")" + std::string(1 << 20, 'x') + R"("})")); },
       "file.deliver.redeem_failed safe: invalid redeem response"},
      {"redemption answer not a record", [&] { answer_with(FakeReply::json(200, R"({"presignedGetUrl":1})")); },
       "file.deliver.redeem_failed safe: invalid redeem response"},
      {"answer for another path (case)",
       [&] { serve(body_of(n), [](RedeemReply& r) { r.relative_path = "out/Report.bin"; }); },
       "file.deliver.redeem_failed safe: redeem response binding mismatch"},
      {"answer without an RFC 3339 expiry",
       [&] { serve(body_of(n), [](RedeemReply& r) { r.expires_at = "tomorrow"; }); },
       "file.deliver.redeem_failed safe: redeem response binding mismatch"},
      {"download address not http", [&] { serve(body_of(n), [](RedeemReply& r) { r.presigned_get_url = "ftp://h/x"; }); },
       "file.deliver.invalid_download_url safe: kernel returned an invalid download URL"},
      {"download refused",
       [&] {
         serve(body_of(n));
         // Has to come after serve, which registers the generated body on this same path and would
         // otherwise take the refusal's place.
         kernel_.route("GET", std::string(kDownloadPath), FakeReply::with_status(403, "denied"));
       },
       "file.deliver.download_rejected safe: download rejected with HTTP 403 Forbidden"},
      {"length announced one short",
       [&] { serve(body([](GeneratedBody& b) { b.announced_length = n - 1; })); },
       "file.deliver.size_mismatch safe: download Content-Length did not match sizeBytes"},
      {"length announced far beyond",
       [&] { serve(body([](GeneratedBody& b) { b.announced_length = n * 10; })); },
       "file.deliver.size_mismatch safe: download Content-Length did not match sizeBytes"},
      {"unannounced body one short",
       [&] { serve(body([](GeneratedBody& b) { b.chunked = true; b.size = n - 1; })); },
       "file.deliver.size_mismatch safe: size-mismatch: expected 200000 got 199999"},
      {"unannounced body one long",
       [&] { serve(body([](GeneratedBody& b) { b.chunked = true; b.size = n + 1; })); },
       "file.deliver.size_mismatch safe: size-mismatch: expected 200000 got 200001"},
      {"unannounced body far too long",
       [&] { serve(body([](GeneratedBody& b) { b.chunked = true; b.size = n * 10; })); },
       "file.deliver.size_mismatch safe: size-mismatch: expected 200000 got 200001"},
      {"download breaks off", [&] { serve(body([](GeneratedBody& b) { b.stop_at = n / 2; })); },
       "file.deliver.write_failed safe: io-error: download stream failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(deliver(payload(n)), c.expected);
    // The cases share one root and one target path, so a file left by one of them would also turn
    // the next one's outcome into something else.
    EXPECT_FALSE(fs::exists(root() / "out" / "report.bin"));
    // Covers unnamed files too, so the handler must have closed its temporary file by the time it
    // reports the failure.
    EXPECT_EQ(temporary_bytes(), 0u);
  }

  // Other bytes of the right size: downloaded, verified, refused.
  serve(body_of(n));
  // Well formed as a digest, so it passes the payload rules and can be found wrong only by hashing
  // the downloaded bytes.
  const std::string other(64, 'a');
  EXPECT_EQ(deliver(payload(n, "out/report.bin", other)),
            "file.deliver.hash_mismatch safe: hash-mismatch: expected " + other + " got " +
                testing::generated_sha256(n));
  // A file of other bytes already there is never replaced.
  std::ofstream(root() / "taken.bin") << "mine";
  // Size and digest are right for the served body here, so the bytes already at the target are the
  // sole reason for the conflict. The retry word is after_fix because repeating the command would
  // meet the same file.
  EXPECT_EQ(deliver(payload(n, "taken.bin")),
            "file.deliver.conflict after_fix: conflict-different-bytes: " + (root() / "taken.bin").string());
  EXPECT_EQ(vesk::testing::TempDir::read(root() / "taken.bin"), "mine");
}

TEST_F(FileDeliver, RefusalsBeforeTheNetwork) {
  serve(body_of(10));
  // Starts from a fresh valid command each time and applies one change, so each refusal can be
  // traced to that change.
  auto with = [this](std::function<void(command::DeviceCommand&)> change) {
    command::DeviceCommand c = deliver_command(payload(10));
    change(c);
    return deliver(c);
  };
  // Sets the kernel's time at serving, from which the lease's remaining window is measured:
  // notAfterMs minus servedAtMs.
  auto served_at = [](std::int64_t ms) {
    return *json::parse(R"({"currentEpoch":0,"currentGeneration":2,"servedAtMs":)" + std::to_string(ms) + "}");
  };
  EXPECT_EQ(with([](auto& c) { c.kind = DeviceCommandKind::FileMkdir; }),
            "invalid: FileDeliverHandler received the wrong command kind");
  // Passing a digest keeps payload from computing one over a generated body of 5 GiB.
  const std::string any_sha(64, 'f');
  // 5 GiB is 5 * 1024^3 = 5368709120, so this is one byte over the limit.
  EXPECT_EQ(deliver(payload(5368709121, "x.bin", any_sha)),
            "invalid: file.deliver payload invalid: sizeBytes exceeds 5 GiB");
  EXPECT_NE(deliver(payload(5368709120, "x.bin", any_sha)).find("file.deliver.size_mismatch"), std::string::npos)
      << "5 GiB exactly passes the payload rules";
  // The 5 GiB command got as far as the network and was redeemed; without clearing, the check for
  // no redemptions below would count it.
  kernel_.clear_requests();
  EXPECT_EQ(deliver(payload(10, "a/../b")), "invalid: file.deliver payload invalid: relativePath invalid");
  EXPECT_EQ(with([](auto& c) { c.project_id = ""; }), "invalid: file.deliver requires command.project_id");
  EXPECT_EQ(with([](auto& c) { c.authority_lease.reset(); }),
            "file.deliver.missing_authority_lease after_fix: file.deliver carries no authority_lease "
            "(a lease-aware client refuses an unbounded deliver)");
  // Served exactly at notAfterMs, so 0 ms are left, and that counts as expired rather than as a
  // window that is too small.
  EXPECT_EQ(with([&](auto& c) { c.current_authority = served_at(901000); }),
            "file.deliver.authority_lease_not_live after_fix: deliver authority lease not live: expired");
  // notAfterMs 901000: 8000 ms of window left when served.
  EXPECT_EQ(with([&](auto& c) { c.current_authority = served_at(893000); }),
            "file.deliver.authority_window_too_small after_fix: deliver window 8000ms ≤ margin 10000ms");
  // 901000 - 891000 = 10000 ms, equal to the margin and still refused: the window has to be larger
  // than the margin.
  EXPECT_EQ(with([&](auto& c) { c.current_authority = served_at(891000); }),
            "file.deliver.authority_window_too_small after_fix: deliver window 10000ms ≤ margin 10000ms");
  // 25 s left when served, 20 s of it spent before dispatch: 15 s budget
  // counted from the poll is gone.
  clock().advance(20s);
  // 901000 - 876000 = 25000 ms, less the 10000 ms margin. The anchor is still the constructor's; a
  // new stamp_pull here would hide the 20 s and let the command through this check.
  EXPECT_EQ(with([&](auto& c) { c.current_authority = served_at(876000); }),
            "file.deliver.authority_window_spent after_fix: deliver window already spent at dispatch "
            "(long-poll/admission/consent consumed it)");
  EXPECT_TRUE(redemptions().empty());

  // The position is found in one copy of the text and used in another, which works because both
  // calls build the same string. The first "docs" in it is the rootId.
  EXPECT_EQ(with([](auto& c) { c.payload = *json::parse(payload(10, "x.bin").replace(
                                   payload(10, "x.bin").find("docs"), 4, "other")); }),
            "refused: file.deliver root is not authorized by the live module set");
  // Comes last because the token stays gone for the rest of the test.
  vesk::testing::run_async(session()->update([](session::GatewaySession& s) { s.capability_token.reset(); }));
  EXPECT_EQ(deliver(payload(10)),
            "file.deliver.session_unavailable after_fix: live device capability session unavailable");
  EXPECT_TRUE(redemptions().empty());
}

TEST_F(FileDeliver, WithoutPullTimingNothingIsAnchored) {
  pull_started_.reset();
  EXPECT_EQ(deliver(payload(10)),
            "file.deliver.no_pull_timing after_fix: no pull-start timing for this command — cannot anchor the "
            "deliver deadline");
}

TEST_F(FileDeliver, ProjectIdIsOnePathSegmentOfTheRedemption) {
  // A project id of ".." must not climb out of its route.
  vesk::testing::run_async(
      live()->update([](session::DevicePolicyState& s) { s.admitted_modules.at(0).project_id = ".."; }));
  // The command, its lease and the admitted module all name the same project, so that the command
  // gets past the gate and a request is really sent.
  command::DeviceCommand c = deliver_command(payload(10));
  c.project_id = "..";
  c.authority_lease = *json::parse(R"({"leaseKind":"deliver-command","projectId":"..","drovaneRef":"any-ref",
      "deviceId":"dev-1","generation":2,"authorityEpoch":0,"materializationId":null,
      "issuedAtMs":1000,"notAfterMs":901000})");
  // The outcome is ignored: no route is registered, and only the request's target matters.
  deliver(c);
  const auto all = kernel_.requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].target, "/api/p/%2E%2E/project-drive/delivery/redeem");
}

TEST_F(FileDeliver, KernelBaseUrlKeepsOnlyItsOriginAndIsCheckedAtConstruction) {
  serve(body_of(10));
  // Set before deliver, which would otherwise build a handler from the plain base address.
  handler_ = make(kernel_.base_url() + "/some/path/?q=1#frag///");
  EXPECT_NE(deliver(payload(10)).find("completed"), std::string::npos);
  // redemptions matches the bare redeem path, so one entry shows that the extra path, query and
  // fragment were dropped.
  ASSERT_EQ(redemptions().size(), 1u);

  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"ftp://kernel.example", "KERNEL_BASE_URL must use http or https"},
      {"http://user:pw@kernel.example", "KERNEL_BASE_URL must not contain credentials"},
      {"http://user@kernel.example", "KERNEL_BASE_URL must not contain credentials"},
      {"kernel.example", "KERNEL_BASE_URL is not a valid URL"},
  };
  for (const Case& c : cases) {
    // Nothing but the address is filled in, so the address has to be refused before the other
    // members are needed.
    DeliverContext context;
    context.kernel_base_url = c.url;
    Result<std::unique_ptr<FileDeliverHandler>> h = FileDeliverHandler::create(context);
    ASSERT_FALSE(h.ok()) << c.url;
    // Compares the beginning only, which leaves the message free to add detail after it.
    EXPECT_EQ(h.error().message().substr(0, c.error.size()), c.error) << c.url;
  }
}

TEST_F(FileDeliver, SilenceMidwayIsAStallOrTheEndOfTheWindow) {
  for (bool window_ends_first : {false, true}) {
    SCOPED_TRACE(window_ends_first ? "window ends first" : "stall");
    GeneratedBody b = body_of(100000);
    b.pause_at = 30000;
    serve(b);
    command::DeviceCommand c = deliver_command(payload(100000));
    // The lease's window: 40 s when served, a 30 s budget after the margin.
    if (window_ends_first) {
      c.current_authority = *json::parse(R"({"currentEpoch":0,"currentGeneration":2,"servedAtMs":861000})");
    }
    // The first pass moved the clock by 60 s. Without a new stamp, the second pass would find its
    // 30 s budget spent at dispatch and never reach the download.
    stamp_pull();
    // An outcome left from the first pass would end the second wait at once.
    outcome_.reset();
    start(c);
    // Waits for both the bytes on disk and a sleeper on the test clock. Moving the clock before
    // the handler sleeps could leave its timer to start after the jump and not fire.
    ASSERT_TRUE(harness_.run_until([&] { return temporary_bytes() == 30000 && harness_.sleeper().sleeping() > 0; }, 10s));
    // Second pass: 901000 - 861000 = 40000 ms, less the 10000 ms margin, gives 30 s, which runs
    // out before the 60 s stall limit. The first pass moves by exactly that limit.
    harness_.advance(window_ends_first ? 30s : 60s);
    ASSERT_TRUE(harness_.run_until([&] { return outcome_.has_value(); }, 10s));
    EXPECT_EQ(*outcome_, window_ends_first
                             ? "file.deliver.authority_expired after_fix: authority-lease-expired-mid-stream"
                             : "file.deliver.write_failed safe: io-error: download stalled");
    EXPECT_EQ(temporary_bytes(), 0u);
  }
}

TEST_F(FileDeliver, ADownloadLastingLongerThanTheStallLimitFinishesWithinItsWindow) {
  // Never silent for longer than the stall limit (the chunk waits run on
  // the test's clock, which stands still), but the whole transfer takes
  // longer than it in real time, as a large file on an ordinary link does.
  stall_limit_ = 1s;
  GeneratedBody b = body_of(100000);
  b.pause_at = 30000;
  b.pause_for = 1500ms;
  serve(b);
  const std::string got = deliver(payload(100000));
  EXPECT_NE(got.find(R"("disposition":"written")"), std::string::npos) << got;
  // The digest of the whole body shows that the transfer went on after the pause instead of
  // keeping the first 30000 bytes.
  EXPECT_EQ(sha256_hex(*vesk::testing::TempDir::read(root() / "out" / "report.bin")), testing::generated_sha256(100000));
}

TEST_F(FileDeliver, AnUnwritableJournalStillDeliversAndSaysSo) {
  serve(body_of(1000));
  std::ofstream(provenance()) << "a file where the journal folder goes";
  // Has to exist before the delivery, so that the warning is captured.
  vesk::testing::LogCapture logs;
  EXPECT_NE(deliver(payload(1000)).find(R"("disposition":"written")"), std::string::npos);
  EXPECT_TRUE(fs::exists(root() / "out" / "report.bin"));
  // Matches the handler's warning word for word, so a change to that text has to be made here as
  // well.
  EXPECT_EQ(logs.count("consegnato ma senza titolo di proprieta'"), 1);
}

}  // namespace
}  // namespace vesk::file_deliver
