/*
 * Runs verify_ed25519 on published vectors, malformed texts, unusable keys, forged signatures and
 * key pairs made at run time. Most cases compare the exact error text, so they also pin down which
 * check refuses first. The verifier remembers the last key that passed on a thread, so the order
 * of calls matters where that memory is under test.
 */
#include "pdp-verify/ed25519/ed25519.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/signing_key.h"

namespace vesk::pdp_verify {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns two characters into one byte, so "af82" becomes 0xaf 0x82 and an empty text stays empty. A
// trailing odd character is ignored, and std::stoi throws on a pair that does not start with a hex
// digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Maps success to a marker, so that one string comparison covers both outcomes.
std::string error_text(const Result<void>& r) { return r.ok() ? "<ok>" : r.error().message(); }

// Only the message is decoded before use; key and signature are passed on as hex, the form the
// verifier takes.
struct Rfc8032Vector {
  const char* public_key;
  const char* message_hex;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Rfc8032Vector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(VerifyEd25519, Rfc8032VectorsVerifyAndRefuseAnotherMessage) {
  for (const auto& v : kRfc8032) {
    const std::string message = unhex(v.message_hex);
    EXPECT_TRUE(verify_ed25519(v.public_key, message, v.signature).ok()) << v.public_key;
    // The added byte also makes the first vector's empty message differ from the signed one.
    EXPECT_EQ(error_text(verify_ed25519(v.public_key, message + "x", v.signature)),
              "signature mismatch");
  }
}

TEST(VerifyEd25519, MalformedTextsAreRefusedWithTheirOwnText) {
  const auto& v = kRfc8032[1];
  const std::string message = unhex(v.message_hex);
  std::string upper_sig = v.signature;
  upper_sig[2] = 'A';  // 0xa0 -> 0xA0: same bytes, but not the lower-case form
  std::string upper_key = v.public_key;
  // Index 1 is the "d" of "3d", so the key bytes stay the same and only the letter case is at
  // fault.
  upper_key[1] = 'D';
  const std::string sig(v.signature);
  const std::string key(v.public_key);

  struct Case {
    std::string key, sig, expected;
  };
  // The cut and extended signatures are one byte too short and one too long. The key with a
  // leading space still has 64 characters, so its content and not its length must be refused.
  const Case cases[] = {
      {key, upper_sig, "expected 128 lower-case hex chars"},
      {key, sig.substr(0, 126), "expected 128 lower-case hex chars"},
      {key, sig + "00", "expected 128 lower-case hex chars"},
      {key, "", "expected 128 lower-case hex chars"},
      {upper_key, sig, "expected 64 lower-case hex chars"},
      {key.substr(0, 62), sig, "expected 64 lower-case hex chars"},
      {"", sig, "expected 64 lower-case hex chars"},
      {" " + key.substr(1), sig, "expected 64 lower-case hex chars"},
      // The key is judged before the signature text.
      {upper_key, upper_sig, "expected 64 lower-case hex chars"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(verify_ed25519(c.key, message, c.sig)), c.expected) << c.key << " " << c.sig;
  }
}

TEST(VerifyEd25519, KeysThatAreNotPrimeOrderPointsAreBadPublicKeys) {
  // All 255 bits of y are set, which is not below 2^255 - 19, so the encoding check refuses this
  // key. The other two pass that check and fail at the point check.
  const std::string all_ff(64, 'f');
  // The encoding is little-endian: the first byte is the lowest, so "02" followed by zeros means y
  // = 2.
  const std::string off_curve = "02" + std::string(62, '0');  // y = 2 has no x on the curve
  const std::string identity = "01" + std::string(62, '0');   // small order
  for (const auto& key : {all_ff, off_curve, identity}) {
    // Reported before the 10-character signature text is even looked at.
    const auto r = verify_ed25519(key, "m", "0123456789");
    // Stops here on an unexpected success, since the lines below read the error.
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("bad public key: ")) << key;
    // A text longer than the prefix proves that a reason follows it.
    EXPECT_GT(r.error().message().size(), std::string("bad public key: ").size());
    EXPECT_TRUE(r.error().is(Ed25519Errc::BadPublicKey));
  }
}

// A key that passed once is not checked again; that must never let a
// different key through, whichever came first.
TEST(VerifyEd25519, AKeyThatPassedBeforeLetsNoOtherKeyPass) {
  const vesk::testing::Ed25519KeyPair pair;
  const std::string signature = pair.sign("m");
  const std::string small_order = "01" + std::string(62, '0');
  // This pass stores the key in the verifier's memory, which the next call must not use for the
  // different key.
  EXPECT_EQ(error_text(verify_ed25519(pair.public_hex(), "m", signature)), "<ok>");
  EXPECT_THAT(error_text(verify_ed25519(small_order, "m", signature)), StartsWith("bad public key: "));
  // The refused key in between must not have disturbed the good one.
  EXPECT_EQ(error_text(verify_ed25519(pair.public_hex(), "m", signature)), "<ok>");
  // A remembered key skips only the key check; the signature is still verified against the
  // message.
  EXPECT_EQ(error_text(verify_ed25519(pair.public_hex(), "n", signature)), "signature mismatch");
  EXPECT_THAT(error_text(verify_ed25519(small_order, "m", signature)), StartsWith("bad public key: "));
}

TEST(VerifyEd25519, StrictFormRefusesForgeriesThatLaxVerifiersAccept) {
  // Identity key with R = identity and S = 0 "verifies" any message under a
  // cofactored or unchecked verifier.
  const std::string identity = "01" + std::string(62, '0');
  // The first 32 bytes are R and the last 32 are S. With the identity as key and as R and with S =
  // 0, both sides of the equation S*B = R + h*A are the identity, whatever hash h the message
  // gives.
  const std::string trivial_sig = "01" + std::string(126, '0');
  EXPECT_FALSE(verify_ed25519(identity, "anything", trivial_sig).ok());

  // RFC test 2 with S replaced by S + L: the same scalar modulo L, but not
  // the canonical encoding.
  const auto& v = kRfc8032[1];
  // The R half is unchanged. In the little-endian S half the first byte goes from 08 to f5 by
  // adding ed, the lowest byte of L, and the last goes from 00 to 10, as L lies just above 2^252.
  const std::string malleated =
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69daf52db7415978abc61b2c2eb6aeeb"
      "fca0387b2eaeb4302aeeb00d291612bb0c10";
  // The text is still 128 lower-case hex characters, so the refusal must come from the signature
  // check and not from the format check.
  EXPECT_EQ(error_text(verify_ed25519(v.public_key, unhex(v.message_hex), malleated)),
            "signature mismatch");
}

TEST(VerifyEd25519, KeyPairMadeAtRunTimeCoversEveryMessageByte) {
  const vesk::testing::Ed25519KeyPair key;
  // The explicit length of 13 keeps the bytes after the embedded NUL, where a plain C string would
  // end.
  std::string message("policy\0bytes\xff", 13);
  const std::string key_hex = key.public_hex();
  const std::string sig_hex = key.sign(message);
  // Without a valid starting point the mismatches below would prove nothing.
  ASSERT_TRUE(verify_ed25519(key_hex, message, sig_hex).ok());
  for (std::size_t i = 0; i < message.size(); ++i) {
    std::string tampered = message;
    // Flips the lowest bit of a single byte, the NUL and 0xff included, so a byte left out of the
    // check would show up by its index.
    tampered[i] = static_cast<char>(tampered[i] ^ 1);
    EXPECT_EQ(error_text(verify_ed25519(key_hex, tampered, sig_hex)), "signature mismatch") << i;
  }
  // Dropping the last byte shows that the message length counts too.
  EXPECT_EQ(error_text(verify_ed25519(key_hex, message.substr(0, 12), sig_hex)), "signature mismatch");
}

}  // namespace
}  // namespace vesk::pdp_verify
