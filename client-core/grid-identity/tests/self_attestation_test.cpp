/*
 * Drives self_attest against a fake gateway that records each request, then checks what was sent,
 * what is reported on failure and how the device id is encoded. The fixture supplies a fixed
 * clock, a temporary folder for the stored secrets, a one-thread pool and a transport. The tests
 * go through attest(), which runs the coroutine to its end and hands back its result, so requests
 * can be inspected right after it returns.
 */
#include "client-core/grid-identity/self_attestation.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/digest/digest.h"
#include "client-core/grid-identity/grid_identity.h"
#include "client-core/session/core_error.h"
#include "json/core/reader.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace gi = vesk::grid_identity;
namespace ss = vesk::secrets;
using vesk::testing::FakeGateway;
using vesk::testing::FakeReply;
using vesk::testing::ScopedEnv;
using vesk::testing::TempDir;
using namespace std::chrono_literals;

namespace {

class SelfAttestationTest : public ::testing::Test {
 protected:
  // Noon UTC on 28 February 2024, the day before a leap day, so 365 days later is 27 February 2025
  // and not the 28th.
  SelfAttestationTest()
      : clock_(std::chrono::sys_days(std::chrono::year(2024) / 2 / 28) + 12h),
        where_{tmp_ / "values", tmp_ / "user.key"},
        gateway_transport_(gateway(gateway_.base_url() + "/")) {}

  static vesk::transport::GatewayTransport gateway(const std::string& base) {
    return *vesk::transport::new_gateway_transport(base, "1.8.18");
  }

  vesk::Result<std::string> attest(gi::AttestationTarget target) { return attest_via(gateway_transport_, target); }

  vesk::Result<std::string> attest_via(const vesk::transport::GatewayTransport& via, gi::AttestationTarget target) {
    // The store is built on demand over the same two paths, so a later call can find the identity
    // an earlier one left there.
    return vesk::testing::run_async(gi::self_attest(via, pool_, target, [this] {
      return std::make_unique<ss::DpapiSecretStore>(where_, clock_);
    }, clock_));
  }

  gi::AttestationTarget target(std::string device_id = "dev1") {
    return {std::move(device_id), "tok-123", std::string("proj-9")};
  }

  // Gives "ok" on success, so an unexpected success shows up as a text mismatch without asking for
  // an error that is not there.
  std::string error_of(const vesk::Result<std::string>& r) { return r.ok() ? "ok" : r.error().message(); }

  // Members are initialised in this order: where_ needs tmp_, and gateway_transport_ needs the
  // address of gateway_, so neither pair may be swapped.
  TempDir tmp_;
  vesk::FakeClock clock_;
  vesk::platform::data_protection::StoreLocation where_;
  vesk::runtime::BlockingPool pool_{1};
  FakeGateway gateway_;
  vesk::transport::GatewayTransport gateway_transport_;
};

}  // namespace

TEST_F(SelfAttestationTest, PostsASignedAttestation) {
  gateway_.route("POST", "/devices/*/grid-attestation", FakeReply::json(201, "{}"));
  auto first = attest(target());
  ASSERT_TRUE(first.ok()) << first.error().message();

  auto sent = gateway_.requests_to("POST", "/devices/dev1/grid-attestation");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("x-client-version"), "1.8.18");

  auto body = vesk::json::parse(sent[0].body);
  ASSERT_TRUE(body.ok());
  auto str = [&](const char* key) { return body->find(key)->as_string(); };
  EXPECT_EQ(str("deviceId"), "dev1");
  EXPECT_EQ(str("projectId"), "proj-9");
  EXPECT_EQ(str("issuedAt"), "2024-02-28T12:00:00.000Z");
  EXPECT_EQ(str("expiresAt"), "2025-02-27T12:00:00.000Z");
  const auto& proof = *body->find("proofOfPossession");
  // The id that self_attest returns is the kid of the key that signed.
  EXPECT_EQ(proof.find("kid")->as_string(), *first);
  // The request form: no semantic project id, the signature under both names,
  // members in their fixed order.
  EXPECT_TRUE(body->find("projectSemanticId")->is_null());
  EXPECT_EQ(*body->find("signature"), proof);
  // Lookups by name say nothing about order, so the names are collected as they were parsed and
  // compared as a list.
  std::vector<std::string> members;
  for (const auto& m : body->as_object().members()) members.push_back(m.name);
  EXPECT_EQ(members, (std::vector<std::string>{"schemaVersion", "deviceId", "projectId", "projectSemanticId",
                                               "devicePublicKeyEd25519", "supportedKeyUses", "issuedAt", "expiresAt",
                                               "trustLevel", "signature", "proofOfPossession"}));

  // The gateway can check the proof with nothing but the record.
  const auto key = vesk::hex_decode(str("devicePublicKeyEd25519"));
  // Must stop the test here: the span below takes 32 bytes from this buffer whatever its real
  // size.
  ASSERT_TRUE(key && key->size() == 32);
  EXPECT_EQ(gi::sha256_prefixed(std::span<const std::uint8_t, 32>(key->data(), 32)), *first);
  unsigned char sig[64];
  std::size_t sig_len = 0;
  const auto& b64 = proof.find("value")->as_string();
  // With no end pointer given, libsodium also fails when characters are left over after the base64
  // text.
  ASSERT_EQ(sodium_base642bin(sig, sizeof sig, b64.data(), b64.size(), nullptr, &sig_len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // Rebuilt from the key and dates in the posted body, so the signature is checked against the
  // values the gateway received.
  const std::string text =
      gi::attestation_signed_text("dev1", "proj-9", str("devicePublicKeyEd25519"), str("issuedAt"), str("expiresAt"));
  EXPECT_EQ(crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                        key->data()),
            0);

  // The next run keeps the identity.
  auto second = attest(target());
  // An equal id means the key was loaded again; a newly generated one would hash to something
  // else.
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
}

TEST_F(SelfAttestationTest, GatewayAnswersAndFailures) {
  // Two answers for two calls: the first attest meets the 401, the second the 500.
  gateway_.script("POST", "/devices/*/grid-attestation",
                  {FakeReply::with_status(401, "expired"), FakeReply::with_status(500, "boom")});
  EXPECT_EQ(error_of(attest(target())), "gateway auth expired (401)");
  auto status = attest(target());
  EXPECT_EQ(error_of(status), "unknown error: grid-attestation 500 Internal Server Error: boom");
  EXPECT_TRUE(status.error().is(vesk::session::CoreErrc::Unknown));

  auto no_home = target();
  no_home.home_project_id.reset();
  // Forgets the two scripted posts, so this emptiness check and the one at the end cover only the
  // calls from here on.
  gateway_.clear_requests();
  EXPECT_EQ(error_of(attest(no_home)), "grid G0: home_project_id unknown after connect \xE2\x80\x94 cannot self-attest");
  EXPECT_TRUE(gateway_.requests().empty());

  // Port 1 on the loopback address normally has no listener, so connecting fails. Only the prefix
  // is compared, as rfind from position 0 matches at the start or not at all.
  auto network = attest_via(gateway("http://127.0.0.1:1"), target());
  EXPECT_EQ(error_of(network).rfind("network error: ", 0), 0u) << error_of(network);

  // Plants a seed one byte short under its own device id, apart from the dev1 identity used above.
  ASSERT_TRUE(ss::DpapiSecretStore(where_, clock_).write("grid-identity", "dev7", std::vector<std::uint8_t>(31), {}).ok());
  EXPECT_EQ(error_of(attest(target("dev7"))),
            "grid G0 identity: stored grid identity seed has wrong length: 31 (expected 32)");

  auto unsafe = target();
  // The newline is the control character the message names; the rest of the id is printable.
  unsafe.home_project_id = "proj\ntrustLevel:verified";
  EXPECT_EQ(error_of(attest(unsafe)),
            "grid G0 identity: refusing to sign grid attestation: projectId contains a control character");
  EXPECT_TRUE(gateway_.requests().empty()) << "nothing reaches the gateway on a refusal";
}

TEST_F(SelfAttestationTest, DeviceIdStaysOnePathSegment) {
  gateway_.route("POST", "/devices/*/grid-attestation", FakeReply::json(200, "{}"));
  // Each of these characters would change the target if sent raw: the slash adds a segment, the
  // question mark starts a query and the hash a fragment.
  ASSERT_TRUE(attest(target("till/1?x=#y")).ok());
  auto sent = gateway_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/devices/till%2F1%3Fx%3D%23y/grid-attestation");
}

