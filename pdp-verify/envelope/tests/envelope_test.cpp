/*
 * Checks verify_envelope_v2, envelope_signing_bytes and find_key, for the most part against signed
 * envelopes stored in envelope_vectors.json. vectors() turns each stored case into an envelope,
 * its keys, a command binding and an expected outcome, and outcome() flattens a verdict to one
 * string so that acceptances and refusals compare alike. The tests have no private key: they edit
 * copies of signed envelopes, which leaves the old signature in place. A reason other than a
 * signature mismatch therefore also shows that its check ran before the signature check.
 */
#include "pdp-verify/envelope/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/digest/digest.h"
#include "json/core/reader.h"
#include "pdp-verify/canonical/canonical.h"
#include "tests/support/test_data.h"

namespace vesk::pdp_verify {
namespace {

// ADD_FAILURE is used because a fatal ASSERT can only return from a void function. After a parse
// error the caller gets a null value and the test is already marked failed.
json::Value load_vectors() {
  std::ifstream in(vesk::testing::test_data_dir().string() + "/envelope_vectors.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto v = json::parse(text.str());
  if (!v.ok()) ADD_FAILURE() << v.error().message();
  return v.ok() ? std::move(v).value() : json::Value();
}

// Keys stay in file order, which matters because find_key takes the first match. A key that cannot
// be read is reported and left out.
std::vector<PolicyDecisionPublicKey> read_keys(const json::Value& keys) {
  std::vector<PolicyDecisionPublicKey> out;
  for (const auto& k : keys.as_array()) {
    auto key = read_public_key(k);
    EXPECT_TRUE(key.ok());
    if (key.ok()) out.push_back(*key);
  }
  return out;
}

// One stored case, ready to pass to verify_envelope_v2. The verifier never receives the payload:
// it is kept so that a test can recompute the digest held in the binding.
struct Vector {
  std::string name;
  json::Value envelope;
  std::vector<PolicyDecisionPublicKey> keys;
  CommandBinding binding;
  json::Value payload;
  std::string expect;
};

std::vector<Vector> vectors() {
  const json::Value file = load_vectors();
  const auto default_keys = read_keys(*file.find("keys"));
  std::vector<Vector> out;
  for (const auto& c : file.find("cases")->as_array()) {
    Vector v;
    v.name = c.find("name")->as_string();
    v.envelope = *c.find("envelope");
    // A case's own keys replace the default set and are not added to it.
    v.keys = c.find("keys") ? read_keys(*c.find("keys")) : default_keys;
    const json::Value& b = *c.find("binding");
    v.binding.project_id = b.find("project_id")->as_string();
    v.binding.device_id = b.find("device_id")->as_string();
    v.binding.kind = b.find("kind")->as_string();
    v.binding.payload_hash = b.find("payload_hash")->as_string();
    EXPECT_TRUE(b.find("now_ms")->get_int64(v.binding.now_ms));
    v.payload = *b.find("payload");
    v.expect = c.find("expect")->as_string();
    out.push_back(std::move(v));
  }
  return out;
}

// The two bracketed texts stand for verdicts that break the contract, a success without a decision
// or a refusal without a reason, so that they show up as a mismatch.
std::string outcome(const EnvelopeVerdict& v) {
  if (v.ok) return v.verified ? "ok" : "<ok without decision>";
  return v.reason.value_or("<refused without reason>");
}

// The result refers into `all`, which must outlive it. An unknown name is reported and falls back
// to the first vector, so `all` must not be empty.
const Vector& vector_named(const std::vector<Vector>& all, std::string_view name) {
  for (const auto& v : all) {
    if (v.name == name) return v;
  }
  ADD_FAILURE() << "no vector " << name;
  return all.front();
}

// Each step must name an existing member of an object, because the pointer that find returns is
// followed directly. The reference lets a caller edit `v` in place.
json::Value& member(json::Value& v, std::initializer_list<std::string_view> path) {
  json::Value* at = &v;
  for (auto step : path) at = at->as_object().find(step);
  return *at;
}

TEST(EnvelopeVectors, IndependentSignerCasesGiveTheExpectedOutcome) {
  const auto all = vectors();
  // A floor on the count keeps a shortened vector file from passing with a loop that checks little
  // or nothing.
  ASSERT_GE(all.size(), 15u);
  for (const auto& v : all) {
    // The payload digest the independent signer bound is ours too.
    EXPECT_EQ("sha256:" + sha256_hex(canonical_json(v.payload)), v.binding.payload_hash) << v.name;
    EXPECT_EQ(outcome(verify_envelope_v2(v.envelope, v.keys, v.binding)), v.expect) << v.name;
  }
}

// Every string, integer and boolean leaf under `v`, as paths of member names
// and array indices.
void collect_leaves(const json::Value& v, std::vector<std::string>& path,
                    std::vector<std::vector<std::string>>& out) {
  // `path` works as a stack shared by the whole recursion: each push has its pop, so on return it
  // holds what the caller passed in.
  if (const auto* o = v.if_object()) {
    for (const json::Member* m : o->sorted()) {
      path.push_back(m->name);
      collect_leaves(m->value, path, out);
      path.pop_back();
    }
  } else if (const auto* a = v.if_array()) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      path.push_back(std::to_string(i));
      collect_leaves((*a)[i], path, out);
      path.pop_back();
    }
  } else if (v.is_string() || v.is_integer() || v.is_bool()) {
    // Nulls, fractions and empty containers add no path, since the tampering test has a change
    // only for strings, booleans and integers.
    out.push_back(path);
  }
}

// Follows a path made by collect_leaves. The container decides how a step is read, not its text:
// "0" is an index in an array but a name in an object.
json::Value* locate(json::Value& root, const std::vector<std::string>& path) {
  json::Value* at = &root;
  for (const auto& step : path) {
    at = at->is_array() ? &at->as_array()[std::stoul(step)] : at->as_object().find(step);
  }
  return at;
}

// Changes one leaf at a time and expects a refusal from any check. The reason is not compared
// because it depends on the member: a changed schemaVersion fails the schema check, while a
// changed deviceId already fails the signature, which comes before the bindings.
TEST(EnvelopeVectors, EveryOneByteTamperingOfASignedMemberIsRefused) {
  const auto all = vectors();
  int accepted = 0;
  for (const auto& v : all) {
    // The paths below start from member names, so an envelope that is not a JSON object is
    // skipped.
    if (v.expect != "ok" || !v.envelope.is_object()) continue;
    ++accepted;
    std::vector<std::vector<std::string>> paths;
    std::vector<std::string> path;
    for (const char* m : {"schemaVersion", "decisionId", "decision", "projectId", "deviceId", "kind",
                          "payloadHash", "commandNonce", "subject", "issuedAt", "expiresAt", "corrigibility",
                          "obligations"}) {
      // Restarting with the member name makes each collected path run from the envelope's root.
      path = {m};
      collect_leaves(*v.envelope.find(m), path, paths);
    }
    // The signature value is not among the thirteen signed members, but a change to it must be
    // refused as well.
    paths.push_back({"signature", "value"});
    // Members the signer never saw are not signed, so they may change freely.
    std::erase_if(paths, [](const auto& p) { return p.back() == "displayName"; });

    int tried = 0;
    auto expect_refused = [&](const json::Value& tampered, const std::string& where) {
      ++tried;
      const auto verdict = verify_envelope_v2(tampered, v.keys, v.binding);
      EXPECT_FALSE(verdict.ok) << v.name << where;
    };
    for (const auto& p : paths) {
      std::string where;
      for (const auto& s : p) where += "/" + s;
      // locate needs a mutable root, so the leaf is read from this copy. `leaf` points into it and
      // stays unchanged while the other copies are edited.
      json::Value probe = v.envelope;
      const json::Value& leaf = *locate(probe, p);
      if (leaf.is_string()) {
        for (std::size_t i = 0; i < leaf.as_string().size(); ++i) {
          json::Value copy = v.envelope;
          std::string& s = locate(copy, p)->as_string();
          // Flipping the lowest bit always gives a different byte: '0' becomes '1', and 'f'
          // becomes 'g', which is no longer a hex digit.
          s[i] = static_cast<char>(s[i] ^ 0x01);
          expect_refused(copy, where + " byte " + std::to_string(i));
        }
      } else if (leaf.is_bool()) {
        json::Value copy = v.envelope;
        *locate(copy, p) = json::Value(!leaf.as_bool());
        expect_refused(copy, where + " flipped");
      } else {
        std::int64_t n = 0;
        ASSERT_TRUE(leaf.get_int64(n)) << where;
        for (std::int64_t d : {-1, 1}) {
          json::Value copy = v.envelope;
          *locate(copy, p) = json::Value(n + d);
          expect_refused(copy, where + " moved by " + std::to_string(d));
        }
      }
    }
    // payloadHash alone accounts for 71 tries, 7 for "sha256:" and 64 for the digest. A total of
    // 300 or less would mean that leaves were missed.
    EXPECT_GT(tried, 300) << v.name;
  }
  // Guards against the `continue` above skipping nearly all vectors and leaving the test with
  // little to prove.
  EXPECT_GE(accepted, 6);
}

// Many cases carry two defects, the named one and a signature that no longer fits, so the reason
// reported shows which check came first.
TEST(VerifyEnvelope, ChecksRunInOrderAndTheFirstFailureDecides) {
  const auto all = vectors();
  const Vector& good = vector_named(all, "plain allowed decision");
  // The envelope is taken by value, so the vector stays intact. The first digit always changes and
  // is still a hex digit: '0' becomes '1' and anything else becomes '0'. That gives a well-formed
  // signature that does not match, not a malformed one.
  auto broken_signature = [](json::Value e) {
    std::string& s = member(e, {"signature", "value"}).as_string();
    s[0] = s[0] == '0' ? '1' : '0';
    return e;
  };
  // Also works on a copy, so calls can be nested to put several defects into one envelope, as the
  // schema case does.
  auto with = [&](std::initializer_list<std::string_view> path, json::Value value, json::Value e) {
    member(e, path) = std::move(value);
    return e;
  };
  // 1.5 is valid JSON, but the canonical form refuses fractions. The nested member lets the
  // expected reason show the full path, down to `params.max`.
  const json::Value obligation_with_max = json::Object{
      {"id", "cap"}, {"target", "gateway"}, {"required", false}, {"params", json::Object{{"max", 1.5}}}};
  // Null params are allowed, so this obligation passes and moves the bad one to index 1.
  const json::Value plain_obligation =
      json::Object{{"id", "ok"}, {"target", "cloud"}, {"required", false}, {"params", nullptr}};

  struct Case {
    const char* name;
    json::Value envelope;
    std::string expected;
  };
  // The epoch cases use 2^53, one past 9007199254740991, the largest integer that JavaScript
  // numbers hold safely, and its negative. They sit just outside both ends of the range.
  const Case cases[] = {
      {"decision before signature", with({"decision"}, "denied", broken_signature(good.envelope)),
       "decision is 'denied', not allowed"},
      {"schema before decision", with({"schemaVersion"}, "vesk.signed-policy-decision/v1",
                                      with({"decision"}, "denied", good.envelope)),
       "unexpected envelope schema"},
      {"signature algorithm is exact", with({"signature", "algorithm"}, "Ed25519", broken_signature(good.envelope)),
       "unexpected signature algorithm"},
      {"epoch 2^53", with({"corrigibility", "interruptEpoch"}, 9007199254740992, good.envelope),
       "interruptEpoch out of JS-safe range (canonical-unsafe)"},
      {"epoch -2^53", with({"corrigibility", "interruptEpoch"}, -9007199254740992, good.envelope),
       "interruptEpoch out of JS-safe range (canonical-unsafe)"},
      {"epoch 1.0 is not an integer", with({"corrigibility", "interruptEpoch"}, 1.0, good.envelope),
       "malformed envelope: invalid type: floating point `1.0`, expected i64"},
      {"first obligation params with a fraction", with({"obligations"}, json::Array{obligation_with_max}, good.envelope),
       "non-integer number at obligations[0].params.max (canonical-unsafe)"},
      {"second obligation params with a fraction",
       with({"obligations"}, json::Array{plain_obligation, obligation_with_max}, good.envelope),
       "non-integer number at obligations[1].params.max (canonical-unsafe)"},
      {"actor type is case-sensitive", with({"subject", "actorType"}, "Human", good.envelope),
       "malformed envelope: unknown variant `Human`, expected one of `human`, `service`, `agent`"},
      {"null is the wrong type for a text", with({"commandNonce"}, nullptr, good.envelope),
       "malformed envelope: invalid type: null, expected a string"},
      {"unknown kid", with({"signature", "kid"}, "nope", good.envelope), "unknown kid 'nope'"},
      {"bindings only after a sound signature",
       broken_signature(vector_named(all, "signed for another project").envelope), "signature mismatch"},
      {"not an object", json::Value("x"), "malformed envelope: invalid type: string \"x\", expected struct EnvelopeV2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(verify_envelope_v2(c.envelope, good.keys, good.binding)), c.expected) << c.name;
  }

  json::Value missing = good.envelope;
  // The member is erased, not set to null, because null is reported as a wrong type, as the
  // commandNonce case shows.
  missing.as_object().erase("signature");
  EXPECT_EQ(outcome(verify_envelope_v2(missing, good.keys, good.binding)),
            "malformed envelope: missing field `signature`");

  auto keys = good.keys;
  // The kids are unchanged, so the lookup still succeeds and the refusal comes from the key's
  // algorithm.
  for (auto& k : keys) k.algorithm = "rsa";
  EXPECT_EQ(outcome(verify_envelope_v2(good.envelope, keys, good.binding)), "kid is not an ed25519 key");
}

TEST(VerifyEnvelope, AcceptedDecisionCarriesWhatTheGateActsOn) {
  const auto all = vectors();
  const Vector& v = vector_named(all, "obligations with nested params");
  const auto verdict = verify_envelope_v2(v.envelope, v.keys, v.binding);
  ASSERT_TRUE(verdict.ok) << outcome(verdict);
  EXPECT_FALSE(verdict.reason.has_value());
  const VerifiedDecision& d = *verdict.verified;
  EXPECT_EQ(d.command_nonce, "nonce-1");
  EXPECT_EQ(d.expires_at, "2025-06-01T12:04:00Z");
  // The outer parentheses keep the macro from splitting the braced initializer at its comma.
  EXPECT_EQ(d.subject, (Subject{"op-7", ActorType::Human}));
  EXPECT_EQ(d.corrigibility, (Corrigibility{"lin-1", 3, false}));
  ASSERT_EQ(d.obligations.size(), 3u);
  EXPECT_EQ(d.obligations[1].target, ObligationTarget::Edge);
  // Null params must come through as a JSON null and are no reason to drop the obligation.
  EXPECT_TRUE(d.obligations[1].params.is_null());
  EXPECT_EQ(d.obligations[2].params, json::Value("30d"));
}

// Pins the exact bytes. Unset texts appear as "" and are not left out, and sorting reaches into
// nested objects: params given as b, a come out as a, b. A name that is a prefix of another comes
// first, so `decision` precedes `decisionId`.
TEST(EnvelopeSigningBytes, ThirteenMembersInByteOrderWithEnumerationsAsNames) {
  EnvelopeV2 e;
  e.schema_version = std::string(kEnvelopeSchema);
  e.decision = "allowed";
  e.subject = {"a", ActorType::Agent};
  e.corrigibility = {"l", -5, true};
  e.obligations = {{"o", ObligationTarget::All, true, json::Object{{"b", 1}, {"a", nullptr}}}};
  // Filled in to show that the signature leaves no trace in the bytes it covers.
  e.signature = {"ed25519", "k", "sig"};
  EXPECT_EQ(envelope_signing_bytes(e),
            R"({"commandNonce":"","corrigibility":{"interruptEpoch":-5,"lineageId":"l","liveInterruptRequired":true},)"
            R"("decision":"allowed","decisionId":"","deviceId":"","expiresAt":"","issuedAt":"","kind":"",)"
            R"("obligations":[{"id":"o","params":{"a":null,"b":1},"required":true,"target":"all"}],)"
            R"("payloadHash":"","projectId":"","schemaVersion":"vesk.signed-policy-decision/v2",)"
            R"("subject":{"actorId":"a","actorType":"agent"}})");
  // An empty list must still be written as [], since dropping the member would change the signed
  // bytes.
  e.obligations.clear();
  EXPECT_NE(envelope_signing_bytes(e).find(R"("obligations":[])"), std::string::npos);
}

TEST(FindKey, FirstKeyWithTheExactKidWins) {
  // The windows are left empty because the lookup goes by kid alone. The two "k" entries show that
  // order settles a duplicate.
  const std::vector<PolicyDecisionPublicKey> keys{{"k", "ed25519", "first", "", ""},
                                                  {"k", "ed25519", "second", "", ""},
                                                  {"K2", "ed25519", "third", "", ""}};
  EXPECT_EQ(find_key(keys, "k")->public_key, "first");
  EXPECT_EQ(find_key(keys, "K2")->public_key, "third");
  EXPECT_EQ(find_key(keys, "k2"), nullptr);
  EXPECT_EQ(find_key(keys, ""), nullptr);
}

}  // namespace
}  // namespace vesk::pdp_verify
