/*
 * Checks the identity code against a recorded vector, against hostile or odd input text, and
 * against credential stores kept in temporary folders. The store tests build a new store object
 * for nearly every step, so that what they see has gone through the stored files and not through
 * an object's memory. Two of them guard the rule that an existing seed is not replaced when
 * reading or validating it fails. The last watches freed memory for left-over seed bytes.
 */
#include "client-core/grid-identity/grid_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/digest/digest.h"
#include "base/rfc3339/rfc3339.h"
#include "json/core/reader.h"
#include "tests/support/freed_memory.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"

namespace gi = vesk::grid_identity;
namespace ss = vesk::secrets;
using vesk::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// The vector is a JSON object with string members. Its "attestation" member is itself JSON text,
// so the output can be compared character by character.
vesk::json::Value load_vector() {
  std::ifstream in(vesk::testing::test_data_dir().string() + "/attestation_vector.json");
  std::stringstream text;
  text << in.rdbuf();
  return *vesk::json::parse(text.str());
}

// The key has to exist in the vector, since the pointer from find is used directly.
std::string member(const vesk::json::Value& v, const char* key) { return v.find(key)->as_string(); }

// 32 bytes of value 1, for tests that need some valid key and do not care which.
gi::GridIdentity fixed_identity() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(1);
  return gi::GridIdentity::from_seed(seed);
}

std::string error_of(const vesk::Result<gi::GridIdentity>& r) { return r.ok() ? "ok" : r.error().message(); }

}  // namespace

TEST(GridIdentity, AttestationMatchesAnIndependentSigner) {
  const auto v = load_vector();
  const auto seed = vesk::hex_decode(member(v, "seed"));
  // Must stop the test here, because the fixed-size span below relies on exactly 32 bytes.
  ASSERT_TRUE(seed && seed->size() == 32);
  const auto identity = gi::GridIdentity::from_seed(std::span<const std::uint8_t, 32>(seed->data(), 32));

  auto a = gi::build_device_attestation(identity, member(v, "deviceId"), member(v, "projectId"),
                                        member(v, "issuedAt"), member(v, "expiresAt"));
  ASSERT_TRUE(a.ok());
  // Comparing the whole text also pins member order and spacing. It can include the signature
  // because Ed25519 gives the same signature for the same key and message.
  EXPECT_EQ(gi::to_json(*a), member(v, "attestation"));
  EXPECT_EQ(a->proof_of_possession.kid, member(v, "fingerprint"));
  // "sha256:" is 7 characters and the digest 64 hex characters, 71 together.
  EXPECT_EQ(a->proof_of_possession.kid.size(), 71u);
  EXPECT_EQ(a->proof_of_possession.value.size(), 88u);

  const std::string text = gi::attestation_signed_text(member(v, "deviceId"), member(v, "projectId"),
                                                       a->device_public_key_ed25519, member(v, "issuedAt"),
                                                       member(v, "expiresAt"));
  EXPECT_EQ(text, member(v, "signedText"));
  // Seven line feeds join eight lines. The count is needed beside the split below, since getline
  // would yield the same eight lines if the text ended in an extra line feed.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
  std::vector<std::string> lines;
  std::stringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "vesk-grid-pop/v2");
  EXPECT_EQ(lines[3], "projectSemanticId:-");
  EXPECT_EQ(lines[7], "trustLevel:self_attested");
}

TEST(GridIdentity, ControlCharactersAreRefusedBeforeSigning) {
  const auto identity = fixed_identity();
  // The first case would slip a second trustLevel line into the signed text. C2 85 is U+0085 in
  // UTF-8 and exercises the two-byte check. The member column is the name expected in the message.
  const struct {
    std::string device, project, issued;
    std::string member;
  } cases[] = {
      {"dev1", "p1\ntrustLevel:verified", "2024-02-28T12:00:00.000Z", "projectId"},
      {"dev1", "p1\r", "2024-02-28T12:00:00.000Z", "projectId"},
      {"dev1", "p1\tx", "2024-02-28T12:00:00.000Z", "projectId"},
      {"dev1", "p1\x7f", "2024-02-28T12:00:00.000Z", "projectId"},
      {"dev1", "p1\xC2\x85", "2024-02-28T12:00:00.000Z", "projectId"},
      {"dev\n1", "p1", "2024-02-28T12:00:00.000Z", "deviceId"},
      {"dev1", "p1", "2024-02-28T12:00:00.000Z\n", "issuedAt"},
  };
  for (const auto& c : cases) {
    auto a = gi::build_device_attestation(identity, c.device, c.project, c.issued, "2025-02-27T12:00:00.000Z");
    ASSERT_FALSE(a.ok()) << c.member;
    EXPECT_TRUE(a.error().is(gi::GridIdentityErrc::UnsafeText));
    EXPECT_EQ(a.error().message(), "refusing to sign grid attestation: " + c.member + " contains a control character");
  }
  // The bytes C3 BC encode "ü", not a control character. The times "a" and "b" are accepted too:
  // the builder does not check the time format.
  EXPECT_TRUE(gi::build_device_attestation(identity, "dev-\xC3\xBC", "p1", "a", "b").ok()) << "non-ASCII is fine";
}

TEST(GridIdentity, Times) {
  auto t = gi::attestation_times_from(*vesk::rfc3339_to_unix_ms("2024-02-28T12:00:00Z"));
  EXPECT_EQ(t.issued_at, "2024-02-28T12:00:00.000Z");
  // The span counts days, not calendar years. 29 February 2024 uses up one of the 365, so the end
  // falls on 27 February and not on the 28th.
  EXPECT_EQ(t.expires_at, "2025-02-27T12:00:00.000Z");  // 365 days, across 29 February

  // 1234567 microseconds are 1.234567 s, so the clock stands at 08:00:01.234567. The expected .234
  // shows that the fraction is cut to milliseconds, not rounded.
  vesk::FakeClock clock(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1) + 8h + 1234567us);
  t = gi::attestation_times(clock);
  EXPECT_EQ(t.issued_at, "2025-01-01T08:00:01.234Z");
  // No leap day lies in this span, so the date is the same one year on.
  EXPECT_EQ(t.expires_at, "2026-01-01T08:00:01.234Z");
}

TEST(GridIdentity, SeedIsMadeOnceAndKept) {
  TempDir tmp;
  vesk::FakeClock clock(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1));
  const vesk::platform::data_protection::StoreLocation where{tmp / "values", tmp / "user.key"};
  // Returns a new store over the same location, so the second load depends on what the first one
  // stored.
  auto store = [&] { return std::make_unique<ss::DpapiSecretStore>(where, clock); };

  auto first = gi::load_or_create_task(store(), "dev1");
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto stored = store()->read("grid-identity", "dev1");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->value.size(), 32u);
  // The seed is written with the default policy, whose reader list lets the later load through.
  EXPECT_EQ((*stored)->policy, ss::SecretAccessPolicy{});

  // Time moves on so that a second write could show up as a different rotated_at.
  clock.advance(1h);
  auto second = gi::load_or_create_task(store(), "dev1");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(gi::sha256_prefixed(second->public_key()), gi::sha256_prefixed(first->public_key()));
  EXPECT_EQ((*store()->read_metadata("grid-identity", "dev1"))->rotated_at, (*stored)->rotated_at)
      << "a second run stores nothing";

  // Another device id is another identity.
  auto other = gi::load_or_create_task(store(), "dev2");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->public_key(), first->public_key());
}

TEST(GridIdentity, StoredSeedFaults) {
  TempDir tmp;
  const vesk::platform::data_protection::StoreLocation where{tmp / "values", tmp / "user.key"};
  auto store = [&] { return std::make_unique<ss::DpapiSecretStore>(where, vesk::system_clock()); };
  // One byte short and exactly right; the second also serves for the reader list cases, where the
  // length must not be the cause of failure.
  const std::vector<std::uint8_t> seed31(31, 7), seed32(32, 7);

  ASSERT_TRUE(store()->write("grid-identity", "dev1", seed31, {}).ok());
  EXPECT_EQ(error_of(gi::load_or_create_task(store(), "dev1")),
            "stored grid identity seed has wrong length: 31 (expected 32)");
  // Reads the value back to show that the failed load left the 31 bytes in place.
  EXPECT_EQ((*store()->read("grid-identity", "dev1"))->value.size(), 31u) << "never replaced";

  // The list names another reader, so a seed of valid length is still refused. The next write adds
  // "grid-identity" and the same seed loads.
  ASSERT_TRUE(store()->write("grid-identity", "dev1", seed32, {ss::SecretAccessMode::LocalUseOnly, {"tray"}}).ok());
  EXPECT_EQ(error_of(gi::load_or_create_task(store(), "dev1")),
            "credential store: secret access denied for reader: grid-identity");
  ASSERT_TRUE(
      store()->write("grid-identity", "dev1", seed32, {ss::SecretAccessMode::LocalUseOnly, {"tray", "grid-identity"}})
          .ok());
  auto allowed = gi::load_or_create_task(store(), "dev1");
  ASSERT_TRUE(allowed.ok());
  // Equality with the key derived directly from seed32 proves that the stored seed was used and no
  // new one drawn.
  EXPECT_EQ(allowed->public_key(),
            gi::GridIdentity::from_seed(std::span<const std::uint8_t, 32>(seed32.data(), 32)).public_key());

  // The store itself refuses this device id, and its text arrives unchanged behind the prefix.
  EXPECT_EQ(error_of(gi::load_or_create_task(store(), "dev:1")),
            "credential store: device_id and capability must be non-empty");

  // A store that cannot be written: the new key is not used.
  TempDir broken;
  // A plain file takes the place of the values folder, so the store cannot work there.
  broken.write("values", "a file where the folder should be");
  auto failed = gi::load_or_create_task(
      std::make_unique<ss::DpapiSecretStore>(vesk::platform::data_protection::StoreLocation{broken / "values", broken / "k"},
                                             vesk::system_clock()),
      "dev1");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is(gi::GridIdentityErrc::CredentialStore));
  // rfind with position 0 tests for a prefix; the remainder is left open because it comes from the
  // operating system.
  EXPECT_EQ(failed.error().message().rfind("credential store: OS credential store error: ", 0), 0u)
      << failed.error().message();
}

TEST(GridIdentity, AStoreThatCannotBeOpenedNeverGetsANewSeed) {
  // Too many open files for a moment, just as the seed is read: the stored
  // identity must neither be taken as missing nor be replaced.
  TempDir tmp;
  const vesk::platform::data_protection::StoreLocation where{tmp / "values", tmp / "user.key"};
  auto store = [&] { return std::make_unique<ss::DpapiSecretStore>(where, vesk::system_clock()); };
  auto first = gi::load_or_create_task(store(), "dev1");
  ASSERT_TRUE(first.ok());

  int failures_left = 1;
  // The hook returns an errno value to fail an open, or 0 to let it through. It fails the first
  // open of the values folder and nothing after that.
  vesk::platform::data_protection::set_open_failure_for_test([&](const std::filesystem::path& p) {
    if (p != where.values_dir || failures_left == 0) return 0;
    --failures_left;
    return EMFILE;
  });
  auto during = gi::load_or_create_task(store(), "dev1");
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and the hook
  // would stay installed with references to dead locals.
  vesk::platform::data_protection::set_open_failure_for_test({});
  ASSERT_FALSE(during.ok());
  EXPECT_TRUE(during.error().is(gi::GridIdentityErrc::CredentialStore));
  EXPECT_EQ(during.error().message(), "credential store: OS credential store error: RegOpenKey: " +
                                          vesk::platform::data_protection::os_error_text(EMFILE));

  auto after = gi::load_or_create_task(store(), "dev1");
  ASSERT_TRUE(after.ok());
  // The same key after the fault has passed shows that the seed on disk survived the failed load.
  EXPECT_EQ(after->public_key(), first->public_key());
}

TEST(GridIdentity, LoadingTheSeedLeavesNoCopyOfItInFreedMemory) {
  TempDir tmp;
  const vesk::platform::data_protection::StoreLocation where{tmp / "values", tmp / "user.key"};
  std::vector<std::uint8_t> seed(32);
  // Gives 201, 196 and so on down to 46: 32 distinct non-zero values, so a chance match in freed
  // memory is very unlikely.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(201 - 5 * i);
  // Stored before the watch starts, so buffers used for writing do not count as hits.
  ASSERT_TRUE(ss::DpapiSecretStore(where, vesk::system_clock()).write("grid-identity", "dev1", seed, {}).ok());

  vesk::testing::FreedMemoryWatch watch;
  watch.look_for_bytes(std::string(seed.begin(), seed.end()));
  watch.look_for_words(seed, 8);
  watch.start();
  {
    // The inner block destroys the identity while the watch is still running, so its clean-up is
    // covered as well as the load.
    auto identity =
        gi::load_or_create_task(std::make_unique<ss::DpapiSecretStore>(where, vesk::system_clock()), "dev1");
    ASSERT_TRUE(identity.ok());
    EXPECT_EQ(identity->public_key(),
              gi::GridIdentity::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32)).public_key());
  }
  watch.stop();
  // On failure the message lists the hit sizes, a help in finding which buffer was released
  // unwiped.
  EXPECT_EQ(watch.hits(), 0u) << ::testing::PrintToString(watch.hit_sizes());
}
