/*
 * Drives send_self_attestation against the gateway double, with the fixture's fake clock and an
 * identity store in its temporary folder. A test sets the home project on the shared policy state,
 * calls attest(), then checks the request the gateway recorded or the error that came back. The
 * runtime and the folder last for the whole test, so a later call sees what earlier steps left.
 */
#include "client-core/client-runtime/self_attestation.h"

#include <gtest/gtest.h>

#include "base/rfc3339/rfc3339.h"
#include "client-core/session/core_error.h"
#include "client-core/client-runtime/tests/runtime_fixture.h"
#include "json/core/reader.h"

namespace vesk::client_runtime {
namespace {

using testing::RuntimeFixture;
using vesk::testing::FakeReply;

constexpr const char* kAttestation = "/devices/*/grid-attestation";

class SelfAttestationTest : public ::testing::Test {
 protected:
  SelfAttestationTest() : rt_(fx_.build()) {}

  // Each call of the factory opens a new store over the same folder and key file, so a seed
  // written through one store is found by the next. The lambda holds `this` and must not outlive
  // the test.
  SecretStoreFactory store() {
    return [this] {
      return std::make_unique<secrets::DpapiSecretStore>(
          platform::data_protection::StoreLocation{fx_.dir / "values", fx_.dir / "user.key"}, fx_.clock);
    };
  }
  void set_home(std::optional<std::string> home) {
    fx_.run(rt_->policy_state->update([&](DevicePolicyState& s) { s.home_project = home; }));
  }
  Result<void> attest() { return fx_.run(send_self_attestation(*rt_, "cap-7", store())); }

  // Declared before rt_, which the constructor builds from it.
  RuntimeFixture fx_;
  std::shared_ptr<ClientRuntime> rt_;
};

TEST_F(SelfAttestationTest, PostsTheHomeProjectsAttestationValidForAYear) {
  fx_.gateway.route("POST", kAttestation, FakeReply::json(201, "{}"));
  set_home("proj-9");
  auto done = attest();
  ASSERT_TRUE(done.ok()) << done.error().message();

  const auto sent = fx_.gateway.requests_to("POST", kAttestation);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/devices/dev-1/grid-attestation");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer cap-7");
  auto body = json::parse(sent[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->find("projectId")->as_string(), "proj-9");
  EXPECT_EQ(body->find("deviceId")->as_string(), "dev-1");
  const auto issued = rfc3339_to_unix_ms(body->find("issuedAt")->as_string());
  const auto expires = rfc3339_to_unix_ms(body->find("expiresAt")->as_string());
  ASSERT_TRUE(issued && expires);
  EXPECT_EQ(body->find("issuedAt")->as_string(), "2026-03-01T10:00:00.000Z");
  // 365 days of 86400 seconds, in milliseconds.
  EXPECT_EQ(*expires - *issued, 31536000LL * 1000);
}

TEST_F(SelfAttestationTest, FailuresAreCoreErrors) {
  set_home(std::nullopt);
  auto no_home = attest();
  ASSERT_FALSE(no_home.ok());
  EXPECT_TRUE(no_home.error().is(CoreErrc::Unknown));
  EXPECT_EQ(no_home.error().message(),
            "unknown error: grid G0: home_project_id unknown after connect \u2014 cannot self-attest");
  // The missing home project is noticed before anything is sent.
  EXPECT_TRUE(fx_.gateway.requests().empty());

  set_home("proj-9");
  // Replies are used in order: the first attest() gets the 404, the second the 401.
  fx_.gateway.script("POST", kAttestation, {FakeReply::with_status(404, "nope"), FakeReply::with_status(401)});
  auto missing = attest();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "unknown error: grid-attestation 404 Not Found: nope");
  auto expired = attest();
  EXPECT_TRUE(!expired.ok() && expired.error().is(CoreErrc::AuthExpired));

  // One byte short of the 32 a seed needs.
  ASSERT_TRUE(store()()->write("grid-identity", "dev-1", std::vector<std::uint8_t>(31), {}).ok());
  auto short_seed = attest();
  ASSERT_FALSE(short_seed.ok());
  EXPECT_EQ(short_seed.error().message(),
            "unknown error: grid G0 identity: stored grid identity seed has wrong length: 31 (expected 32)");
}

}  // namespace
}  // namespace vesk::client_runtime
