/*
 * Tests the judging of a manifest that has already been read: identity, entrypoint, digest form,
 * refs, platform, validity window, revocation epoch, minimum version and signature. The fixture
 * tests build a manifest in memory, change it, sign it with a test key and compare the outcome as
 * text. The vector tests instead read manifests, payloads and verdicts from a data file, which
 * checks the payload bytes against results not computed here. The clock, platform and lowest epoch
 * are passed in through HostPlatform, so outcomes do not depend on the machine or the day. The
 * last tests cover the host description and the version parser.
 */
#include "client-core/module-manifest/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "json/core/reader.h"
#include "tests/support/signing_key.h"
#include "tests/support/test_data.h"

namespace vesk::module_manifest {
namespace {

using ::testing::StartsWith;

// Lies inside the sample's validity window, so a case that passes no time of its own does not fail
// on the dates.
constexpr std::int64_t kNow = 1748779200000;  // 2025-06-01T12:00:00Z
// This and the next value must match not_before and expires_at in sample(), because the window
// test steps one millisecond past each of them.
constexpr std::int64_t kNotBefore = 1735689600000;  // 2025-01-01T00:00:00Z
constexpr std::int64_t kExpiresAt = 1767225600000;  // 2026-01-01T00:00:00Z

// The host the module format was first written for, so that the platform
// check can be shown with any os/arch pair.
HostPlatform windows_host(std::int64_t now_ms = kNow) { return {"0.1.0", "windows", "x86_64", now_ms, 0}; }

// Returns a manifest that matches windows_host() but has no signature yet. It verifies only after
// sign() has run, and sign() must run again after a change to any signed member.
SignedDrovaneModuleManifest sample() {
  SignedDrovaneModuleManifest m;
  m.schema_version = "vesk.drovane-module-manifest/v1";
  m.module_id = "vesk.scale";
  m.version = "1.0.0";
  m.origin = "platform";
  m.os = "windows";
  m.arch = "x86_64";
  m.binary_sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  m.entrypoint = "module.exe";
  m.device_kind_refs = {"vesk:scale", "project:shop:scale.back"};
  m.capability_refs = {"vesk:weigh"};
  m.event_kinds = {"vesk:weight.read", "vesk:weight.zeroed"};
  m.command_kinds = {"data.query"};
  m.min_host_agent_version = "0.1.0";
  m.signer_kid = "module-root";
  m.not_before = "2025-01-01T00:00:00Z";
  m.expires_at = "2026-01-01T00:00:00Z";
  m.crl_epoch = 4;
  return m;
}

// GoogleTest builds a new fixture object for each test, so no test sees a manifest or a key object
// left over from another.
class VerifyTest : public ::testing::Test {
 protected:
  // The payload leaves out the signature member, so signing again works whatever signature `m`
  // held before. Both the algorithm and the value are overwritten.
  void sign(SignedDrovaneModuleManifest& m) const {
    m.signature = {"ed25519", key_.sign(canonical_signing_payload(m))};
  }
  // The desired id and version are fixed to those of sample(), so changing either in the manifest
  // gives an identity mismatch. An empty `root` means the fixture's own key, so the case of an
  // empty root key cannot be tested through this helper.
  std::string outcome(const SignedDrovaneModuleManifest& m, const HostPlatform& host = windows_host(),
                      std::string_view root = {}) const {
    const std::string key = root.empty() ? key_.public_hex() : std::string(root);
    auto r = verify_signed_manifest_with_key(m, "vesk.scale", "1.0.0", host, key);
    return r.ok() ? "ok" : r.error().message();
  }
  // `change` is applied, then the manifest is signed again, so only the
  // changed value can fail.
  std::string outcome_after(const std::function<void(SignedDrovaneModuleManifest&)>& change,
                            const HostPlatform& host = windows_host()) const {
    SignedDrovaneModuleManifest m = sample();
    change(m);
    sign(m);
    return outcome(m, host);
  }

  vesk::testing::Ed25519KeyPair key_;
};

// The good manifest shows that the missing key alone is enough to refuse. The bad one has a wrong
// schema and a wrong entrypoint, yet must give the same error, which shows that the key is looked
// at first.
TEST_F(VerifyTest, EmptyRootKeyRefusesEveryManifestBeforeAnyOtherCheck) {
  SignedDrovaneModuleManifest good = sample();
  sign(good);
  SignedDrovaneModuleManifest bad = sample();
  bad.schema_version = "other";
  bad.entrypoint = "..\\evil.exe";
  for (const auto* m : {&good, &bad}) {
    auto r = verify_signed_manifest_with_key(*m, "vesk.scale", "1.0.0", windows_host(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "module root key not configured (binary pin empty)");
    EXPECT_TRUE(r.error().is(ManifestErrc::RootKeyNotConfigured));
  }
  // This build's own key (none unless the deployment configured one).
  if (built_in_module_root_key().empty()) {
    // Runs only when this build has no key of its own; with one configured, this refusal would not
    // be the expected answer.
    auto r = verify_signed_manifest(good, "vesk.scale", "1.0.0", windows_host());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ManifestErrc::RootKeyNotConfigured));
  }
}

TEST_F(VerifyTest, SignedSampleVerifies) {
  SignedDrovaneModuleManifest m = sample();
  sign(m);
  EXPECT_EQ(outcome(m), "ok");
  // An added empty list signs like an absent one.
  m.operation_refs.clear();
  m.operation_claims.clear();
  EXPECT_EQ(outcome(m), "ok");
}

// Many cases carry two faults, and the expected text names the one that must be found first.
// Together these pairs pin the order of the checks, so moving a check in the verifier can fail a
// case here even though each check still works.
TEST_F(VerifyTest, ChecksInOrderFirstFailureWins) {
  using M = SignedDrovaneModuleManifest;
  const std::string unsafe = "manifest entrypoint unsafe: ";
  struct Case {
    const char* what;
    std::function<void(M&)> change;
    std::string expected;
  };
  // The two date cases show that both dates are parsed before either is compared with the clock. A
  // notBefore in 2030 is readable but ahead, yet the unreadable expiresAt "x" is reported, as
  // "manifest expired". An unreadable date gets the same text as one that is out of range. The
  // entrypoint cases place the length limit between 128 and 129 characters.
  const Case cases[] = {
      {"schema and id wrong", [](M& m) { m.schema_version += " "; m.module_id = "x"; }, "unexpected manifest schema"},
      {"id and version differ", [](M& m) { m.module_id = "vesk.scale2"; m.version = "2.0.0"; },
       "manifest identity mismatch: moduleId 'vesk.scale2' != desired 'vesk.scale'"},
      {"version differs", [](M& m) { m.version = "1.0.0 "; },
       "manifest identity mismatch: version '1.0.0 ' != desired '1.0.0'"},
      {"entrypoint before the digest", [](M& m) { m.entrypoint = ".module.exe"; m.binary_sha256 = "x"; },
       unsafe + ".module.exe"},
      {"entrypoint in a folder", [](M& m) { m.entrypoint = "bin\\module.exe"; }, unsafe + "bin\\module.exe"},
      {"entrypoint with a slash", [](M& m) { m.entrypoint = "bin/module"; }, unsafe + "bin/module"},
      {"entrypoint with a blank", [](M& m) { m.entrypoint = "module exe"; }, unsafe + "module exe"},
      {"entrypoint with a drive", [](M& m) { m.entrypoint = "C:module.exe"; }, unsafe + "C:module.exe"},
      {"entrypoint not ASCII", [](M& m) { m.entrypoint = "modul\xC3\xA9"; }, unsafe + "modul\xC3\xA9"},
      {"empty entrypoint", [](M& m) { m.entrypoint.clear(); }, unsafe},
      {"entrypoint of 129", [](M& m) { m.entrypoint = std::string(129, 'a'); }, unsafe + std::string(129, 'a')},
      {"entrypoint of 128", [](M& m) { m.entrypoint = "9" + std::string(127, '_'); }, "ok"},
      {"upper-case digest", [](M& m) { m.binary_sha256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"; },
       "malformed manifest: binarySha256 must be 64 lowercase hex"},
      {"short digest", [](M& m) { m.binary_sha256.pop_back(); },
       "malformed manifest: binarySha256 must be 64 lowercase hex"},
      {"bad device kind", [](M& m) { m.device_kind_refs.push_back("scale"); m.capability_refs = {"x"}; },
       "malformed manifest: deviceKindRef: ref must be 'vesk:<name>' or 'project:<slug>:<name>', got 'scale'"},
      {"bad capability", [](M& m) { m.capability_refs = {"vesk:weigh", "vesk:Scanner"}; m.os = "other"; },
       "malformed manifest: capabilityRef: invalid name segment 'Scanner' (allowed charset: [a-z0-9-_.], "
       "non-empty)"},
      {"bad event kind", [](M& m) { m.event_kinds = {"project::x"}; },
       "malformed manifest: eventKind: invalid slug segment '' (allowed charset: [a-z0-9-_.], non-empty)"},
      {"command kinds and operations are not parsed",
       [](M& m) { m.command_kinds = {"Not A Ref"}; m.operation_refs = {"?"}; m.operation_claims = {{"?", "?"}}; },
       "ok"},
      {"os in other letter case", [](M& m) { m.os = "Windows"; },
       "manifest os/arch mismatch: manifest Windows/x86_64 vs host windows/x86_64"},
      {"other arch", [](M& m) { m.arch = "aarch64"; m.not_before = "never"; },
       "manifest os/arch mismatch: manifest windows/aarch64 vs host windows/x86_64"},
      {"unreadable notBefore, expired", [](M& m) { m.not_before = "2025-01-01"; m.expires_at = "2025-02-01T00:00:00Z"; },
       "manifest not yet valid"},
      {"notBefore ahead, unreadable expiresAt", [](M& m) { m.not_before = "2030-01-01T00:00:00Z"; m.expires_at = "x"; },
       "manifest expired"},
      {"expired before the epoch, version and signature",
       [](M& m) { m.expires_at = "2025-05-31T00:00:00Z"; m.min_host_agent_version = "9.0.0"; }, "manifest expired"},
      {"crlEpoch 0", [](M& m) { m.crl_epoch = 0; }, "ok"},
      {"minimum equal", [](M& m) { m.min_host_agent_version = "0.1.0"; }, "ok"},
      {"minimum with leading zeros", [](M& m) { m.min_host_agent_version = "00.01.00"; }, "ok"},
      {"minimum with a plus", [](M& m) { m.min_host_agent_version = "+0.1.0"; }, "ok"},
      {"minimum lower", [](M& m) { m.min_host_agent_version = "0.0.9"; }, "ok"},
      {"minimum one patch higher", [](M& m) { m.min_host_agent_version = "0.1.1"; },
       "supervisor older than minHostAgentVersion 0.1.1"},
      {"minimum a major higher", [](M& m) { m.min_host_agent_version = "1.0.0"; },
       "supervisor older than minHostAgentVersion 1.0.0"},
      {"minimum of two parts", [](M& m) { m.min_host_agent_version = "0.1"; },
       "malformed manifest: minHostAgentVersion not X.Y.Z"},
      {"minimum with a v", [](M& m) { m.min_host_agent_version = "v0.1.0"; },
       "malformed manifest: minHostAgentVersion not X.Y.Z"},
      {"minimum with a pre-release", [](M& m) { m.min_host_agent_version = "0.1.0-rc1"; },
       "malformed manifest: minHostAgentVersion not X.Y.Z"},
      {"capitalised algorithm", [](M& m) { m.signature.algorithm = "Ed25519"; },
       "manifest signature invalid: unexpected algorithm"},
  };
  for (const auto& c : cases) {
    SignedDrovaneModuleManifest m = sample();
    c.change(m);
    // Signed after the change unless the case changed the algorithm.
    const std::string algorithm = m.signature.algorithm;
    // Signing comes after the change, so a changed member fails by its own check and not by a
    // signature mismatch. It also resets the algorithm to "ed25519", which is why the name was
    // saved beforehand.
    sign(m);
    // sample() leaves the algorithm empty, so a non-empty name can only come from the case itself.
    // Putting it back does not spoil the signature value, since the algorithm is not part of the
    // payload.
    if (!algorithm.empty()) m.signature.algorithm = algorithm;
    EXPECT_EQ(outcome(m), c.expected) << c.what;
  }
}

// One signature serves all four times, because the clock belongs to the host and not to the signed
// text. Both ends of the window still count as valid; one millisecond outside either end does not.
TEST_F(VerifyTest, ValidityWindowIsInclusiveToTheMillisecond) {
  SignedDrovaneModuleManifest m = sample();
  sign(m);
  EXPECT_EQ(outcome(m, windows_host(kNotBefore)), "ok");
  EXPECT_EQ(outcome(m, windows_host(kNotBefore - 1)), "manifest not yet valid");
  EXPECT_EQ(outcome(m, windows_host(kExpiresAt)), "ok");
  EXPECT_EQ(outcome(m, windows_host(kExpiresAt + 1)), "manifest expired");
}

TEST_F(VerifyTest, HostValuesAreJudgedToo) {
  SignedDrovaneModuleManifest m = sample();
  sign(m);
  HostPlatform host = windows_host();
  // The sample has epoch 4. A minimum of 5 makes it stale, while a minimum of 4 accepts it, so the
  // comparison allows equality.
  host.min_crl_epoch = 5;
  EXPECT_EQ(outcome(m, host), "manifest CRL epoch stale");
  host.min_crl_epoch = 4;
  EXPECT_EQ(outcome(m, host), "ok");
  // The minimum epoch stays at 4, which passes, so the check of the host's own version is reached.
  // The text blames the supervisor version, not the manifest's minimum, which is well formed here.
  host.agent_version = "1.8";
  EXPECT_EQ(outcome(m, host), "malformed manifest: supervisor version not X.Y.Z");
}

// S + L: the same scalar modulo the group order L, but not its canonical
// encoding.
std::string add_group_order_to_s(const std::string& signature_hex) {
  // Lowest byte first, in step with the loop, which adds from byte 0 upwards.
  static const unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  std::string out = signature_hex;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // The first 64 hex characters are R, so S begins at 64. Byte 0 is at 64 and byte 31 at 126.
    const std::size_t at = 64 + 2 * static_cast<std::size_t>(i);
    const unsigned byte = static_cast<unsigned>(std::stoul(signature_hex.substr(at, 2), nullptr, 16));
    const unsigned sum = byte + kL[i] + carry;
    // The low eight bits are written and the rest moves on to the next byte. For example, f0 + ed
    // = 1dd writes "dd" and carries 1.
    carry = sum >> 8;
    // Two hex digits and the terminating null.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", sum & 0xff);
    out.replace(at, 2, hex);
  }
  // No carry is lost at the end: a canonical S is below L, and L is below 2^253, so the sum fits
  // into 32 bytes. The function therefore expects a valid signature as input.
  return out;
}

TEST_F(VerifyTest, SignatureFaults) {
  SignedDrovaneModuleManifest m = sample();
  sign(m);
  const std::string valid = m.signature.value;
  // The encoding of the curve's neutral point, which has small order. It is used below once as R
  // and once as the root key.
  const std::string identity = "01" + std::string(62, '0');

  SignedDrovaneModuleManifest changed = m;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : changed.signature.value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(outcome(changed), "manifest signature invalid: expected 128 lowercase hex");
  // One byte short but still lower-case hex, so only the length is wrong.
  changed.signature.value = valid.substr(0, 126);
  EXPECT_EQ(outcome(changed), "manifest signature invalid: expected 128 lowercase hex");

  changed = m;
  // Not signed again, so the old signature now stands against a payload with one more command
  // kind.
  changed.command_kinds.push_back("print.escpos");
  EXPECT_EQ(outcome(changed), "manifest signature invalid: signature mismatch");

  // Strict verification: small-order R and non-canonical S are refused.
  changed = m;
  // 128 lower-case hex characters in all, so the form check passes and the refusal has to come
  // from the verification itself.
  changed.signature.value = identity + std::string(64, '0');
  EXPECT_EQ(outcome(changed), "manifest signature invalid: signature mismatch");
  changed.signature.value = add_group_order_to_s(valid);
  // Makes sure the addition really changed the text; otherwise the next check would not be testing
  // a second encoding.
  ASSERT_NE(changed.signature.value, valid);
  EXPECT_EQ(outcome(changed), "manifest signature invalid: signature mismatch");

  // The root key itself.
  EXPECT_EQ(outcome(m, windows_host(), key_.public_hex().substr(2)), "manifest signature invalid: bad pinned root key");
  std::string upper_key = key_.public_hex();
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A key without any letter has no separate upper-case form, and the unchanged key would be
  // accepted.
  if (upper_key != key_.public_hex()) {
    EXPECT_EQ(outcome(m, windows_host(), upper_key), "manifest signature invalid: bad pinned root key");
  }
  // A key of the wrong length or letter case gives the bare message, as above. This one has the
  // right form but is refused as a key, and then a colon and a reason follow.
  EXPECT_THAT(outcome(m, windows_host(), identity), StartsWith("manifest signature invalid: bad pinned root key: "));
  // The reason must not be empty, but its wording is left open.
  EXPECT_GT(outcome(m, windows_host(), identity).size(),
            std::string("manifest signature invalid: bad pinned root key: ").size());

  // The dates come before the signature.
  changed = m;
  changed.signature.value = valid;
  // Picks a digit that is sure to differ and is still lower-case hex, so the result is a mismatch
  // and not a form error.
  changed.signature.value[0] = valid[0] == '0' ? '1' : '0';
  EXPECT_EQ(outcome(changed), "manifest signature invalid: signature mismatch");
  // The same broken signature, now judged after the expiry, must give the date error.
  EXPECT_EQ(outcome(changed, windows_host(kExpiresAt + 1)), "manifest expired");
}

TEST_F(VerifyTest, ErrorsCarryTheirVariantAndText) {
  SignedDrovaneModuleManifest m = sample();
  // Above the host's version 0.1.0, and signed afterwards, so the version is the only fault.
  m.min_host_agent_version = "0.2.0";
  sign(m);
  auto r = verify_signed_manifest_with_key(m, "vesk.scale", "1.0.0", windows_host(), key_.public_hex());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ManifestErrc::SupervisorTooOld));
  const auto* e = r.error().detail<ManifestError>();
  ASSERT_NE(e, nullptr);
  // The detail holds just the required version, "0.2.0"; the sentence around it is added by
  // format_manifest_error, whose result must equal the error's own message.
  EXPECT_EQ(*e, (ManifestError{ManifestErrc::SupervisorTooOld, "0.2.0"}));
  EXPECT_EQ(format_manifest_error(*e), r.error().message());
}

// A file that cannot be opened gives an empty text, which is not valid JSON, so the EXPECT records
// the failure. The default Value is there only so that the function can return.
json::Value load_vectors() {
  std::ifstream in(vesk::testing::test_data_dir().string() + "/manifest_vectors.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto v = json::parse(text.str());
  EXPECT_TRUE(v.ok());
  return v.ok() ? std::move(v).value() : json::Value();
}

// The minimum epoch of 0 turns no manifest away as stale, so a vector's verdict depends on its
// other values and on the time it supplies.
HostPlatform linux_host(std::int64_t now_ms) { return {"0.1.0", "linux", "x86_64", now_ms, 0}; }

// Each vector is checked twice: the payload built here against the recorded one, then the verdict
// against the recorded text. A fault in the canonical form thus shows directly and not just as a
// signature mismatch.
TEST(ManifestVectors, IndependentSignerAgreesOnBytesAndVerdicts) {
  const json::Value vectors = load_vectors();
  const std::string root = vectors.find("root_public_key")->as_string();
  const auto& cases = vectors.find("cases")->as_array();
  // Without a lower bound, an empty list would let the loop pass without checking anything.
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    const std::string name = c.find("name")->as_string();
    auto m = read_signed_manifest(c.find("manifest_text")->as_string());
    ASSERT_TRUE(m.ok()) << name << ": " << m.error().message();
    const std::string& expect = c.find("expect")->as_string();
    const std::string& signed_payload = c.find("signed_payload")->as_string();
    // The manifest was altered after it was signed, so its payload must differ from the recorded
    // one. If they were equal, the alteration would not have touched a signed member and the case
    // would prove nothing.
    if (c.find("tampered_after_signing")->as_bool()) {
      EXPECT_NE(canonical_signing_payload(*m), signed_payload) << name;
    } else {
      EXPECT_EQ(canonical_signing_payload(*m), signed_payload) << name;
    }
    // Each case brings its own time, which keeps its verdict on the dates the same on any day.
    std::int64_t now = 0;
    ASSERT_TRUE(c.find("now_ms")->get_int64(now));
    auto r = verify_signed_manifest_with_key(*m, c.find("desired_module_id")->as_string(),
                                             c.find("desired_version")->as_string(), linux_host(now), root);
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(), expect) << name;
  }
}

TEST(ManifestVectors, EveryOneValueChangeBreaksTheSignature) {
  const json::Value vectors = load_vectors();
  const std::string root = vectors.find("root_public_key")->as_string();
  // The changes below rely on what this first vector holds: at least one device kind, capability,
  // operation ref and claim, two different event kinds, and an origin other than "project".
  const json::Value& first = vectors.find("cases")->as_array().front();
  auto read = read_signed_manifest(first.find("manifest_text")->as_string());
  ASSERT_TRUE(read.ok());
  const SignedDrovaneModuleManifest signed_manifest = *read;

  using M = SignedDrovaneModuleManifest;
  // Makes the last character an 'a', or a 'b' if it already was one, so the text always changes.
  // Both are valid in hex digests, refs and file names, so the earlier checks still pass. The text
  // must not be empty.
  auto bump = [](std::string& s) { s.back() = s.back() == 'a' ? 'b' : 'a'; };
  struct Case {
    const char* what;
    std::function<void(M&)> change;
  };
  // Each change must get past the earlier checks to reach the signature. The lower minimum 0.0.1
  // still suits a 0.1.0 host, the later notBefore is still before kNow, and the new expiresAt,
  // 22:59:59.998 UTC on the last day of 2025, is still after it. Schema, os and arch are not in
  // the table, as a change to them is refused before the signature is judged.
  const Case cases[] = {
      {"moduleId", [&](M& m) { bump(m.module_id); }},
      {"version", [&](M& m) { bump(m.version); }},
      {"origin", [](M& m) { m.origin = "project"; }},
      {"binarySha256", [&](M& m) { bump(m.binary_sha256); }},
      {"entrypoint", [&](M& m) { bump(m.entrypoint); }},
      {"deviceKindRefs", [](M& m) { m.device_kind_refs.pop_back(); }},
      {"capabilityRefs", [&](M& m) { bump(m.capability_refs[0]); }},
      {"eventKinds reordered", [](M& m) { std::swap(m.event_kinds[0], m.event_kinds[1]); }},
      {"commandKinds added", [](M& m) { m.command_kinds.push_back("print.escpos"); }},
      {"operationRefs", [&](M& m) { bump(m.operation_refs[0]); }},
      {"operationClaims kind", [](M& m) { m.operation_claims[0].kind = "mutate"; }},
      {"minHostAgentVersion", [](M& m) { m.min_host_agent_version = "0.0.1"; }},
      {"signerKid", [&](M& m) { bump(m.signer_kid); }},
      {"notBefore", [](M& m) { m.not_before = "2025-01-01T00:00:01Z"; }},
      {"expiresAt", [](M& m) { m.expires_at = "2025-12-31T23:59:59.998+01:00"; }},
      {"crlEpoch", [](M& m) { m.crl_epoch += 1; }},
      {"signature", [](M& m) { m.signature.value[7] = m.signature.value[7] == 'f' ? 'e' : 'f'; }},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so that exactly one value differs from what was signed.
    M m = signed_manifest;
    c.change(m);
    // The manifest's own id and version are passed as the desired ones. Otherwise the moduleId and
    // version cases would stop at the identity check.
    auto r = verify_signed_manifest_with_key(m, m.module_id, m.version, linux_host(kNow), root);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), "manifest signature invalid: signature mismatch") << c.what;
  }
}

TEST(HostPlatformTest, ThisHostIsLinuxOnTheBuildsArchitecture) {
  // The time is handed in by the caller and must come back unchanged.
  const HostPlatform host = host_platform(1234);
  EXPECT_EQ(host.os, "linux");
#if defined(__x86_64__)
  // The expected name follows the architecture the test is compiled for; on one that is neither of
  // these two, the name is not checked.
  EXPECT_EQ(host.arch, "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(host.arch, "aarch64");
#endif
  EXPECT_EQ(host.agent_version, "0.1.0");
  EXPECT_EQ(host.now_ms, 1234);
  EXPECT_EQ(host.min_crl_epoch, 0u);
}

// The parser is stricter than a number reader about blanks, signs and suffixes, but more lenient
// than Semantic Versioning about leading zeros and a plus sign.
TEST(ParseSemver, ThreeUnsignedDecimalParts) {
  struct Case {
    const char* text;
    std::optional<SemVer> expected;
  };
  // Each part is read by itself as an unsigned 64-bit number. "007.+8.0" gives 7, 8 and 0, since
  // one plus is allowed in front of digits, while "+.1.2" fails because no digit follows the plus.
  // A part of 18446744073709551616, one above the largest value, gives no result instead of
  // wrapping round to 0.
  const Case cases[] = {
      {"0.1.0", SemVer{0, 1, 0}},
      {"007.+8.0", SemVer{7, 8, 0}},
      {"18446744073709551615.0.1", SemVer{18446744073709551615u, 0, 1}},
      {"18446744073709551616.0.1", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2", std::nullopt},
      {"1..2", std::nullopt},
      {"+.1.2", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"1.2.3-rc1", std::nullopt},
      {"1.2.3+build", std::nullopt},
      {"a.b.c", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace vesk::module_manifest
