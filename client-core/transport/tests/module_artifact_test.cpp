/*
 * Runs the module artifact download against a fake gateway and checks the address and headers
 * sent, the byte cap, the error text for each kind of answer, and the cases refused before
 * sending. A test first sets the gateway's reply or replaces the session, then calls download(),
 * and then judges the result or the requests the gateway recorded. The session, transport and
 * gateway belong to the fixture, which gtest builds anew for each test.
 */
#include "client-core/transport/module_artifact.h"

#include <gtest/gtest.h>

#include "client-core/session/core_error.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::transport {
namespace {

using testing::FakeGateway;
using testing::FakeReply;
using testing::run_async;

// The refusal text in the cap test spells this number out, so the two change together.
constexpr std::uint64_t kCap = 1048576;
const std::string kRef(64, 'a');
constexpr const char* kArtifact = "/devices/*/module-artifact/*";

class ModuleArtifactTest : public ::testing::Test {
 protected:
  ModuleArtifactTest() {
    auto t = new_gateway_transport(gateway_.base_url(), "1.8.18");
    EXPECT_TRUE(t.ok());
    transport_.emplace(std::move(t).value());
  }

  Result<std::string> download(std::uint64_t cap = kCap) {
    return run_async(download_module_artifact(*transport_, session_, kRef, cap));
  }
  // Runs the replacement to its end, so the next download() sees the new session.
  void set_session(std::string device_id, std::optional<std::string> token) {
    run_async(session_.replace(session::GatewaySession{std::move(device_id), std::move(token), {}, {}}));
  }

  // Members are built in this order, so the proxy variables are dealt with before the gateway and
  // the transport exist.
  testing::ScopedEnv no_http_proxy_{"http_proxy", std::nullopt};
  testing::ScopedEnv no_all_proxy_{"all_proxy", std::nullopt};
  testing::ScopedEnv no_all_proxy_upper_{"ALL_PROXY", std::nullopt};
  FakeGateway gateway_;
  // Optional because the transport comes out of a Result, in the constructor's body.
  std::optional<GatewayTransport> transport_;
  session::SharedGatewaySession session_{session::GatewaySession{"dev-1", "tok", {}, {}}};
};

TEST_F(ModuleArtifactTest, FetchesTheBlobWithTheTokenAtTheDevicesAddress) {
  gateway_.serve_module_artifact(kRef, "blob bytes");
  auto blob = download();
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  EXPECT_EQ(*blob, "blob bytes");
  auto sent = gateway_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/devices/dev-1/module-artifact/" + kRef);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].header("x-client-version"), "1.8.18");

  // An id that could change the address is encoded as one segment.
  set_session("../x?y", "tok");
  // Drops the first download's request, so the count of one below is the second's alone.
  gateway_.clear_requests();
  (void)download();
  sent = gateway_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/devices/..%2Fx%3Fy/module-artifact/" + kRef);
}

// A body of 1048576 bytes passes and one of 1048577 is refused, whether its length is announced,
// it comes in chunks or it is compressed.
TEST_F(ModuleArtifactTest, TheCapCountsEveryBodyByteHoweverItArrives) {
  const std::string at_cap(kCap, 'b');
  const std::string over_cap(kCap + 1, 'b');
  const std::string refusal =
      "unknown error: module artifact exceeds the 1048576-byte cap \u2014 refused (fail-closed)";
  struct Case {
    const char* name;
    FakeReply reply;
    bool accepted;
  };
  std::vector<Case> cases;
  cases.push_back({"announced length, at the cap", FakeReply::with_status(200, at_cap), true});
  cases.push_back({"announced length, one more", FakeReply::with_status(200, over_cap), false});
  // 1000 does not divide the cap (1048 chunks and 576 bytes over); 65536 does, 16 times, so the
  // byte too many comes alone in a 17th chunk; kCap + 1 fits either body in one chunk.
  for (std::size_t chunk : {std::size_t{1000}, std::size_t{65536}, std::size_t{kCap + 1}}) {
    cases.push_back({"chunked, at the cap", FakeReply::with_status(200, at_cap).chunked(chunk), true});
    cases.push_back({"chunked, one more", FakeReply::with_status(200, over_cap).chunked(chunk), false});
  }
  // Counted after decoding: a small compressed body that inflates past the cap.
  cases.push_back({"gzip, at the cap",
                   FakeReply::with_status(200, testing::gzip_zeros(kCap)).header("Content-Encoding", "gzip"), true});
  cases.push_back({"gzip, one more",
                   FakeReply::with_status(200, testing::gzip_zeros(kCap + 1)).header("Content-Encoding", "gzip"),
                   false});
  for (auto& c : cases) {
    gateway_.route("GET", kArtifact, c.reply);
    auto blob = download();
    if (c.accepted) {
      ASSERT_TRUE(blob.ok()) << c.name << ": " << blob.error().message();
      EXPECT_EQ(blob->size(), kCap) << c.name;
    } else {
      ASSERT_FALSE(blob.ok()) << c.name;
      EXPECT_EQ(blob.error().message(), refusal) << c.name;
      // The refusal is an Unknown error, although get reports a body past its limit as a Network
      // one.
      EXPECT_TRUE(blob.error().is(session::CoreErrc::Unknown)) << c.name;
    }
  }
}

// The bodies marked "ignored" must not reach the text, while a 403 shows its body and keeps the
// colon and space when there is none. A 302 is reported like any unexpected status, not followed.
TEST_F(ModuleArtifactTest, StatusesMapToTheGatewayErrorTexts) {
  const struct {
    FakeReply reply;
    std::string text;
  } cases[] = {
      {FakeReply::with_status(401, "ignored"), "gateway auth expired (401)"},
      {FakeReply::with_status(403, "seat withdrawn"), "device revoked \u2014 re-pair required: seat withdrawn"},
      {FakeReply::with_status(403), "device revoked \u2014 re-pair required: "},
      {FakeReply::with_status(404, "ignored"), "module artifact not found (404): " + kRef},
      {FakeReply::with_status(500), "unknown error: module-artifact 500 Internal Server Error: "},
      {FakeReply::with_status(302, "elsewhere"), "unknown error: module-artifact 302 Found: elsewhere"},
      {FakeReply::with_status(599, "x"), "unknown error: module-artifact 599 <unknown status code>: x"},
  };
  for (const auto& c : cases) {
    gateway_.route("GET", kArtifact, c.reply);
    auto blob = download();
    ASSERT_FALSE(blob.ok()) << c.text;
    EXPECT_EQ(blob.error().message(), c.text);
  }

  // 204 lies within 200-299, so an empty body is a successful, empty artifact.
  gateway_.route("GET", kArtifact, FakeReply::with_status(204));
  auto empty = download();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  gateway_.route("GET", kArtifact, FakeReply::close());
  auto broken = download();
  ASSERT_FALSE(broken.ok());
  // Only the prefix is compared: what follows it is the HTTP client's own text.
  EXPECT_TRUE(broken.error().message().starts_with("network error: ")) << broken.error().message();
}

// The token is judged before the device id: with both missing the text is the session's, and the
// device id's own text needs a token to be present.
TEST_F(ModuleArtifactTest, WithoutATokenOrADeviceIdNothingIsSent) {
  const struct {
    std::string device_id;
    std::optional<std::string> token;
    std::string text;
  } cases[] = {
      {"dev-1", std::nullopt, "no capability session yet (pre-connect) \u2014 install deferred"},
      {"", std::nullopt, "no capability session yet (pre-connect) \u2014 install deferred"},
      {"", "tok", "device id empty \u2014 install deferred (fail-closed)"},
  };
  for (const auto& c : cases) {
    set_session(c.device_id, c.token);
    auto blob = download();
    ASSERT_FALSE(blob.ok());
    EXPECT_EQ(blob.error().message(), c.text);
  }
  // Looked at once, after the loop, so it covers all three cases.
  EXPECT_TRUE(gateway_.requests().empty());
}

}  // namespace
}  // namespace vesk::transport
