/*
 * Drives the whole admission gate with freshly signed decisions, a clock moved by hand and a floor
 * store kept in memory. A GateTest case normally calls anchor() first, builds a command with its
 * signed decision, passes it to admit_signed_decision and compares the message, the shared state
 * and the list of writes. The order counts: without an anchor a data.mutate command is refused
 * before its decision is read, and an admitted nonce stays used until the state is reset.
 * ConnectTrustTest instead feeds signed keysets to refresh_connect_trust, and a separate test
 * takes its decisions from a vector file.
 */
#include "client-core/decision-gate/gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/rfc3339/rfc3339.h"
#include "client-core/command/logged_id.h"
#include "json/core/reader.h"
#include "pdp-verify/canonical/canonical.h"
#include "pdp-verify/envelope/envelope.h"
#include "tests/support/log_capture.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"

namespace vesk::decision_gate {
namespace {

using command::DeviceCommand;
using command::DeviceCommandKind;
using std::chrono::milliseconds;

constexpr std::int64_t kT0 = 1748779200000;  // 2025-06-01T12:00:00Z
constexpr const char* kDevice = "dev-1";

using KeyPair = vesk::testing::Ed25519KeyPair;

std::string time_text(std::int64_t ms) {
  return format_rfc3339(std::chrono::system_clock::time_point(milliseconds(ms)));
}

// Keeps the successive snapshots instead of only the last one, so that tests can tell "written
// again" from "not written".
class MemoryFloorStore final : public AdmissionFloorStore {
 public:
  std::string location() const override { return "memory"; }
  FloorRead read() const override {
    // Before the first write this is a default FloorRead. Afterwards the newest snapshot is
    // returned as loaded, as if each write replaced a file.
    if (writes.empty()) return {};
    return {FloorRead::Status::Loaded, writes.back(), ""};
  }
  Result<void> write(const AdmissionFloorSnapshot& snapshot) override {
    // Fails before the snapshot is recorded, so a failed write does not count in writes.
    if (fail) return Error::plain("disk full");
    writes.push_back(snapshot);
    return ok();
  }
  bool fail = false;
  std::vector<AdmissionFloorSnapshot> writes;
};

// The inputs of signed_decision. The defaults agree with command() and kDevice, so a test changes
// one field to provoke one particular refusal.
struct Decision {
  std::string nonce = "n-1";
  std::string project = "proj-a";
  std::string device = kDevice;
  std::string kind = "data.mutate";
  // issuedAt is kT0 as well, so this is the whole lifetime. It does not move when the clock is
  // advanced.
  std::int64_t expires_in_ms = 60000;  // from kT0
  bool live_interrupt = false;
  json::Array obligations;
};

json::Value obligation(std::string id, std::string target, bool required) {
  return json::Object{{"id", id}, {"target", target}, {"required", required}, {"params", nullptr}};
}

class GateTest : public ::testing::Test {
 protected:
  // The wall clock is 123456 ms away from kT0, the server time used for anchoring. Code that took
  // its time from the wall clock would miss exact expectations such as kT0 + 2000.
  GateTest() : clock_(std::chrono::system_clock::time_point(milliseconds(kT0 + 123456))) {}

  // Installs trust as an accepted connect at `server_ms` would.
  void anchor(std::int64_t server_ms = kT0) {
    // The version is 1 on each call, so a test can anchor again without falling below the version
    // floor. The key's validity covers the whole of 2025, and with it kT0.
    pdp_verify::PolicyDecisionKeySet ks;
    ks.schema_version = std::string(pdp_verify::kKeysetSchema);
    ks.version = 1;
    ks.keys = {{"k1", "ed25519", key_.public_hex(), "2025-01-01T00:00:00Z", "2025-12-31T23:59:59Z"}};
    auto r = admission_.exclusive([&](AdmissionState& s) {
      // The same clock reading, unmoved in between, serves as the anchor's moment and as now, so
      // trusted time starts at exactly server_ms.
      return accept_keyset_and_time(s, ks, {server_ms, clock_.boot_now()}, clock_.boot_now());
    });
    // A failed ASSERT leaves only this helper; the calling test runs on. The message is built only
    // on failure, so error() is not called on an ok result.
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // Used both for the command and for the digest in its decision. Changing it for one of them
  // alone would break the binding.
  json::Value payload() const { return json::Object{{"table", "orders"}, {"rows", json::Array{1, 2}}}; }

  // Builds the complete envelope from the Decision and signs it with the key that anchor() puts
  // into the keyset under the same kid, "k1".
  json::Value signed_decision(const Decision& d) const {
    json::Value body(json::Object{
        {"schemaVersion", std::string(pdp_verify::kEnvelopeSchema)},
        {"decisionId", "dec"},
        {"decision", "allowed"},
        {"projectId", d.project},
        {"deviceId", d.device},
        {"kind", d.kind},
        {"payloadHash", canonical_payload_hash(payload())},
        {"commandNonce", d.nonce},
        {"subject", json::Object{{"actorId", "op"}, {"actorType", "human"}}},
        {"issuedAt", time_text(kT0)},
        {"expiresAt", time_text(kT0 + d.expires_in_ms)},
        {"corrigibility",
         json::Object{{"lineageId", "l"}, {"interruptEpoch", 0}, {"liveInterruptRequired", d.live_interrupt}}},
        {"obligations", d.obligations},
    });
    // The signature covers the canonical text of the body without its signature member. It
    // therefore has to be computed before that member is added, as the text would differ
    // afterwards.
    const std::string sig = key_.sign(pdp_verify::canonical_json(body));
    body.as_object().set("signature", json::Object{{"algorithm", "ed25519"}, {"kid", "k1"}, {"value", sig}});
    return body;
  }

  // Without a Decision the command has no policy_decision_v2 at all. The command's kind is set
  // apart from the kind named in the decision, so passing another one here does not change what
  // was signed.
  DeviceCommand command(std::optional<Decision> d = Decision{},
                        DeviceCommandKind kind = DeviceCommandKind::DataMutate) const {
    DeviceCommand c;
    c.id = "cmd-1";
    c.kind = kind;
    c.payload = payload();
    c.project_id = "proj-a";
    if (d) c.policy_decision_v2 = signed_decision(*d);
    return c;
  }

  // Both outcomes come back as text, so one comparison checks the verdict and its reason.
  std::string admit(const DeviceCommand& c) {
    auto r = admit_signed_decision(admission_, store_, c, kDevice, clock_, enforce_);
    return r.ok() ? "ok" : r.error().message();
  }

  // Returns a copy, which later admissions do not alter.
  AdmissionState state() const { return admission_.shared([](const AdmissionState& s) { return s; }); }

  KeyPair key_;
  FakeClock clock_;
  SharedAdmission admission_;
  MemoryFloorStore store_;
  // The switch for the kinds that are judged only on request; data.mutate is judged with either
  // setting.
  bool enforce_ = false;
};

// Opens the refusals of the gate's own checks. A failed floor write is reported without it.
constexpr const char* kDenied = "v2 admission denied for kind data.mutate: ";

TEST_F(GateTest, SignedDecisionIsAdmittedOnceAndItsNonceStoredUntilExpiry) {
  anchor();
  // Makes trusted time kT0 + 2000, so that the stored time floor below can be told from the
  // anchor's own kT0.
  clock_.advance(milliseconds(2000));
  EXPECT_EQ(admit(command()), "ok");
  ASSERT_EQ(store_.writes.size(), 1u);
  EXPECT_EQ(store_.writes[0].seen_nonces, (std::map<std::string, std::int64_t>{{"n-1", kT0 + 60000}}));
  EXPECT_EQ(store_.writes[0].max_trusted_ms, kT0 + 2000);

  // The decision is unchanged and still has 58 seconds to run, so the remembered nonce is the only
  // ground for this refusal.
  EXPECT_EQ(admit(command()), std::string(kDenied) + "replayed commandNonce");
  EXPECT_EQ(store_.writes.size(), 1u);  // a refusal writes nothing
}

TEST_F(GateTest, RefusalsInGateOrder) {
  Decision wrong_device;
  wrong_device.device = "dev-2";
  Decision live;
  live.live_interrupt = true;
  Decision edge_required;
  // "gw" is required but addressed to the gateway, so it is passed over. "pin" and "both" would
  // each refuse, and the one listed first is named.
  edge_required.obligations = {obligation("gw", "gateway", true), obligation("pin", "edge", true),
                               obligation("both", "all", true)};
  Decision all_required;
  // "note" is for the edge but not required, so the search goes on to "both", whose target "all"
  // includes the edge.
  all_required.obligations = {obligation("note", "edge", false), obligation("both", "all", true)};
  DeviceCommand null_decision = command(std::nullopt);
  // A JSON null is a value that is present, unlike an empty optional, yet it has to be refused
  // with the same reason.
  null_decision.policy_decision_v2 = json::Value(nullptr);

  struct Case {
    const char* name;
    DeviceCommand command;
    std::string reason;
  };
  const Case cases[] = {
      {"no decision", command(std::nullopt), "command carries no v2 policy decision"},
      {"null decision", null_decision, "command carries no v2 policy decision"},
      {"verification refusal passes through", command(wrong_device), "deviceId mismatch"},
      {"live interrupt", command(live), "liveInterruptRequired but no live-interrupt lease provider on this path"},
      {"first required edge obligation", command(edge_required), "unknown required edge obligation: pin"},
      {"required obligation for all", command(all_required), "unknown required edge obligation: both"},
  };
  // All six commands get the same answer here, which shows that the time check comes before
  // anything in the decision is looked at.
  for (const auto& c : cases) {
    EXPECT_EQ(admit(c.command), std::string(kDenied) + "no trusted time anchored (connect first)") << c.name;
  }
  anchor();
  for (const auto& c : cases) EXPECT_EQ(admit(c.command), std::string(kDenied) + c.reason) << c.name;
  // The signed decisions above share the nonce n-1. None of the refusals consumed it, so the
  // harmless decision below can still be admitted with it.
  EXPECT_TRUE(state().seen_nonces.empty());
  EXPECT_TRUE(store_.writes.empty());

  // Obligations required of the gateway or the cloud do not concern this gate, and an unknown one
  // for the edge may be ignored as long as it is not required.
  Decision harmless;
  harmless.obligations = {obligation("gw", "gateway", true), obligation("cl", "cloud", true),
                          obligation("note", "edge", false)};
  EXPECT_EQ(admit(command(harmless)), "ok");
}

// The gateway chooses a command's id: the gate's refusal line shows it cut
// with its digest and is charged to the sender's share of the log, as the
// session's own lines about the command are.
TEST_F(GateTest, ARefusalLineShowsTheIdCutAndIsChargedToTheSendersShare) {
  anchor();
  DeviceCommand c = command(std::nullopt);
  c.id = std::string(200 * 1024, 'x');
  testing::LogCapture logs;
  auto share = std::make_shared<testing::ChargedShare>();
  // This call bypasses admit() because it has to pass a PeerLog, which ties the line to the
  // sender's share.
  auto r = admit_signed_decision(admission_, store_, c, kDevice, clock_, enforce_, log::PeerLog(share));
  ASSERT_FALSE(r.ok());
  // The captured text is cut to 2000 characters, so that a failure does not print a 200 KiB id if
  // the line was not shortened.
  EXPECT_EQ(logs.count("v2 admission fail-closed"), 1) << logs.text().substr(0, 2000);
  EXPECT_EQ(logs.count("command_id=" + command::logged_id(c.id)), 1) << logs.text().substr(0, 2000);
  // Not even 65 characters of the id may appear in a row, whatever the digest next to them looks
  // like.
  EXPECT_EQ(logs.count(std::string(65, 'x')), 0);
  EXPECT_EQ(share->lines.load(), 1) << "the refusal line was not charged to the sender";
}

TEST_F(GateTest, AnchorOlderThanTenMinutesIsStale) {
  anchor();
  clock_.advance(milliseconds(600000));
  Decision d;
  // The expiry is kT0 + 601000. At kT0 + 600000 only 1000 ms are left, so the 300000 ms ceiling is
  // measured from trusted now; counted from issuedAt, this decision would be refused.
  d.expires_in_ms = 600000 + 1000;
  EXPECT_EQ(admit(command(d)), "ok");
  // Any part of a millisecond beyond the limit is already too old.
  clock_.advance(std::chrono::microseconds(1));
  // A new nonce, so that a replay cannot be the reason for the refusal.
  d.nonce = "n-2";
  EXPECT_EQ(admit(command(d)), std::string(kDenied) + "trusted time stale (>10m since last connect)");
}

TEST_F(GateTest, TimeTheMachineSpentSuspendedAgesTheAnchor) {
  // A laptop closed for an hour: the steady clock stood still, the world
  // did not. The anchor is measured on the boot clock, so it is stale.
  anchor();
  clock_.suspend(std::chrono::hours(1));
  // The question that leads to a new connect and the gate's own check have to agree. Otherwise
  // commands could be refused as stale with no reconnect being asked for.
  EXPECT_TRUE(admission_.shared([&](const AdmissionState& s) { return needs_fresh_connect(s, clock_.boot_now()); }));
  EXPECT_EQ(admit(command(Decision{})), std::string(kDenied) + "trusted time stale (>10m since last connect)");
}

TEST_F(GateTest, LifetimeCeilingIsFiveMinutesOfTrustedTime) {
  anchor();
  Decision at_ceiling;
  // Trusted time is exactly kT0 here, so what remains equals expires_in_ms: 300000 is accepted and
  // 300001 is one too many.
  at_ceiling.expires_in_ms = 300000;
  EXPECT_EQ(admit(command(at_ceiling)), "ok");
  EXPECT_EQ(state().seen_nonces.at("n-1"), kT0 + 300000);

  Decision beyond;
  beyond.nonce = "n-2";
  beyond.expires_in_ms = 300001;
  EXPECT_EQ(admit(command(beyond)),
            std::string(kDenied) + "decision lifetime 300001ms exceeds the 300000ms ceiling (expiresAt too far out)");
  // A refused decision leaves no nonce behind, so it cannot fill the memory with expiries far in
  // the future.
  EXPECT_FALSE(state().seen_nonces.contains("n-2"));
}

TEST_F(GateTest, AUsedDecisionIsNeverAdmittedAgainUpToAndPastItsExpiry) {
  // A decision still verifies at the instant of its expiresAt (T); its nonce
  // must be remembered at least that long. Past T the decision itself is
  // refused.
  struct Case {
    std::int64_t from_expiry_ms;
    std::string reason;
  };
  const Case cases[] = {
      {-1, "replayed commandNonce"},
      {0, "replayed commandNonce"},
      {1, "signed policy decision expired"},
  };
  for (const auto& c : cases) {
    // The cases reuse the nonce n-1, so the whole state is dropped, floors included. The clock
    // keeps running; anchor() then maps its current reading to kT0 again.
    admission_.exclusive([](AdmissionState& s) { s = AdmissionState{}; });
    anchor();
    Decision d;
    d.expires_in_ms = 1000;
    ASSERT_EQ(admit(command(d)), "ok") << c.from_expiry_ms;
    // The steps are 999, 1000 and 1001 ms after the anchor, with the decision expiring at kT0 +
    // 1000.
    clock_.advance(milliseconds(1000 + c.from_expiry_ms));
    EXPECT_EQ(admit(command(d)), std::string(kDenied) + c.reason) << c.from_expiry_ms;
    // However often it is presented.
    EXPECT_EQ(admit(command(d)), std::string(kDenied) + c.reason) << c.from_expiry_ms;
  }
}

// The suspension lasts as long as the longest lifetime the gate accepts. Once it is over, a
// decision admitted before the loss has expired, so its forgotten nonce can no longer be used for
// a replay.
TEST_F(GateTest, LostFloorSuspendsForFiveMinutesOfTrustedTimeFromTheFirstGatedCommand) {
  const std::string reason = "il file del floor non e' leggibile o non c'e' piu'";
  // Only the reason is set. The missing start tells the gate that the five minutes have not begun
  // yet.
  admission_.exclusive([&](AdmissionState& s) { s.floor_lost_reason = reason; });
  anchor();
  clock_.advance(milliseconds(50000));  // the suspension starts at the first gated command, not at start
  auto suspended = [&](std::int64_t remaining) {
    return std::string(kDenied) + "memoria anti-replay perduta (" + reason +
           "): ammissioni protette sospese ancora per " + std::to_string(remaining) +
           " ms, finche' ogni decisione anteriore alla perdita non e' comunque scaduta";
  };
  // The command has no decision, yet the suspension is the reason given: it is checked before the
  // decision is read.
  EXPECT_EQ(admit(command(std::nullopt)), suspended(300000));
  // The start is stored at once, refusal or not, so that a restart carries on
  // from it.
  ASSERT_EQ(store_.writes.size(), 1u);
  EXPECT_EQ(store_.writes.back().floor_lost_reason, reason);
  EXPECT_EQ(store_.writes.back().floor_lost_since_ms, kT0 + 50000);
  // 300000 - 299998 leaves 2 ms. The start is not moved by the second command, otherwise a steady
  // stream of commands would keep the suspension alive.
  clock_.advance(milliseconds(299998));
  EXPECT_EQ(admit(command(std::nullopt)), suspended(2));
  EXPECT_EQ(store_.writes.size(), 1u);  // nothing changed: nothing written

  // A successful connect in between changes nothing.
  anchor(kT0 + 50000 + 299998);
  // The new anchor names the same trusted time that the old one had reached, so the remaining time
  // has to come out the same.
  EXPECT_EQ(admit(command(std::nullopt)), suspended(2));
  clock_.advance(milliseconds(1));
  EXPECT_EQ(admit(command(std::nullopt)), suspended(1));
  clock_.advance(milliseconds(1));
  const std::size_t writes = store_.writes.size();
  // At 300000 ms nothing remains. The suspension is lifted within this very call, and the command
  // goes on to the ordinary checks, where it fails for its missing decision.
  EXPECT_EQ(admit(command(std::nullopt)), std::string(kDenied) + "command carries no v2 policy decision");
  EXPECT_FALSE(state().floor_lost_reason.has_value());
  EXPECT_FALSE(state().floor_lost_since_ms.has_value());
  // The lifted suspension leaves the stored floor too.
  ASSERT_EQ(store_.writes.size(), writes + 1);
  // The lift is written although the command is refused. If the old entry stayed in the store, the
  // next load would bring the suspension back.
  EXPECT_FALSE(store_.writes.back().floor_lost_reason.has_value());
  EXPECT_FALSE(store_.writes.back().floor_lost_since_ms.has_value());
}

TEST_F(GateTest, FailedFloorWriteRefusesAndTheNonceStaysConsumed) {
  anchor();
  store_.fail = true;
  // The decision itself passed. The nonce is entered in memory before the write is tried, and
  // without a stored nonce the command may not run, as a restart would forget that it was used.
  EXPECT_EQ(admit(command()), "admission floor persist failed (fail-closed): disk full");
  store_.fail = false;
  // The failed write does not give the nonce back, so the command needs a newly issued decision
  // even once the disk works again.
  EXPECT_EQ(admit(command()), std::string(kDenied) + "replayed commandNonce");
}

TEST_F(GateTest, PrintKindsUnderTheSwitchSkipTheChecksButStillWriteTheFloor) {
  // No anchor at all: a gated print still passes.
  EXPECT_EQ(admit(command(std::nullopt, DeviceCommandKind::PrintEscpos)), "ok");
  EXPECT_TRUE(store_.writes.empty());  // switch off: the gate does not apply at all

  enforce_ = true;
  for (auto kind : {DeviceCommandKind::PrintEscpos, DeviceCommandKind::PrintZpl}) {
    // Neither print carries a decision and no time is anchored, so none of the checks that apply
    // to data.mutate can have run.
    EXPECT_EQ(admit(command(std::nullopt, kind)), "ok");
  }
  // One write for each admitted print, even though no nonce was added.
  EXPECT_EQ(store_.writes.size(), 2u);
  // The exemption is for the print kinds alone: file.deliver under the same switch goes through
  // the checks and stops at the first.
  EXPECT_EQ(admit(command(std::nullopt, DeviceCommandKind::FileDeliver)),
            "v2 admission denied for kind file.deliver: no trusted time anchored (connect first)");
}

TEST_F(GateTest, UnmarkedKindsIgnoreAnyDecision) {
  anchor();
  Decision unverifiable;
  // This decision would be refused with a deviceId mismatch if it were looked at, so the "ok"
  // below proves that it was not.
  unverifiable.device = "someone-else";
  EXPECT_EQ(admit(command(unverifiable, DeviceCommandKind::DataQuery)), "ok");
  EXPECT_TRUE(state().seen_nonces.empty());
  EXPECT_TRUE(store_.writes.empty());
}

TEST(PdpV2Enforced, DataMutateAlwaysOthersOnlyWithTheSwitch) {
  for (const bool on : {false, true}) {
    EXPECT_TRUE(judges(DeviceCommandKind::DataMutate, on));
    // The expected value is the switch itself: false with it off, true with it on.
    EXPECT_EQ(judges(DeviceCommandKind::FileDeliver, on), on);
    EXPECT_EQ(judges(DeviceCommandKind::PrintZpl, on), on);
  }
}

TEST(CanonicalPayloadHash, DigestOfTheCanonicalText) {
  // Expected values computed independently (Python json.dumps with sorted keys, hashlib).
  const json::Value payload(json::Object{{"b", json::Array{1, "é", json::Object{{"z", nullptr}, {"a", -7}}}},
                                         {"a", "x\ny"},
                                         {"A", true}});
  EXPECT_EQ(canonical_payload_hash(payload),
            "sha256:f4a5d1400284a1af1740c12d809686453097357b7066d0405b1bcdaaf0bc2ab1");
  // A null payload is hashed like any other value rather than being treated as absent.
  EXPECT_EQ(canonical_payload_hash(json::Value()),
            "sha256:74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
}

// Decisions from the independent signer, fed through the whole gate: the
// binding (project, device, kind name, payload digest) is built here from a
// command, not copied from the vector.
TEST(GateWithIndependentVectors, CommandsMatchingTheSignedBindingAreAdmitted) {
  const auto root = vesk::testing::source_root();
  std::ifstream in(root / "pdp-verify/envelope/tests/data/envelope_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  auto file = json::parse(text.str());
  ASSERT_TRUE(file.ok()) << file.error().message();

  pdp_verify::PolicyDecisionKeySet ks;
  ks.schema_version = std::string(pdp_verify::kKeysetSchema);
  for (const auto& k : file->find("keys")->as_array()) ks.keys.push_back(*pdp_verify::read_public_key(k));

  // The names have to match case names in the vector file. The project is given here since it is
  // optional on a command: none at all has to match a signed empty projectId.
  const std::pair<const char*, std::optional<std::string>> admitted[] = {
      {"plain allowed decision", "proj-a"},
      {"obligations with nested params", "proj-a"},
      {"command without a project matches only an empty projectId", std::nullopt},
  };
  for (const auto& [name, project] : admitted) {
    // Points into the parsed file, which therefore has to stay alive for the whole loop.
    const json::Value* c = nullptr;
    for (const auto& candidate : file->find("cases")->as_array()) {
      if (candidate.find("name")->as_string() == name) c = &candidate;
    }
    // A case renamed or removed in the vector file fails here instead of being skipped unnoticed.
    ASSERT_NE(c, nullptr) << name;
    const json::Value& binding = *c->find("binding");
    // The vector's own time becomes the server time of the anchor, so trusted now equals the
    // moment for which the decision was signed, whatever the real date is.
    std::int64_t now_ms = 0;
    ASSERT_TRUE(binding.find("now_ms")->get_int64(now_ms));

    FakeClock clock;
    SharedAdmission admission;
    MemoryFloorStore store;
    admission.exclusive([&](AdmissionState& s) {
      // A failed ASSERT inside the lambda ends only the lambda; the admission below would then run
      // without trust and fail as well.
      ASSERT_TRUE(accept_keyset_and_time(s, ks, {now_ms, clock.boot_now()}, clock.boot_now()).ok());
    });
    DeviceCommand command;
    command.id = "cmd";
    command.kind = *command::command_kind_from_str(binding.find("kind")->as_string());
    command.payload = *binding.find("payload");
    command.project_id = project;
    command.policy_decision_v2 = *c->find("envelope");
    const std::string device = binding.find("device_id")->as_string();

    auto r = admit_signed_decision(admission, store, command, device, clock, false);
    EXPECT_TRUE(r.ok()) << name << ": " << r.error().message();
    auto other_device = admit_signed_decision(admission, store, command, "dev-other", clock, false);
    ASSERT_FALSE(other_device.ok());
    // The nonce is checked after the binding, so the other device is told why.
    EXPECT_EQ(other_device.error().message(), "v2 admission denied for kind data.mutate: deviceId mismatch");
  }
}

// --- connect trust ---------------------------------------------------------

class ConnectTrustTest : public ::testing::Test {
 protected:
  // The signer is a parameter so that a test can have a keyset signed by a key other than the
  // root. The key listed inside is decision_key_ in either case.
  json::Value keyset(std::int64_t version, const KeyPair& signer) const {
    json::Value body(json::Object{
        {"schemaVersion", std::string(pdp_verify::kKeysetSchema)},
        {"version", version},
        {"keys", json::Array{json::Object{{"kid", "k1"},
                                          {"algorithm", "ed25519"},
                                          {"publicKey", decision_key_.public_hex()},
                                          {"notBefore", "2025-01-01T00:00:00Z"},
                                          {"notAfter", "2025-12-31T23:59:59Z"}}}}});
    // As with a decision, the root signs the canonical text before signedByRoot is added.
    const std::string sig = signer.sign(pdp_verify::canonical_json(body));
    body.as_object().set("signedByRoot", json::Object{{"algorithm", "ed25519"}, {"value", sig}});
    return body;
  }

  // Stands for one connect reply: a null ks or an empty time means that the reply lacked it. The
  // clock is read here as the moment of receipt. The result tells whether trust was installed.
  bool connect(const json::Value* ks, std::optional<std::string> time, std::string_view root) {
    return refresh_connect_trust(admission_, store_, {ks, std::move(time), clock_.boot_now()}, root, clock_);
  }
  bool trusted() const { return admission_.shared([](const AdmissionState& s) { return s.trust.has_value(); }); }
  AdmissionState state() const { return admission_.shared([](const AdmissionState& s) { return s; }); }

  KeyPair root_, decision_key_, stranger_;
  FakeClock clock_;
  SharedAdmission admission_;
  MemoryFloorStore store_;
};

TEST_F(ConnectTrustTest, AcceptedKeysetAnchorsTimeAndWritesTheFloor) {
  const json::Value ks = keyset(4, root_);
  ASSERT_TRUE(connect(&ks, "2025-06-01T12:00:00Z", root_.public_hex()));
  const AdmissionState s = state();
  ASSERT_TRUE(s.trust.has_value());
  EXPECT_EQ(s.trust->keyset.version, 4);
  EXPECT_EQ(s.trust->anchor.server_time_ms, kT0);
  EXPECT_EQ(s.max_keyset_version, 4);
  EXPECT_EQ(s.max_trusted_ms, kT0);
  ASSERT_EQ(store_.writes.size(), 1u);
  EXPECT_EQ(store_.writes[0].max_keyset_version, 4);

  // A failed floor write after acceptance only logs: the trust holds.
  store_.fail = true;
  // The clock and the server time both move on by one second, so the second reply agrees with the
  // anchor already in place.
  clock_.advance(milliseconds(1000));
  // Unlike an admission, where a failed write refuses the command, a connect adds no nonce that
  // must survive a restart.
  EXPECT_TRUE(connect(&ks, "2025-06-01T12:00:01Z", root_.public_hex()));
  EXPECT_TRUE(trusted());
}

TEST_F(ConnectTrustTest, EveryOtherOutcomeClearsTrustButKeepsFloorsAndNonces) {
  const json::Value good = keyset(4, root_);
  const json::Value older = keyset(3, root_);
  // Version 9 is above the floor of 4, so only the signature can cause the refusal. The floor
  // still being 4 afterwards shows that an unverified version is not recorded, as it would shut
  // out the real keysets.
  const json::Value forged = keyset(9, stranger_);
  struct Case {
    const char* name;
    const json::Value* keyset;
    std::optional<std::string> time;
    std::string root;
  };
  // A JSON null, as opposed to the null pointer of the first case; both count as no keyset.
  const json::Value null_keyset;
  const Case cases[] = {
      {"no keyset", nullptr, "2025-06-01T12:00:00Z", root_.public_hex()},
      {"null keyset", &null_keyset, "2025-06-01T12:00:00Z", root_.public_hex()},
      {"no server time", &good, std::nullopt, root_.public_hex()},
      {"server time without offset", &good, "2025-06-01T12:00:00", root_.public_hex()},
      {"keyset signed by another root", &forged, "2025-06-01T12:00:00Z", root_.public_hex()},
      {"no root key built in", &good, "2025-06-01T12:00:00Z", ""},
      {"older keyset version", &older, "2025-06-01T12:00:00Z", root_.public_hex()},
      {"server clock far behind the floor", &good, "2025-06-01T11:59:54.999Z", root_.public_hex()},
  };
  for (const auto& c : cases) {
    // Trust is set up anew for each case, otherwise the first failure would leave nothing for the
    // later ones to clear.
    ASSERT_TRUE(connect(&good, "2025-06-01T12:00:00Z", root_.public_hex())) << c.name;
    // The expiry 1 is long past, so finding the nonce afterwards also shows that a failed connect
    // does not prune.
    admission_.exclusive([](AdmissionState& s) { insert_seen_nonce(s, "kept", 1); });
    // Counted after the good connect, which writes the floor itself, so that only a write by the
    // failing connect would show.
    const std::size_t writes = store_.writes.size();
    EXPECT_FALSE(connect(c.keyset, c.time, c.root)) << c.name;
    const AdmissionState s = state();
    EXPECT_FALSE(s.trust.has_value()) << c.name;
    EXPECT_EQ(s.max_keyset_version, 4) << c.name;
    EXPECT_EQ(s.max_trusted_ms, kT0) << c.name;
    EXPECT_TRUE(s.seen_nonces.contains("kept")) << c.name;
    EXPECT_EQ(store_.writes.size(), writes) << c.name;
  }
  // 5000 ms behind the floor is still within the slack.
  EXPECT_TRUE(connect(&good, "2025-06-01T11:59:55Z", root_.public_hex()));
}

}  // namespace
}  // namespace vesk::decision_gate
