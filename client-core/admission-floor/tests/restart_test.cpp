// The floor file and the gate across restarts of the agent: each "run" is a
// fresh admission state that loads the file at start, connects, and admits
// signed decisions, as the session does.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/rfc3339/rfc3339.h"
#include "client-core/admission-floor/floor_file.h"
#include "pdp-verify/canonical/canonical.h"
#include "pdp-verify/envelope/envelope.h"
#include "pdp-verify/keyset/keyset.h"
#include "tests/support/log_capture.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace vesk::admission_floor {
namespace {

using std::chrono::milliseconds;

constexpr std::int64_t kT0 = 1748779200000;  // 2025-06-01T12:00:00Z
constexpr const char* kDevice = "dev-1";

std::string time_text(std::int64_t ms) {
  return format_rfc3339(std::chrono::system_clock::time_point(milliseconds(ms)));
}

class AgentRestarts : public ::testing::Test {
 protected:
  AgentRestarts() : clock_(std::chrono::system_clock::time_point(milliseconds(kT0))) {
    // A device that has connected before, with a healthy floor.
    tmp_.write("drovane-policy-cache.json", "{}");
    EXPECT_TRUE(store_.write(decision_gate::AdmissionFloorSnapshot{1, kT0 - 60000}).ok());
  }

  std::filesystem::path cache_path() const { return tmp_ / "drovane-policy-cache.json"; }
  std::filesystem::path floor_path() const { return tmp_ / "admission-floor.json"; }
  std::int64_t server_now() const {
    return std::chrono::duration_cast<milliseconds>(clock_.now().time_since_epoch()).count();
  }

  // A start of the agent: a fresh state that loads the file, then a connect.
  void start() {
    run_.emplace();
    load_admission_floor(*run_, cache_path());
    connect();
  }

  void connect() {
    json::Value body(json::Object{
        {"schemaVersion", std::string(pdp_verify::kKeysetSchema)},
        {"version", 1},
        {"keys", json::Array{json::Object{{"kid", "k1"},
                                          {"algorithm", "ed25519"},
                                          {"publicKey", decision_key_.public_hex()},
                                          {"notBefore", "2025-01-01T00:00:00Z"},
                                          {"notAfter", "2025-12-31T23:59:59Z"}}}}});
    const std::string sig = root_.sign(pdp_verify::canonical_json(body));
    body.as_object().set("signedByRoot", json::Object{{"algorithm", "ed25519"}, {"value", sig}});
    ASSERT_TRUE(decision_gate::refresh_connect_trust(*run_, store_, {&body, time_text(server_now()), clock_.boot_now()},
                                                 root_.public_hex(), clock_));
  }

  command::DeviceCommand command(const std::string& nonce, std::int64_t expires_at_ms) const {
    command::DeviceCommand c;
    c.id = "cmd-" + nonce;
    c.kind = command::DeviceCommandKind::DataMutate;
    c.payload = json::Object{{"table", "orders"}};
    c.project_id = "proj-a";
    json::Value body(json::Object{
        {"schemaVersion", std::string(pdp_verify::kEnvelopeSchema)},
        {"decisionId", "dec-" + nonce},
        {"decision", "allowed"},
        {"projectId", "proj-a"},
        {"deviceId", kDevice},
        {"kind", "data.mutate"},
        {"payloadHash", decision_gate::canonical_payload_hash(c.payload)},
        {"commandNonce", nonce},
        {"subject", json::Object{{"actorId", "op"}, {"actorType", "human"}}},
        {"issuedAt", time_text(kT0)},
        {"expiresAt", time_text(expires_at_ms)},
        {"corrigibility", json::Object{{"lineageId", "l"}, {"interruptEpoch", 0}, {"liveInterruptRequired", false}}},
        {"obligations", json::Array{}},
    });
    const std::string sig = decision_key_.sign(pdp_verify::canonical_json(body));
    body.as_object().set("signature", json::Object{{"algorithm", "ed25519"}, {"kid", "k1"}, {"value", sig}});
    c.policy_decision_v2 = std::move(body);
    return c;
  }

  std::string admit(const command::DeviceCommand& c) {
    auto r = decision_gate::admit_signed_decision(*run_, store_, c, kDevice, clock_, false);
    return r.ok() ? "ok" : r.error().message();
  }

  static std::string suspended(std::int64_t remaining_ms) {
    return "v2 admission denied for kind data.mutate: memoria anti-replay perduta (" + std::string(kLossUnreadable) +
           "): ammissioni protette sospese ancora per " + std::to_string(remaining_ms) +
           " ms, finche' ogni decisione anteriore alla perdita non e' comunque scaduta";
  }

  testing::TempDir tmp_;
  testing::LogCapture logs_;
  testing::Ed25519KeyPair root_, decision_key_;
  FakeClock clock_;
  FileFloorStore store_ = FileFloorStore::beside_policy_cache(tmp_ / "drovane-policy-cache.json");
  std::optional<decision_gate::SharedAdmission> run_;
};

TEST_F(AgentRestarts, ASuspensionAfterALostFloorOutlivesRestartsUntilItHasRunItsCourse) {
  // A decision is used, then the floor that remembered it is lost.
  start();
  const auto used = command("n-used", kT0 + 300000);
  ASSERT_EQ(admit(used), "ok");
  std::filesystem::remove(floor_path());

  // The start that finds the loss, and its connect that writes a fresh floor.
  clock_.advance(milliseconds(10000));
  start();
  EXPECT_EQ(admit(used), suspended(300000));  // the suspension starts here, at T0 + 10 s

  // A restart a little later: the fresh floor must not end the suspension,
  // nor start it over.
  clock_.advance(milliseconds(10000));
  start();
  EXPECT_EQ(admit(used), suspended(290000));
  clock_.advance(milliseconds(100000));
  start();
  EXPECT_EQ(admit(used), suspended(190000));

  // Once it has run its course, admissions are examined as usual: the used
  // decision has expired by then, a new one is admitted, and further restarts
  // find nothing pending.
  clock_.advance(milliseconds(190000));
  start();
  EXPECT_EQ(admit(used), "v2 admission denied for kind data.mutate: signed policy decision expired");
  EXPECT_EQ(admit(command("n-new", server_now() + 60000)), "ok");
  clock_.advance(milliseconds(1000));
  start();
  run_->shared([](const decision_gate::AdmissionState& s) { EXPECT_FALSE(s.floor_lost_reason.has_value()); });
  EXPECT_EQ(admit(command("n-new", server_now() + 59000)),
            "v2 admission denied for kind data.mutate: replayed commandNonce");
  EXPECT_EQ(admit(command("n-next", server_now() + 60000)), "ok");
}

TEST_F(AgentRestarts, ARestartBeforeTheFirstGatedCommandKeepsTheSuspensionWaiting) {
  start();
  const auto used = command("n-used", kT0 + 300000);
  ASSERT_EQ(admit(used), "ok");
  std::filesystem::remove(floor_path());

  clock_.advance(milliseconds(10000));
  start();  // loss found; no gated command in this run
  clock_.advance(milliseconds(10000));
  start();
  EXPECT_EQ(admit(used), suspended(300000));
}

// The gateway chooses a nonce's length, up to what a pulled command may
// hold (4 MiB). Five such decisions admitted within their lifetime leave a
// floor the next start reads, which still refuses each of them again; a
// floor an earlier version wrote with a long nonce as itself still refuses
// that nonce.
TEST_F(AgentRestarts, NoncesAsLongAsACommandHoldsLeaveAFloorTheNextStartReads) {
  start();
  std::vector<command::DeviceCommand> used;
  for (char c : std::string("abcde")) {
    used.push_back(command(std::string(4'000'000, c), kT0 + 300000));
    ASSERT_EQ(admit(used.back()), "ok");
  }
  ASSERT_LT(std::filesystem::file_size(floor_path()), 64u << 10);

  clock_.advance(milliseconds(10000));
  start();
  EXPECT_EQ(logs_.count("admission-floor") + logs_.count("PERDUTA"), 0) << logs_.text().substr(0, 2000);
  for (const auto& c : used) {
    EXPECT_EQ(admit(c), "v2 admission denied for kind data.mutate: replayed commandNonce");
  }

  const std::string long_nonce(100, 'n');
  tmp_.write("admission-floor.json", R"({"max_keyset_version":1,"max_trusted_ms":)" + std::to_string(kT0) +
                                         R"(,"seen_nonces":{")" + long_nonce + R"(":)" +
                                         std::to_string(kT0 + 300000) + "}}");
  start();
  EXPECT_EQ(admit(command(long_nonce, kT0 + 300000)),
            "v2 admission denied for kind data.mutate: replayed commandNonce");
}

}  // namespace
}  // namespace vesk::admission_floor
