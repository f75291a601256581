/*
 * Checks the keyset reader and verifier in two ways: against stored vectors from an independent
 * signer, and against keysets signed during the test with fresh key pairs. signed_keyset builds
 * and signs a keyset, tests then alter it or pass another root key, and verify_text reduces the
 * result to "ok" or the error message for comparison. The tampering test runs for_each_tampering
 * over the paths from keyset_signed_paths, so that each signed member is changed in turn.
 */
#include "pdp-verify/keyset/keyset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "json/core/reader.h"
#include "pdp-verify/canonical/canonical.h"
#include "tests/support/signing_key.h"
#include "tests/support/test_data.h"

namespace vesk::pdp_verify {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int64_t kNow = 1748779200000;  // 2025-06-01T12:00:00Z

// Despite its name this does not stop the test: a parse error is recorded as a failure and a null
// value is returned.
json::Value parse_or_die(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) ADD_FAILURE() << v.error().message();
  return v.ok() ? std::move(v).value() : json::Value();
}

json::Value load_vectors() {
  std::ifstream in(vesk::testing::test_data_dir().string() + "/keyset_vectors.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return parse_or_die(text.str());
}

// Root and decision keys are made at run time; their private halves never leave the test.
using KeyPair = vesk::testing::Ed25519KeyPair;

json::Value key_json(std::string kid, std::string public_key, std::string not_before = "2025-01-01T00:00:00Z",
                     std::string not_after = "2025-12-31T23:59:59Z", std::string algorithm = "ed25519") {
  // The default window covers 2025 and so contains kNow, which means that a key built from a kid
  // and a public key alone counts as valid.
  return json::Object{{"kid", kid},
                      {"algorithm", algorithm},
                      {"publicKey", public_key},
                      {"notBefore", not_before},
                      {"notAfter", not_after}};
}

// Signs {schemaVersion, version, keys} canonically and attaches signedByRoot.
json::Value signed_keyset(const KeyPair& root, std::int64_t version, json::Array keys,
                          std::string schema = std::string(kKeysetSchema)) {
  json::Value body(json::Object{{"schemaVersion", schema}, {"version", version}, {"keys", keys}});
  // The signature is computed before signedByRoot is attached, because the signed bytes hold only
  // the three members present so far.
  const std::string sig = root.sign(canonical_json(body));
  body.as_object().set("signedByRoot", json::Object{{"algorithm", "ed25519"}, {"value", sig}});
  return body;
}

// The error text is compared instead of the code, so a changed message fails these tests too.
std::string verify_text(const json::Value& ks, std::int64_t now, std::string_view root) {
  auto r = verify_keyset(ks, now, root);
  return r.ok() ? "ok" : r.error().message();
}

// Calls `check` with a copy of `root` in which one byte of one signed member
// was changed (or an integer moved by one), for every such change.
void for_each_tampering(const json::Value& root, const std::vector<std::vector<std::string>>& signed_paths,
                        const std::function<void(const json::Value&, const std::string&)>& check) {
  for (const auto& path : signed_paths) {
    // Runs once per copy, since a pointer found in one copy says nothing about another. It returns
    // null when a named member is missing.
    auto locate = [&](json::Value& v) -> json::Value* {
      json::Value* at = &v;
      for (const auto& step : path) {
        if (at->is_array()) {
          at = &at->as_array()[std::stoul(step)];
        } else {
          at = at->as_object().find(step);
        }
        if (at == nullptr) return nullptr;
      }
      return at;
    };
    json::Value probe = root;
    const json::Value* leaf = locate(probe);
    // A fatal assertion returns from this helper only. The test is marked failed, but its own loop
    // goes on.
    ASSERT_NE(leaf, nullptr);
    std::string where;
    for (const auto& s : path) where += "/" + s;
    if (leaf->is_string()) {
      for (std::size_t i = 0; i < leaf->as_string().size(); ++i) {
        json::Value copy = root;
        std::string& s = locate(copy)->as_string();
        // Flipping the lowest bit always changes the byte: "v1" becomes "v0".
        s[i] = static_cast<char>(s[i] ^ 0x01);
        check(copy, where + " byte " + std::to_string(i));
      }
    } else {
      // A leaf that is not a string must be an integer; among the paths used here that is only the
      // version. A version of 3 is tried as 2 and as 4.
      std::int64_t n = 0;
      ASSERT_TRUE(leaf->get_int64(n));
      for (std::int64_t delta : {-1, 1}) {
        json::Value copy = root;
        *locate(copy) = json::Value(n + delta);
        check(copy, where + " moved by " + std::to_string(delta));
      }
    }
  }
}

// Needs the object form, since members are looked up by name. A keyset with one key gives 7 paths,
// two at the top and five for the key.
std::vector<std::vector<std::string>> keyset_signed_paths(const json::Value& ks) {
  std::vector<std::vector<std::string>> paths{{"schemaVersion"}, {"version"}};
  const auto& keys = ks.find("keys")->as_array();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (const char* m : {"kid", "algorithm", "publicKey", "notBefore", "notAfter"}) {
      paths.push_back({"keys", std::to_string(i), m});
    }
  }
  return paths;
}

TEST(KeysetVectors, IndependentSignerCasesGiveTheExpectedOutcome) {
  const json::Value vectors = load_vectors();
  const std::string root = vectors.find("root_public_key")->as_string();
  const auto& cases = vectors.find("cases")->as_array();
  // Keeps a shortened vector file from passing unnoticed.
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    std::int64_t now = 0;
    ASSERT_TRUE(c.find("now_ms")->get_int64(now));
    EXPECT_EQ(verify_text(*c.find("keyset"), now, root), c.find("expect")->as_string())
        << c.find("name")->as_string();
  }
}

TEST(KeysetVectors, EveryOneByteTamperingOfASignedMemberIsRefused) {
  const json::Value vectors = load_vectors();
  const std::string root = vectors.find("root_public_key")->as_string();
  int accepted_cases = 0;
  for (const auto& c : vectors.find("cases")->as_array()) {
    if (c.find("expect")->as_string() != "ok") continue;
    ++accepted_cases;
    std::int64_t now = 0;
    ASSERT_TRUE(c.find("now_ms")->get_int64(now));
    const json::Value& ks = *c.find("keyset");
    auto paths = keyset_signed_paths(ks);
    // Not part of the signed bytes, but a changed signature must be refused just the same.
    paths.push_back({"signedByRoot", "value"});
    int tried = 0;
    for_each_tampering(ks, paths, [&](const json::Value& tampered, const std::string& where) {
      ++tried;
      EXPECT_FALSE(verify_keyset(tampered, now, root).ok()) << c.find("name")->as_string() << where;
    });
    // The signature value gives 128 tries, the schema name 30 and the version 2. That makes 160,
    // so passing 200 needs the key members to be reached too.
    EXPECT_GT(tried, 200);
  }
  EXPECT_GE(accepted_cases, 6);
}

TEST(VerifyKeyset, ChecksRunInOrderAndTheFirstFailureDecides) {
  const KeyPair root, other;
  const std::string live = KeyPair().public_hex();
  const json::Array keys{key_json("k1", live)};

  // Wrong in two ways, the schema and the signing key. The schema message shows that the schema
  // check runs before the signature check.
  json::Value wrong_schema_and_sig = signed_keyset(other, 1, keys, "vesk.policy-decision-keyset/v2");
  json::Value capital_algorithm = signed_keyset(root, 1, keys);
  // The root algorithm is outside the signed bytes, so the signature still fits after this edit
  // and only the exact comparison of the name refuses it.
  capital_algorithm.as_object().find("signedByRoot")->as_object().set("algorithm", "Ed25519");
  json::Value upper_hex = signed_keyset(root, 1, keys);
  {
    std::string& v = upper_hex.as_object().find("signedByRoot")->as_object().find("value")->as_string();
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold.
    for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  json::Value key_added_after_signing = signed_keyset(root, 1, keys);
  // The added key would be valid by itself, so the refusal can only come from the root signature,
  // which covers the whole list.
  key_added_after_signing.as_object().find("keys")->as_array().push_back(key_json("k2", live));
  json::Value fractional_version = signed_keyset(root, 3, keys);
  // 3.0 equals the signed 3 as a number, but the reader wants an integer, so this fails on form
  // before any signature is checked.
  fractional_version.as_object().set("version", 3.0);

  struct Case {
    const char* name;
    json::Value keyset;
    std::string expected;
  };
  const Case cases[] = {
      {"wrong schema is reported before a wrong signature", wrong_schema_and_sig, "unexpected keyset schema"},
      {"root algorithm is exact", capital_algorithm, "unexpected root signature algorithm"},
      {"upper-case signature hex is malformed, not a mismatch", upper_hex, "expected 128 lower-case hex chars"},
      {"key appended after signing", key_added_after_signing, "keyset root signature mismatch"},
      {"version 3.0", fractional_version, "malformed keyset: invalid type: floating point `3.0`, expected i64"},
      {"no signedByRoot", json::Object{{"schemaVersion", std::string(kKeysetSchema)}, {"version", 1}, {"keys", keys}},
       "malformed keyset: missing field `signedByRoot`"},
      {"not an object", json::Value("keyset"),
       "malformed keyset: invalid type: string \"keyset\", expected struct PolicyDecisionKeySet"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_text(c.keyset, kNow, root.public_hex()), c.expected) << c.name;
  }
}

TEST(VerifyKeyset, PositionalArrayFormsVerifyLikeObjects) {
  const KeyPair root;
  const std::string live = KeyPair().public_hex();
  // Signed in object form. The same values and signature are then laid out as arrays, and they
  // still verify because the signed bytes are rebuilt from the typed record, not taken from the
  // input's layout.
  const json::Value ks = signed_keyset(root, 9, {key_json("k1", live)});
  const auto& sig = *ks.find("signedByRoot");
  const json::Value positional(json::Array{
      std::string(kKeysetSchema), 9,
      // The inner array is made a Value first: from a lone array of its own
      // type, GCC nests it but clang copies it.
      json::Array{json::Value(json::Array{"k1", "ed25519", live, "2025-01-01T00:00:00Z", "2025-12-31T23:59:59Z"})},
      json::Array{"ed25519", sig.find("value")->as_string()}});
  auto r = verify_keyset(positional, kNow, root.public_hex());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->version, 9);
  EXPECT_EQ(r->keys.at(0).public_key, live);
}

TEST(VerifyKeyset, WithoutAUsableRootKeyEveryKeysetIsRefused) {
  const KeyPair root;
  const json::Value ks = signed_keyset(root, 1, {key_json("k1", KeyPair().public_hex())});
  // Shows first that the keyset itself is sound, so the refusals below come from the root key
  // alone.
  ASSERT_EQ(verify_text(ks, kNow, root.public_hex()), "ok");
  EXPECT_EQ(verify_text(ks, kNow, ""), "expected 64 lower-case hex chars");
  // Sixty-four f's have the right length and alphabet, so they get past the text check and are
  // refused as a key, with a different message.
  EXPECT_THAT(verify_text(ks, kNow, std::string(64, 'f')), StartsWith("bad public key: "));
}

TEST(KeyValidAt, WindowIsInclusiveAndNeedsBothEndsToParse) {
  // 01:00 at +01:00 is 00:00 UTC, so both ends are the same instant and the window is a single
  // millisecond. The empty public key does not matter, because key_valid_at looks only at the
  // window.
  const PolicyDecisionPublicKey k{"k", "ed25519", "", "2025-01-01T00:00:00Z", "2025-01-01T01:00:00+01:00"};
  const std::int64_t start = 1735689600000;  // 2025-01-01T00:00:00Z
  EXPECT_FALSE(key_valid_at(k, start - 1));
  EXPECT_TRUE(key_valid_at(k, start));
  EXPECT_FALSE(key_valid_at(k, start + 1));  // notAfter is the same instant, written with an offset
  // An end that cannot be read must not count as "no limit": even the instant that was valid above
  // is refused.
  PolicyDecisionPublicKey open_ended = k;
  open_ended.not_after = "2025-01-01T00:00:00";  // no zone: never parses
  EXPECT_FALSE(key_valid_at(open_ended, start));
}

}  // namespace
}  // namespace vesk::pdp_verify
