#include "client-core/password-consent/password_hash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ss = vesk::secret_store;

namespace {

struct Vector {
  std::string password;
  std::string hash;
};

// Hashes made by Python's hashlib.pbkdf2_hmac (tests/data/make_pbkdf2_vectors.py).
std::vector<Vector> python_vectors() {
  std::ifstream in(std::string(VESK_TEST_DATA_DIR) + "/pbkdf2_vectors.txt");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    std::string hex = line.substr(0, tab), password;
    for (std::size_t i = 0; i < hex.size(); i += 2) password += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    out.push_back({password, line.substr(tab + 1)});
  }
  return out;
}

std::string with_iterations(const std::string& hash, const std::string& iterations) {
  const auto a = hash.find('$'), b = hash.find('$', a + 1);
  return hash.substr(0, a + 1) + iterations + hash.substr(b);
}

std::string error_of(std::string_view text) {
  auto r = ss::parse_password_hash(text);
  return r.ok() ? "ok" : r.error().message();
}

}  // namespace

TEST(PasswordHash, IndependentHashesVerifyOnlyTheirOwnPassword) {
  const auto vectors = python_vectors();
  ASSERT_EQ(vectors.size(), 5u);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE(vectors[i].hash);
    auto parsed = ss::parse_password_hash(vectors[i].hash);
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(ss::is_canonical(*parsed));
    EXPECT_TRUE(*ss::verify_password(vectors[i].hash, vectors[i].password));
  }
  // Each derivation costs 600000 iterations, so only a few wrong ones: another
  // vector's password, and a password one bit away from the right one.
  EXPECT_FALSE(*ss::verify_password(vectors[0].hash, vectors[1].password));
  auto changed = vectors[4].password;
  changed.back() ^= 1;
  EXPECT_FALSE(*ss::verify_password(vectors[4].hash, changed));
}

TEST(PasswordHash, IterationsField) {
  const auto v = python_vectors().at(0);
  // The same value written with a plus sign or leading zeros is the same hash.
  EXPECT_TRUE(*ss::verify_password(with_iterations(v.hash, "+600000"), v.password));
  EXPECT_TRUE(ss::is_canonical(*ss::parse_password_hash(with_iterations(v.hash, "0600000"))));
  EXPECT_FALSE(ss::is_canonical(*ss::parse_password_hash(with_iterations(v.hash, "600001"))));

  auto weak = ss::verify_password(with_iterations(v.hash, "100000"), v.password);
  ASSERT_FALSE(weak.ok());
  EXPECT_TRUE(weak.error().is(ss::PasswordHashErrc::IterationsBelowFloor));
  EXPECT_EQ(weak.error().message(), "iteration count 100000 below safety floor (600000)");

  const std::string tail = "$AAAAAAAAAAAAAAAAAAAAAA$AAAA";
  for (const char* bad : {"", "+", "++600000", "-1", " 600000", "600000 ", "4294967296", "6e5", "x"}) {
    EXPECT_EQ(error_of(std::string("pbkdf2-sha256$") + bad + tail), "hash format invalid: iterations not a u32")
        << bad;
  }
  EXPECT_EQ(error_of("pbkdf2-sha256$4294967295" + tail), "ok");
  EXPECT_EQ(error_of("pbkdf2-sha256$00000000000000000001" + tail), "ok");
}

TEST(PasswordHash, MalformedTexts) {
  const std::string salt16 = "AAAAAAAAAAAAAAAAAAAAAA";  // 16 zero bytes
  const std::string key32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string p = "pbkdf2-sha256$600000$";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "hash format invalid: unknown hash prefix"},
      {"PBKDF2-SHA256$600000$" + salt16 + "$" + key32, "hash format invalid: unknown hash prefix"},
      {"pbkdf2-sha512$600000$" + salt16 + "$" + key32, "hash format invalid: unknown hash prefix"},
      {"pbkdf2-sha256", "hash format invalid: missing iterations"},
      {"pbkdf2-sha256$600000", "hash format invalid: missing salt"},
      {p + salt16, "hash format invalid: missing key"},
      {p + salt16 + "$" + key32 + "$", "hash format invalid: trailing fields"},
      {p + "$", "hash format invalid: empty salt or key"},
      {p + salt16 + "==$" + key32, "base64 decode failed: Invalid padding"},
      {p + salt16 + "$" + key32 + "=", "base64 decode failed: Invalid padding"},
      {p + "AAAA-AAAAAAAAAAAAAAAAA$" + key32, "base64 decode failed: Invalid symbol 45, offset 4."},
      {p + "AAAAAAAAAAAAAAAAAAAAA_$" + key32, "base64 decode failed: Invalid symbol 95, offset 21."},
      {p + "AAAAAAAAAAA\nAAAAAAAAAAA$" + key32, "base64 decode failed: Invalid symbol 10, offset 11."},
      {p + "AA=A$" + key32, "base64 decode failed: Invalid symbol 61, offset 2."},
      {p + "AAAAA$" + key32, "base64 decode failed: Invalid input length: 5"},
      {p + "AB$" + key32, "base64 decode failed: Invalid last symbol 66, offset 1."},
      {p + "AAB$" + key32, "base64 decode failed: Invalid last symbol 66, offset 2."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;

  // Well-formed but not canonical lengths: 15- and 17-byte salts, 31- and
  // 33-byte keys.
  const auto b64 = [](std::size_t bytes) { return std::string((bytes * 4 + 2) / 3, 'A'); };
  for (const auto& [s, k] : std::vector<std::pair<std::string, std::string>>{
           {b64(15), key32}, {b64(17), key32}, {salt16, b64(31)}, {salt16, b64(33)}}) {
    auto parsed = ss::parse_password_hash(p + s + "$" + k);
    ASSERT_TRUE(parsed.ok()) << s << " " << k;
    EXPECT_FALSE(ss::is_canonical(*parsed)) << s << " " << k;
  }
  EXPECT_TRUE(ss::is_canonical(*ss::parse_password_hash(p + salt16 + "$" + key32)));
}

TEST(PasswordHash, EmptyPasswordRefusedBeforeTheText) {
  auto r = ss::verify_password("garbage", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "password must be non-empty");
  EXPECT_EQ(ss::verify_password("garbage", "x").error().message(), "hash format invalid: unknown hash prefix");
}
