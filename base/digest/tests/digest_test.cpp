/*
 * Checks hashing and hexadecimal text against known SHA-256 values and against each other. The
 * incremental hasher must agree with the one-call function however the input is cut. Inputs lie on
 * both sides of the 1024-byte limit in sha256(), so both libraries behind it are exercised.
 */
#include "base/digest/digest.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Above the 1024-byte limit, so EVP_Digest computes this one; the two short texts go through
  // crypto_hash_sha256.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Digest, IncrementalMatchesOneShot) {
  const std::string data = "The quick brown fox jumps over the lazy dog, repeatedly and at length.";
  Sha256 h;
  for (std::size_t i = 0; i < data.size(); i += 7) h.update(std::string_view(data).substr(i, 7));
  EXPECT_EQ(h.finish_hex(), sha256_hex(data));
}

TEST(Digest, IncrementalAcrossBlockBoundariesAndAfterAMove) {
  // Pieces of every length around the 64-byte block, so partial blocks are
  // carried between updates.
  std::string data;
  for (int i = 0; i < 20000; ++i) data += static_cast<char>((i * 131) ^ (i >> 3));
  Sha256 h;
  std::size_t at = 0;
  // n runs from 0 to 129 and starts over, so empty updates and pieces longer than two blocks both
  // occur.
  for (std::size_t n = 0; at < data.size(); n = (n + 1) % 130) {
    const std::size_t take = std::min(n, data.size() - at);
    h.update(std::string_view(data).substr(at, take));
    at += take;
    // At the first such move 0 + 1 + ... + 65 = 2145 bytes are in, 33 past a block edge, so the
    // move must carry a partial block.
    if (n == 65) {
      Sha256 moved(std::move(h));
      h = std::move(moved);
    }
  }
  EXPECT_EQ(h.finish_hex(), sha256_hex(data));
  EXPECT_EQ(hex_encode(sha256(data)), sha256_hex(data));
}

// The digest so far is that of the prefix given, and taking it leaves the
// computation going on as if it had not been asked.
TEST(Digest, SoFarIsThePrefixsDigestAndLeavesTheComputationGoingOn) {
  const std::string data(1000, 'q');
  Sha256 h;
  EXPECT_EQ(h.so_far(), sha256(""));
  for (std::size_t at : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{999}}) {
    Sha256 part;
    part.update(std::string_view(data).substr(0, at));
    EXPECT_EQ(part.so_far(), sha256(data.substr(0, at))) << at;
    part.update(std::string_view(data).substr(at));
    EXPECT_EQ(part.finish(), sha256(data)) << at;
  }
}

TEST(Hex, EncodeAndStrictDecode) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa0ff");
  auto back = hex_decode("000fa0ff");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
  EXPECT_TRUE(hex_decode("")->empty());
  // "0" and the texts with a space fail on their odd length, the other two in nibble().
  for (const char* bad : {"0", "000FA0FF", "0g", " 00", "00 "}) EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  std::uint8_t two[2];
  EXPECT_TRUE(hex_decode_into("abcd", two));
  EXPECT_FALSE(hex_decode_into("abcdef", two));
}

}  // namespace
}  // namespace vesk
