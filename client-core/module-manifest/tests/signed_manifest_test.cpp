/*
 * Tests reading a signed manifest from text and building the bytes its signature covers. Nearly
 * every case starts from one minimal valid document, to which members are appended or in which a
 * regular expression replaces or removes a piece, so that each refusal comes from a known change.
 * The results are then checked as struct members, as error texts, or as the canonical payload. No
 * signature is verified here, which is why the short value "ab" is enough for one.
 */
#include "client-core/module-manifest/signed_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "json/core/error.h"
#include "tests/support/without_position.h"

namespace vesk::module_manifest {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

using vesk::testing::without_position;

// The members of a manifest without its closing brace, so cases can add or
// drop members. No optional list is present.
constexpr std::string_view kHead =
    R"({"schemaVersion":"vesk.drovane-module-manifest/v1","moduleId":"vesk.scale","version":"1.0.0",)"
    R"("origin":"project","os":"linux","arch":"x86_64",)"
    R"("binarySha256":"0000000000000000000000000000000000000000000000000000000000000000",)"
    R"("entrypoint":"scale","minHostAgentVersion":"0.1.0","signerKid":"k1",)"
    R"("notBefore":"2025-01-01T00:00:00Z","expiresAt":"2026-01-01T00:00:00Z","crlEpoch":3,)"
    R"("signature":{"algorithm":"ed25519","value":"ab"})";

// `extra` must begin with a comma, since it follows the last member of kHead directly. Appended
// members therefore come after "signature", which the reader accepts because the order in the text
// is free.
std::string doc(std::string_view extra = {}) { return std::string(kHead) + std::string(extra) + "}"; }

// Only the start path is used here. The position is cut off so that the expected texts do not
// depend on where a case made its change.
std::string read_error(std::string_view text) {
  auto r = read_signed_manifest(text);
  return r.ok() ? "<ok>" : without_position(r.error().message());
}

TEST(SignedManifest, ReadsEveryMemberAndDefaultsTheLists) {
  auto m = read_signed_manifest(doc(
      R"(,"deviceKindRefs":["vesk:scale"],"capabilityRefs":[],"eventKinds":["vesk:weight"],)"
      R"("commandKinds":["data.query"],"operationRefs":["vesk:op"],"operationClaims":[{"ref":"vesk:op","kind":"query"}])"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->module_id, "vesk.scale");
  EXPECT_EQ(m->origin, "project");
  EXPECT_EQ(m->crl_epoch, 3u);
  EXPECT_EQ(m->signature, (ManifestSignature{"ed25519", "ab"}));
  EXPECT_EQ(m->device_kind_refs, std::vector<std::string>{"vesk:scale"});
  EXPECT_EQ(m->operation_claims, (std::vector<OperationClaim>{{"vesk:op", "query"}}));

  // None of the six lists is in the bare document, and leaving them out must not be an error.
  auto bare = read_signed_manifest(doc());
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  EXPECT_TRUE(bare->device_kind_refs.empty());
  EXPECT_TRUE(bare->command_kinds.empty());
  EXPECT_TRUE(bare->operation_refs.empty());
  EXPECT_TRUE(bare->operation_claims.empty());

  // 18446744073709551615 is 2^64-1, the top of the accepted range. It must arrive exactly, which
  // it could not if it passed through a double.
  auto largest = read_signed_manifest(std::regex_replace(doc(), std::regex("\"crlEpoch\":3"),
                                                         "\"crlEpoch\":18446744073709551615"));
  ASSERT_TRUE(largest.ok()) << largest.error().message();
  EXPECT_EQ(largest->crl_epoch, 18446744073709551615u);
}

TEST(SignedManifest, ReadingErrors) {
  // Puts the given text in place of the number 3 without quoting it, so a case can supply a
  // negative number, null or a quoted string.
  auto with_epoch = [](const char* epoch) {
    return std::regex_replace(doc(), std::regex("\"crlEpoch\":3"), std::string("\"crlEpoch\":") + epoch);
  };
  // Removes the key, its string value and the comma after it. This works only for members with a
  // string value that are followed by another member; for a number such as crlEpoch the pattern
  // matches nothing and the document stays whole.
  auto without = [](const char* key) {
    return std::regex_replace(doc(), std::regex(std::string("\"") + key + "\":\"[^\"]*\","), "");
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // The crlEpoch cases show that the written form counts, not just the value: 1.0 and 1e3 are
  // whole numbers but are read as floating point and refused, the latter reported as 1000.0. A
  // null is refused for a list too, although leaving the list out is allowed.
  const Case cases[] = {
      {doc(R"(,"comment":"x")"),
       "unknown field `comment`, expected one of `schemaVersion`, `moduleId`, `version`, `origin`, `os`, `arch`, "
       "`binarySha256`, `entrypoint`, `deviceKindRefs`, `capabilityRefs`, `eventKinds`, `commandKinds`, "
       "`operationRefs`, `operationClaims`, `minHostAgentVersion`, `signerKid`, `notBefore`, `expiresAt`, "
       "`crlEpoch`, `signature`"},
      {std::regex_replace(doc(), std::regex(R"("value":"ab")"), R"("value":"ab","keyId":"k")"),
       "unknown field `keyId`, expected `algorithm` or `value`"},
      {doc(R"(,"operationClaims":[{"ref":"r","kind":"query","hint":1}])"),
       "unknown field `hint`, expected `ref` or `kind`"},
      {doc(R"(,"moduleId":"vesk.scale")"), "duplicate field `moduleId`"},
      {std::regex_replace(doc(), std::regex(R"("value":"ab")"), R"("value":"ab","value":"ab")"),
       "duplicate field `value`"},
      // Both moduleId and signature absent: the first in declaration order.
      {std::regex_replace(without("moduleId"), std::regex(R"(,"signature":\{[^}]*\})"), ""),
       "missing field `moduleId`"},
      {std::regex_replace(doc(), std::regex(R"("algorithm":"ed25519",)"), ""), "missing field `algorithm`"},
      {std::regex_replace(doc(), std::regex(R"(\{"algorithm":"ed25519","value":"ab"\})"), "{}"),
       "missing field `algorithm`"},
      {without("signerKid"), "missing field `signerKid`"},
      {with_epoch("-1"), "invalid value: integer `-1`, expected u64"},
      {with_epoch("1.0"), "invalid type: floating point `1.0`, expected u64"},
      {with_epoch("1e3"), "invalid type: floating point `1000.0`, expected u64"},
      {with_epoch("\"3\""), "invalid type: string \"3\", expected u64"},
      {with_epoch("null"), "invalid type: null, expected u64"},
      {std::regex_replace(doc(), std::regex(R"("signerKid":"k1")"), R"("signerKid":null)"),
       "invalid type: null, expected a string"},
      {doc(R"(,"commandKinds":null)"), "invalid type: null, expected a sequence"},
      {doc(R"(,"eventKinds":[1])"), "invalid type: integer `1`, expected a string"},
      {std::regex_replace(doc(), std::regex(R"(\{"algorithm":"ed25519","value":"ab"\})"), R"(["ed25519","ab"])"),
       "invalid type: sequence, expected struct ManifestSignature"},
      {std::regex_replace(doc(), std::regex(R"(\{"algorithm":"ed25519","value":"ab"\})"), R"("ab")"),
       "invalid type: string \"ab\", expected struct ManifestSignature"},
      {doc(R"(,"operationClaims":[["r","query"]])"), "invalid type: sequence, expected struct OperationClaim"},
      {"[]", "invalid type: sequence, expected struct SignedDrovaneModuleManifest"},
      {"null", "invalid type: null, expected struct SignedDrovaneModuleManifest"},
      {doc() + " \n" + doc(), "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
  // Beyond u64 the number is read as a double, whatever its digits.
  EXPECT_THAT(read_error(with_epoch("18446744073709551616")),
              AllOf(StartsWith("invalid type: floating point `"), EndsWith("`, expected u64")));

  // Errors name where in the text they were met.
  EXPECT_EQ(read_signed_manifest("{\n\"comment\":1}").error().message(),
            "unknown field `comment`, expected one of `schemaVersion`, `moduleId`, `version`, `origin`, `os`, "
            "`arch`, `binarySha256`, `entrypoint`, `deviceKindRefs`, `capabilityRefs`, `eventKinds`, "
            "`commandKinds`, `operationRefs`, `operationClaims`, `minHostAgentVersion`, `signerKid`, `notBefore`, "
            "`expiresAt`, `crlEpoch`, `signature` at line 2 column 9");
}

// The two entry points differ on purpose: the start path drops one leading mark, while the install
// path takes the bytes exactly as they came.
TEST(SignedManifest, ByteOrderMarkOnlyOnTheStartPath) {
  const std::string with_bom = "\xEF\xBB\xBF" + doc();
  EXPECT_TRUE(read_signed_manifest(with_bom).ok());
  EXPECT_FALSE(read_signed_manifest("\xEF\xBB\xBF\xEF\xBB\xBF" + doc()).ok());  // only one mark is dropped
  // Uses all four JSON white space characters, which are allowed around the object on the install
  // path.
  EXPECT_TRUE(read_signed_manifest_blob(" \t\r\n" + doc() + "\n").ok());
  auto blob = read_signed_manifest_blob(with_bom);
  ASSERT_FALSE(blob.ok());
  EXPECT_TRUE(blob.error().is(json::JsonErrc::Syntax)) << blob.error().message();

  // A string that is not UTF-8 fails the blob.
  const std::string latin1 = std::regex_replace(doc(), std::regex("\"k1\""), "\"k\xE9\"");
  // The byte E9 opens a three-byte UTF-8 sequence, but a quote follows it where a continuation
  // byte is needed.
  EXPECT_FALSE(read_signed_manifest_blob(latin1).ok());
}

TEST(SignedManifest, SigningPayloadOfAFixture) {
  auto m = read_signed_manifest(doc(
      R"(,"eventKinds":["vesk:b","vesk:a"],"operationClaims":[{"ref":"vesk:op","kind":"query"}],)"
      R"("capabilityRefs":["project:p:\u00e9\"\n"])"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(canonical_signing_payload(*m),
            R"({"arch":"x86_64",)"
            R"("binarySha256":"0000000000000000000000000000000000000000000000000000000000000000",)"
            "\"capabilityRefs\":[\"project:p:\xC3\xA9\\\"\\n\"],"
            R"("crlEpoch":3,"deviceKindRefs":[],"entrypoint":"scale","eventKinds":["vesk:b","vesk:a"],)"
            R"("expiresAt":"2026-01-01T00:00:00Z","minHostAgentVersion":"0.1.0","moduleId":"vesk.scale",)"
            R"("notBefore":"2025-01-01T00:00:00Z","operationClaims":[{"kind":"query","ref":"vesk:op"}],)"
            R"("origin":"project","os":"linux","schemaVersion":"vesk.drovane-module-manifest/v1",)"
            R"("signerKid":"k1","version":"1.0.0"})");
}

TEST(SignedManifest, AbsentAndEmptyListsSignAlike) {
  auto absent = read_signed_manifest(doc());
  auto empty = read_signed_manifest(doc(R"(,"commandKinds":[],"operationRefs":[],"operationClaims":[])"));
  ASSERT_TRUE(absent.ok());
  ASSERT_TRUE(empty.ok());
  const std::string payload = canonical_signing_payload(*absent);
  // Equal bytes mean that one signature holds for both documents.
  EXPECT_EQ(canonical_signing_payload(*empty), payload);
  EXPECT_EQ(payload.find("commandKinds"), std::string::npos);
  EXPECT_EQ(payload.find("operationRefs"), std::string::npos);
  EXPECT_EQ(payload.find("operationClaims"), std::string::npos);
  // These three lists are written even when empty. Leaving them out would change the signed bytes
  // and break signatures made over the form with [].
  EXPECT_NE(payload.find(R"("capabilityRefs":[],)"), std::string::npos);
  EXPECT_NE(payload.find(R"("deviceKindRefs":[],)"), std::string::npos);
  EXPECT_NE(payload.find(R"("eventKinds":[],)"), std::string::npos);
  // A search for the bare word is enough, because "signerKid" does not contain it.
  EXPECT_EQ(payload.find("signature"), std::string::npos);

  // The largest epoch must be written digit for digit. A double would round it up to 2^64, and the
  // payload would then differ from what a signer with exact integers produces.
  SignedDrovaneModuleManifest big = *absent;
  big.crl_epoch = 18446744073709551615u;
  EXPECT_NE(canonical_signing_payload(big).find(R"("crlEpoch":18446744073709551615,)"), std::string::npos);
}

}  // namespace
}  // namespace vesk::module_manifest
