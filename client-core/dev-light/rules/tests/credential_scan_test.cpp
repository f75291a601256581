// The marks that say where to look for a credential past a file's first
// bytes, found the same whichever way the search runs.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/text/base64.h"
#include "client-core/dev-light/rules/credential_markers.h"

namespace vesk::dev_light::rules {
namespace {

// Every mark, and what only looks like one, at every place around the
// search's blocks of 16 and 32 positions and its last positions, by every
// way the search runs.
TEST(CredentialMarkers, EachMarkIsFoundAnywhereByEveryWayAndLookalikesAreNot) {
  struct Case {
    std::string text;
    std::optional<Marker> marker;
  };
  const std::vector<Case> cases = {
      {"-----BEGIN RSA PRIVATE KEY-----", Marker::KeyBlock},
      {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----", Marker::KeyBlock},
      {"PuTTY-User-Key-File-3: ssh-ed25519", Marker::KeyBlock},
      {"<key>\n  -----BEGIN CERTIFICATE-----", Marker::KeyBlock},
      {"<key>#", Marker::KeyBlock},
      {"-----BEGIN OpenVPN Static key V1-----", Marker::KeyBlock},
      {"-----BEGIN OpenVPN tls-crypt-v2 client key-----", Marker::KeyBlock},
      {"tls.key: LS0tLS1CRUdJTiBSU0Eg", Marker::EncodedArmour},
      {"\"" + text::encode_base64("\n\n-----BEGIN PRIVATE KEY"), Marker::EncodedArmour},
      {"key: " + text::encode_base64("\n---- BEGIN SSH2 ENCRYPTED PRIVATE KEY").substr(4), Marker::EncodedArmour},
      {"body: b3BlbnNzaC1rZXktdjEAAAAABG5vbmU", Marker::EncodedArmour},
      {"ppk=" + text::encode_base64("PuTTY-User-Key-File-3: ssh-ed25519"), Marker::EncodedArmour},
      {"aws_secret_access_key = x", Marker::CloudSecretKey},
      {"export AWS_SECRET_ACCESS_KEY=x", Marker::CloudSecretKey},
      {"\"SecretAccessKey\": \"x\"", Marker::CloudSecretKey},
      {"    client-key-data: LS", Marker::ClusterKeyData},
      {"kind: Config", Marker::ClusterKind},
      {"{\"kind\": \"Config\"", Marker::ClusterKind},
      {"\"client_secret\": \"x\"", Marker::ClientSecret},
      {"PRIVATE_KEY=", std::nullopt},
      {"a private key", std::nullopt},
      {"monkey keyboard keys", std::nullopt},
      {"kind: Deployment", std::nullopt},
      {"secret_key SecretKey", std::nullopt},
      {"client-key: x", std::nullopt},
      {"clientSecret", std::nullopt},
      {"<key>CFBundleName</key>", std::nullopt},
      // "---" deep inside a run of Base64 (a bundle encoded whole) asks for
      // nothing; at the run's start it does.
      {std::string(200, 'Q') + "LS0tLS1FTkQg", std::nullopt},
      {std::string(200, 'Q') + "b3BlbnNzaC1rZXktdjE", std::nullopt},
      {"b3 UH LS0 b3Bl UHVU", std::nullopt},
  };
  for (const Case& c : cases) {
    for (std::size_t place = 0; place < 40; ++place) {
      const std::string text = std::string(place, ' ') + c.text + std::string(place % 3 == 0 ? 0 : 50 - place, ' ');
      for (MarkerSearch how : {MarkerSearch::Avx2, MarkerSearch::Sse2, MarkerSearch::OneByOne}) {
        std::vector<MarkerHit> hits;
        find_markers_for_test(how, text, 0, text.size(), hits);
        SCOPED_TRACE(c.text + " at " + std::to_string(place) + " by way " + std::to_string(static_cast<int>(how)));
        if (!c.marker) {
          EXPECT_TRUE(hits.empty());
          continue;
        }
        ASSERT_EQ(hits.size(), 1U);
        EXPECT_EQ(hits[0].marker, *c.marker);
        EXPECT_GE(hits[0].at, place);
        EXPECT_LT(hits[0].at, place + c.text.size());
        // Only anchors inside the range asked about count.
        std::vector<MarkerHit> after;
        find_markers_for_test(how, text, hits[0].at + 1, text.size(), after);
        EXPECT_TRUE(after.empty());
      }
    }
  }
}

// The three ways find the same marks, at the same places, in text made of
// marks, their parts and what surrounds them, over ranges that begin and end
// anywhere.
TEST(CredentialMarkers, EveryWayOfTheSearchFindsTheSameMarks) {
  const std::vector<std::string> parts = {
      "key", "KEY", "Key", "kind", "kind: Config", "\"kind\": \"Config\"", "PRIVATE KEY", "PRIVATE_KEY", "LS0t",
      "LS0g", "LS0tLS1CRUdJTi", "b3BlbnNzaC1rZXkt", "UHVUVFktVXNlci1LZXkt", "client_secret", "client-key-data",
      "aws_secret_access_key", "SecretAccessKey", "<key>", "<key>\n-----BEGIN ", "OpenVPN Static key",
      "PuTTY-User-Key-File-", " ", "\n", "\"", ":", "AAAA", "x", "b3", "UH", "Lk"};
  std::mt19937 random(5);
  std::string text;
  while (text.size() < 64 * 1024) text += parts[random() % parts.size()];
  for (int round = 0; round < 40; ++round) {
    const std::size_t from = random() % text.size();
    const std::size_t to = from + random() % (text.size() - from + 1);
    std::vector<MarkerHit> one_by_one;
    find_markers_for_test(MarkerSearch::OneByOne, text, from, to, one_by_one);
    for (MarkerSearch how : {MarkerSearch::Avx2, MarkerSearch::Sse2}) {
      std::vector<MarkerHit> hits;
      find_markers_for_test(how, text, from, to, hits);
      ASSERT_EQ(hits.size(), one_by_one.size()) << from << ".." << to;
      for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].at, one_by_one[i].at);
        EXPECT_EQ(hits[i].marker, one_by_one[i].marker);
      }
    }
  }
}

}  // namespace
}  // namespace vesk::dev_light::rules
