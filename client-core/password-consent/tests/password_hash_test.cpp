/*
 * Checks the stored password hash format from three sides: hashes made by another implementation
 * must verify, malformed or unusual texts must give exact error messages, and a derivation that
 * cannot run must surface as an error. Vectors are read from a data file by python_vectors, and
 * the tests then edit one field or one bit to reach each case. Parsing and verifying are tested
 * apart because a text can parse and still not be canonical, or be refused at verification. The
 * last test swaps this thread's crypto context through a scope guard and follows the failure
 * through the verify task.
 */
#include "client-core/password-consent/password_hash.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "client-core/password-consent/password_verify.h"
#include "client-core/secrets/secret_store.h"
#include "tests/support/test_data.h"

namespace pc = vesk::password_consent;

namespace {

// The password holds raw bytes, already decoded from hex, and the hash is the full text with its
// prefix and fields.
struct Vector {
  std::string password;
  std::string hash;
};

// Hashes made by Python's hashlib.pbkdf2_hmac (tests/data/make_pbkdf2_vectors.py).
std::vector<Vector> python_vectors() {
  std::ifstream in(vesk::testing::test_data_dir().string() + "/pbkdf2_vectors.txt");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    // Only hex is initialised here; password starts empty and is filled by the loop below.
    std::string hex = line.substr(0, tab), password;
    // Two hex digits become one byte, so "6162" gives "ab". Hex lets a password hold a tab, a
    // newline or non-ASCII bytes without breaking the one-line, tab-separated layout.
    for (std::size_t i = 0; i < hex.size(); i += 2) password += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    out.push_back({password, line.substr(tab + 1)});
  }
  return out;
}

// Replaces the text between the first and second '$'. In "pbkdf2-sha256$600000$..." these sit at
// 13 and 20, so the prefix, salt and key stay as they were.
std::string with_iterations(const std::string& hash, const std::string& iterations) {
  const auto a = hash.find('$'), b = hash.find('$', a + 1);
  return hash.substr(0, a + 1) + iterations + hash.substr(b);
}

// Folds success into "ok" so that accepted and refused texts can be compared with one string
// check. It parses only, so no derivation is run.
std::string error_of(std::string_view text) {
  auto r = pc::parse_password_hash(text);
  return r.ok() ? "ok" : r.error().message();
}

}  // namespace

TEST(PasswordHash, IndependentHashesVerifyOnlyTheirOwnPassword) {
  const auto vectors = python_vectors();
  // An unreadable file gives an empty list, which would let the loop pass without checking
  // anything. The fixed indexes further down also need all five entries.
  ASSERT_EQ(vectors.size(), 5u);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE(vectors[i].hash);
    auto parsed = pc::parse_password_hash(vectors[i].hash);
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(pc::is_canonical(*parsed));
    EXPECT_TRUE(*pc::verify_password(vectors[i].hash, vectors[i].password));
  }
  // Each derivation costs 600000 iterations, so only a few wrong ones: another
  // vector's password, and a password one bit away from the right one.
  EXPECT_FALSE(*pc::verify_password(vectors[0].hash, vectors[1].password));
  auto changed = vectors[4].password;
  // Flips the lowest bit of the last byte and keeps the length, so the two passwords differ as
  // little as possible.
  changed.back() ^= 1;
  EXPECT_FALSE(*pc::verify_password(vectors[4].hash, changed));
}

TEST(PasswordHash, IterationsField) {
  const auto v = python_vectors().at(0);
  // The same value written with a plus sign or leading zeros is the same hash.
  EXPECT_TRUE(*pc::verify_password(with_iterations(v.hash, "+600000"), v.password));
  EXPECT_TRUE(pc::is_canonical(*pc::parse_password_hash(with_iterations(v.hash, "0600000"))));
  // A count above the floor still parses, but it is not canonical.
  EXPECT_FALSE(pc::is_canonical(*pc::parse_password_hash(with_iterations(v.hash, "600001"))));

  // The password is the right one, yet the low count gives an error and not a false result, so
  // callers can tell a refused hash from a wrong password.
  auto weak = pc::verify_password(with_iterations(v.hash, "100000"), v.password);
  ASSERT_FALSE(weak.ok());
  EXPECT_TRUE(weak.error().is(pc::PasswordHashErrc::IterationsBelowFloor));
  EXPECT_EQ(weak.error().message(), "iteration count 100000 below safety floor (600000)");

  // The salt is 16 bytes and the key only 3. Parsing accepts that, so the iterations field alone
  // decides the outcome in the cases below.
  const std::string tail = "$AAAAAAAAAAAAAAAAAAAAAA$AAAA";
  // 4294967296 is one past the largest u32. A lone or doubled sign and surrounding spaces are
  // refused too, so nothing is trimmed.
  for (const char* bad : {"", "+", "++600000", "-1", " 600000", "600000 ", "4294967296", "6e5", "x"}) {
    EXPECT_EQ(error_of(std::string("pbkdf2-sha256$") + bad + tail), "hash format invalid: iterations not a u32")
        << bad;
  }
  EXPECT_EQ(error_of("pbkdf2-sha256$4294967295" + tail), "ok");
  // Twenty digits with the value 1 are accepted: the limit is on the value, not the digit count,
  // and the floor is not applied while parsing.
  EXPECT_EQ(error_of("pbkdf2-sha256$00000000000000000001" + tail), "ok");
}

TEST(PasswordHash, MalformedTexts) {
  const std::string salt16 = "AAAAAAAAAAAAAAAAAAAAAA";  // 16 zero bytes
  const std::string key32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string p = "pbkdf2-sha256$600000$";
  // Offsets count from the start of the field, and symbols are byte values: '-' is 45, '_' is 95.
  // Five characters leave 6 spare bits, too few for a byte. In "AB" the 12 bits hold one byte and
  // 4 spare bits, which must be zero, but B is 000001; "AAB" fails the same way with 2 spare bits.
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
  // b64 gives the unpadded length: 15, 17, 31 and 33 bytes need 20, 23, 42 and 44 characters.
  // All-A text has zero spare bits, so each decodes and only its length is unusual.
  for (const auto& [s, k] : std::vector<std::pair<std::string, std::string>>{
           {b64(15), key32}, {b64(17), key32}, {salt16, b64(31)}, {salt16, b64(33)}}) {
    auto parsed = pc::parse_password_hash(p + s + "$" + k);
    ASSERT_TRUE(parsed.ok()) << s << " " << k;
    EXPECT_FALSE(pc::is_canonical(*parsed)) << s << " " << k;
  }
  EXPECT_TRUE(pc::is_canonical(*pc::parse_password_hash(p + salt16 + "$" + key32)));
}

TEST(PasswordHash, EmptyPasswordRefusedBeforeTheText) {
  // Both inputs are bad, so the message shows which check comes first.
  auto r = pc::verify_password("garbage", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "password must be non-empty");
  EXPECT_EQ(pc::verify_password("garbage", "x").error().message(), "hash format invalid: unknown hash prefix");
}

namespace {

// While it lives, this thread's crypto calls see a library context that has
// only the provider that implements nothing, so every derivation fails.
class NoCryptoOnThisThread {
 public:
  NoCryptoOnThisThread() : ctx_(OSSL_LIB_CTX_new()) {
    // Loading any provider explicitly stops a new context from falling back to the default one,
    // which would bring the algorithms back.
    null_ = OSSL_PROVIDER_load(ctx_, "null");
    previous_ = OSSL_LIB_CTX_set0_default(ctx_);
  }
  ~NoCryptoOnThisThread() {
    // The old context must be back in place before this one is freed, or the thread would keep
    // using freed memory. The provider belongs to ctx_, so it is unloaded first.
    OSSL_LIB_CTX_set0_default(previous_);
    OSSL_PROVIDER_unload(null_);
    OSSL_LIB_CTX_free(ctx_);
  }
  // Tests must assert this, since after a failed setup the real algorithms could still be in use.
  bool ready() const { return ctx_ != nullptr && null_ != nullptr && previous_ != nullptr; }

 private:
  OSSL_LIB_CTX* ctx_;
  OSSL_PROVIDER* null_ = nullptr;
  OSSL_LIB_CTX* previous_ = nullptr;
};

// Gives the same hash for any pair of names, so the task always has a hash to verify.
class OneHashStore final : public pc::PasswordStore {
 public:
  explicit OneHashStore(std::string hash) : hash_(std::move(hash)) {}
  vesk::Result<std::optional<std::string>> read_hash(std::string_view, std::string_view) override { return hash_; }
  vesk::Result<std::optional<pc::PasswordMetadata>> read_metadata(std::string_view,
                                                                                    std::string_view) override {
    return pc::PasswordMetadata{};
  }

 private:
  std::string hash_;
};

}  // namespace

TEST(PasswordHash, FailedDerivationIsAnErrorNotAMismatch) {
  const auto v = python_vectors().at(0);
  // Stays alive to the end of the test, so it covers the task below as well. The override is per
  // thread, so it reaches only derivations run on this one.
  NoCryptoOnThisThread no_crypto;
  ASSERT_TRUE(no_crypto.ready());

  auto r = pc::verify_password(v.hash, v.password);
  ASSERT_FALSE(r.ok()) << "verified as " << *r;
  EXPECT_TRUE(r.error().is(pc::PasswordHashErrc::Derivation));
  EXPECT_EQ(r.error().message(), "key derivation failed: PBKDF2-HMAC-SHA256 could not be run");

  // The verify task hands it on as a credential store fault, which the
  // consent flow denies without counting a failed attempt.
  auto task = pc::password_verify_task(std::make_shared<OneHashStore>(v.hash), "dev", "print_agent",
                                                  vesk::tray::WipedText(v.password));
  ASSERT_FALSE(task.ok());
  // The error changes category on the way up, while the original message is kept behind a new
  // prefix.
  EXPECT_TRUE(task.error().is(vesk::secrets::SecretStoreErrc::PasswordHash));
  EXPECT_EQ(task.error().message(),
            "password hash error: key derivation failed: PBKDF2-HMAC-SHA256 could not be run");
}
