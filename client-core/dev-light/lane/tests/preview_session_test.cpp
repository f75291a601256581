// The lane's preview session: when it is reused or minted again, what the
// mint sends, every failure text, and the attach handoff after a mint.

#include "client-core/dev-light/lane/preview_session.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client-core/dev-light/sandbox/attach_handoff.h"
#include "client-core/session/gateway_session.h"
#include "client-core/transport/transport.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::lane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::FakeReply;
using testing::LogCapture;
using testing::run_async;
using testing::TempDir;

// The star takes the place of the device id, also of a percent-encoded one such as `dev%2F1`.
constexpr char kMint[] = "/devices/*/preview-session";
constexpr char kDiscovery[] = "/api/dev-light/*/discovery/call";
constexpr char kDeferredNoToken[] = "no capability session yet (pre-connect) \u2014 overlay push deferred";
// 2030-01-01T00:00:00Z.
constexpr std::chrono::system_clock::time_point kStart{std::chrono::sys_days{std::chrono::year{2030} / 1 / 1}};

// The token follows from the id, `ps-1` giving `tok-ps-1`, so a test can search the log for the
// `tok-ps-` stem. Arguments are pasted in without JSON escaping and must not contain quotes or
// backslashes.
std::string mint_json(const std::string& id, const std::string& upload_base, const std::string& expires_at) {
  return R"({"previewSessionId":")" + id + R"(","token":"tok-)" + id + R"(","uploadBasePath":")" + upload_base +
         R"(","expiresAt":")" + expires_at + R"("})";
}

// A lane of project "p1" whose gateway is a fake on loopback, with a
// capability session, and whose workspace lies where the handoff expects it
// (or in `root` when given).
struct LaneRig {
  // The members are already constructed when this body runs, so the fake gateway has an address to
  // give to the transport and the links. The discovery route answers the probe that follows a
  // fresh mint.
  explicit LaneRig(std::optional<fs::path> root = std::nullopt) {
    workspace = root ? *root : dir / ".vesk/dev-light/p1/workspace";
    auto transport = transport::new_gateway_transport(gw.base_url(), "1.0.0");
    EXPECT_TRUE(transport.ok());
    // The slash in `dev/1` makes missing percent-encoding visible, as the id would otherwise split
    // into two path segments.
    session = std::make_shared<session::SharedGatewaySession>(session::GatewaySession{"dev/1", "cap-1", {}, {}});
    GatewayLinks links{gw.base_url(), std::make_shared<const transport::GatewayTransport>(std::move(*transport)),
                       session, nullptr};
    lane = std::make_shared<OverlayPusher>("p1", workspace.string(), std::nullopt, std::move(links));
    gw.route("POST", kDiscovery, FakeReply::with_status(200));
  }

  // Expiry is judged by the rig's fake clock, so the outcome does not depend on the day the test
  // runs.
  Result<PreviewSessionGrant> ensure() { return run_async(ensure_preview_session(*lane, clock)); }
  std::size_t mints() const { return gw.requests_to("POST", kMint).size(); }

  FakeGateway gw;
  TempDir dir;
  fs::path workspace;
  FakeClock clock{kStart};
  std::shared_ptr<session::SharedGatewaySession> session;
  std::shared_ptr<OverlayPusher> lane;
};

// The reuse limit is inclusive: with exactly 600 s left the session is reused, one millisecond
// later it is replaced. The second expiry carries an offset; 12:00+02:00 is 10:00 UTC, which
// leaves about ten hours, so the last call reuses that session.
TEST(PreviewSession, ReusedWithExactlyTenMinutesLeftAndMintedAgainBelow) {
  LaneRig rig;
  const std::string up = rig.gw.base_url() + "/up/";
  rig.gw.script("POST", kMint,
                {FakeReply::json(200, mint_json("ps-1", up, "2030-01-01T00:10:00Z")),
                 FakeReply::json(200, mint_json("ps-2", up, "2030-01-01T12:00:00+02:00"))});
  LogCapture log;

  auto first = rig.ensure();
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The trailing slash of the minted base is dropped, and a new session numbers its snapshots from
  // 1.
  EXPECT_EQ(*first, (PreviewSessionGrant{{"ps-1", "tok-ps-1", rig.gw.base_url() + "/up", "2030-01-01T00:10:00Z"}, 1}));
  auto reused = rig.ensure();  // 600 s left
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(reused->session, first->session);
  EXPECT_EQ(reused->snapshot_seq, 2u);
  EXPECT_EQ(rig.mints(), 1u);

  rig.clock.advance(1ms);  // 599.999 s left
  auto again = rig.ensure();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->session.preview_session_id, "ps-2");
  // The counter belongs to the session and not to the lane, so it starts over at 1 instead of
  // going on to 3.
  EXPECT_EQ(again->snapshot_seq, 1u);
  EXPECT_EQ(rig.ensure()->snapshot_seq, 2u);
  EXPECT_EQ(rig.mints(), 2u);

  const auto sent = rig.gw.requests_to("POST", kMint);
  EXPECT_EQ(sent[0].target, "/devices/dev%2F1/preview-session");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer cap-1");
  EXPECT_EQ(sent[0].body, R"({"projectSlug":"p1"})");
  // Four calls but two mints, hence two lines: a reuse is not logged as a mint. Neither the
  // capability token nor a minted one may appear in the log.
  EXPECT_EQ(log.count("minted device-bound dev-light preview session (preview-only, 12h)"), 2) << log.text();
  EXPECT_EQ(log.text().find("tok-ps-"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("cap-1"), std::string::npos) << log.text();
}

boost::asio::awaitable<std::pair<Result<PreviewSessionGrant>, Result<PreviewSessionGrant>>> two_at_once(
    OverlayPusher& lane, const Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Neither call runs yet, since an asio awaitable is lazy. The && joins them, so the co_await
  // below starts both and resumes when both are done. A refusal returned as a Result is no
  // exception and does not cancel the other call.
  auto both = ensure_preview_session(lane, clock) && ensure_preview_session(lane, clock);
  auto [a, b] = co_await std::move(both);
  co_return std::pair{std::move(a), std::move(b)};
}

// A sum of 3 means that one session handed out numbers 1 and 2; two separate mints would give both
// callers number 1 and a sum of 2.
TEST(PreviewSession, TwoCallsAtOnceShareOneMint) {
  LaneRig rig;
  // Slow enough that the second call arrives while the first one mints.
  rig.gw.route("POST", kMint,
               FakeReply::json(200, mint_json("ps-1", rig.gw.base_url(), "2099-01-01T00:00:00Z")).after(100ms));
  auto [a, b] = run_async(two_at_once(*rig.lane, rig.clock));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->session, b->session);
  EXPECT_EQ(a->snapshot_seq + b->snapshot_seq, 3u);  // 1 and 2, in either order
  EXPECT_EQ(rig.mints(), 1u);
}

// A bare date does not read as a point in time, so the session cannot be shown to have ten minutes
// left and is not reused. The mint itself still succeeds, here with status 201, and both calls get
// number 1 because each has a new session.
TEST(PreviewSession, AnExpiryThatIsNoTimeIsMintedAgainEveryCall) {
  LaneRig rig;
  rig.gw.route("POST", kMint, FakeReply::json(201, mint_json("ps-1", rig.gw.base_url(), "2099-01-01")));
  ASSERT_EQ(rig.ensure()->snapshot_seq, 1u);
  ASSERT_EQ(rig.ensure()->snapshot_seq, 1u);
  EXPECT_EQ(rig.mints(), 2u);
}

// The token is checked before the device id: the row that lacks both reports the token.
TEST(PreviewSession, WithoutATokenOrADeviceIdNothingIsSent) {
  const struct {
    const char* device_id;
    std::optional<std::string> token;
    std::string text;
  } cases[] = {
      {"", std::nullopt, kDeferredNoToken},
      {"dev-1", std::nullopt, kDeferredNoToken},
      {"", "cap-1", "device id empty \u2014 overlay push deferred (fail-closed)"},
  };
  for (const auto& c : cases) {
    LaneRig rig;
    rig.gw.route("POST", kMint, FakeReply::json(200, mint_json("ps-1", rig.gw.base_url(), "2099-01-01T00:00:00Z")));
    // Swaps the session inside the object that the lane already shares, so the lane sees the new
    // values without being rebuilt.
    run_async(rig.session->replace(session::GatewaySession{c.device_id, c.token, {}, {}}));
    auto refused = rig.ensure();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), c.text);
    EXPECT_TRUE(rig.gw.requests().empty());
  }
}

// The replies fail at different stages: status, body, upload base or the connection. The upload
// base is judged before the slot is written; otherwise the ftp row would leave `ps-9` cached.
TEST(PreviewSession, AFailedMintKeepsTheCachedSessionAndItsCounter) {
  // 300 two-byte characters: the text quotes the first 200 of them.
  std::string long_body;
  for (int i = 0; i < 300; ++i) long_body += "\xC3\xA9";
  // 200 characters of two bytes each make 400 bytes, so a cut at 200 bytes would keep just 100
  // characters and fail the comparison.
  const std::string first_200 = long_body.substr(0, 400);

  const struct {
    FakeReply reply;
    std::string text;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {FakeReply::with_status(500, long_body),
       "preview-session mint 500 Internal Server Error: " + first_200},
      {FakeReply::with_status(403, "not yours"),
       "preview-session mint 403 Forbidden: not yours"},
      {FakeReply::json(200, R"({"previewSessionId":"x"})"),
       "invalid preview-session response: "},
      {FakeReply::json(
           200,
           R"({"previewSessionId":"x","previewSessionId":"y","token":"t","uploadBasePath":"http://u","expiresAt":"e"})"),
       "invalid preview-session response: "},
      {FakeReply::json(200,
                       mint_json("ps-9", "ftp://u/b", "2099-01-01T00:00:00Z")),
       "uploadBasePath must use http or https"},
      {FakeReply::json(200,
                       mint_json("ps-9", "/relative", "2099-01-01T00:00:00Z")),
       "uploadBasePath is not an absolute URL: "},
      {FakeReply::close(), "preview-session mint request failed: "},
  };
  for (const auto& c : cases) {
    LaneRig rig;
    rig.gw.route("POST", kMint, c.reply);
    // Expired a day before kStart, which forces a mint; 7 is the number the next snapshot would
    // take.
    const CachedPreviewSession stale{{"old", "tok-old", "http://u/up", "2029-12-31T00:00:00Z"}, 7};
    rig.lane->preview_session_slot.value = stale;

    auto refused = rig.ensure();
    ASSERT_FALSE(refused.ok()) << c.text;
    const std::string& text = refused.error().message();
    // Texts that end in a variable detail are matched by their start, and the size check demands
    // that some detail follows.
    if (c.text.ends_with(": ")) {
      EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
      EXPECT_GT(text.size(), c.text.size()) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    ASSERT_TRUE(rig.lane->preview_session_slot.value);
    // The old session stays although it has expired, and the refused call uses up no number: 7
    // remains 7.
    EXPECT_EQ(rig.lane->preview_session_slot.value->session, stale.session);
    EXPECT_EQ(rig.lane->preview_session_slot.value->next_snapshot_seq, 7u);
  }
}

// The array gives id, token, upload base and expiry by position. Both trailing slashes go, not
// just one: the base plus `//` comes back as the bare base.
TEST(PreviewSession, AMintAnsweredAsAnArrayIsReadTheSameWay) {
  LaneRig rig;
  rig.gw.route("POST", kMint,
               FakeReply::json(200, R"(["ps-1","tok-1",")" + rig.gw.base_url() + R"(//","2099-01-01T00:00:00Z"])"));
  auto grant = rig.ensure();
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  EXPECT_EQ(grant->session, (PreviewSession{"ps-1", "tok-1", rig.gw.base_url(), "2099-01-01T00:00:00Z"}));
}

TEST(PreviewSession, AFreshMintRefreshesTheAttachHandoff) {
  LaneRig rig;
  rig.gw.route("POST", kMint,
               FakeReply::json(200, mint_json("ps-1", rig.gw.base_url() + "/up", "2099-01-01T00:00:00Z")));
  ASSERT_TRUE(rig.ensure().ok());
  ASSERT_TRUE(rig.ensure().ok());  // reused: no second probe

  const auto probes = rig.gw.requests_to("POST", kDiscovery);
  ASSERT_EQ(probes.size(), 1u);
  // The probe carries the preview token just minted, whereas the mint request used the capability
  // token.
  EXPECT_EQ(probes[0].header("Authorization"), "Bearer tok-ps-1");
  sandbox::AttachHandoff expected;
  // The handoff holds the origin of the upload base, so the `/up` path is gone here.
  expected.workspace_url = rig.gw.base_url();
  expected.project = "p1";
  expected.preview_session_id = "ps-1";
  expected.token = "tok-ps-1";
  expected.expires_at = "2099-01-01T00:00:00Z";
  EXPECT_EQ(TempDir::read(rig.dir / ".vesk/dev-light/p1/attach.json"), sandbox::attach_handoff_text(expected));
}

// The workspace does not lie under `.vesk/dev-light/<project>/`, so the handoff is refused. That
// must not cost the caller its session: the grant arrives with number 1 and the error goes to the
// log.
TEST(PreviewSession, AHandoffThatCannotBeMadeIsLoggedAndTheSessionStillHandedOut) {
  // Declared before the rig, so the directory outlives the lane whose workspace lies in it.
  TempDir elsewhere;
  LaneRig rig(elsewhere / "projects/p1/workspace");
  // The default port and the path stay in the upload base as written.
  rig.gw.route("POST", kMint, FakeReply::json(200, mint_json("ps-1", "https://u:443/b/", "2099-01-01T00:00:00Z")));
  LogCapture log;
  auto grant = rig.ensure();
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  EXPECT_EQ(grant->session.upload_base, "https://u:443/b");
  EXPECT_EQ(grant->snapshot_seq, 1u);
  EXPECT_EQ(log.count("dev-light discovery attach.json handoff refresh failed (non-fatal)"), 1) << log.text();
  EXPECT_NE(log.text().find("expected \xE2\x80\xA6/.vesk/dev-light/<project>/workspace"), std::string::npos)
      << log.text();
  EXPECT_TRUE(rig.gw.requests_to("POST", kDiscovery).empty());
}

// A port is dropped when it is the default of its own scheme: 443 goes from https and 80 from
// http, but http with 443 keeps it. Scheme and host come out in lower case, and an IPv6 address
// keeps its brackets.
TEST(UploadBase, TheOriginOrTheRefusal) {
  const struct {
    const char* url;
    std::string result;  // the origin, or the refusal (its start when it ends in ": ")
  } cases[] = {
      {"https://u:443/b/", "https://u"},
      {"http://u:80", "http://u"},
      {"https://u:8443/b", "https://u:8443"},
      {"http://u:443/b", "http://u:443"},
      {"HTTPS://Up.Example/b", "https://up.example"},
      {"http://[::1]:81/x", "http://[::1]:81"},
      {"ftp://u/b", "uploadBasePath must use http or https"},
      {"/b", "uploadBasePath is not an absolute URL: "},
      {"", "uploadBasePath is not an absolute URL: "},
  };
  for (const auto& c : cases) {
    auto origin = validate_upload_base(c.url);
    // Origin and refusal share one column, which works because none of the refusal texts looks
    // like an origin.
    const std::string got = origin.ok() ? *origin : origin.error().message();
    if (c.result.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.result, 0), 0u) << c.url << " -> " << got;
      EXPECT_GT(got.size(), c.result.size()) << c.url;
    } else {
      EXPECT_EQ(got, c.result) << c.url;
    }
  }
}

}  // namespace
}  // namespace vesk::dev_light::lane
