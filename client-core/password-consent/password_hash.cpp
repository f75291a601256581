/*
 * Splits a stored hash text into iterations, salt and key, and checks a typed password by deriving
 * a key with OpenSSL's PBKDF2 and comparing the two. verify_password goes through the cheap
 * refusals first (empty password, unreadable text, too few iterations) and derives last. Parsing
 * accepts more than the canonical form, and verify_password does not call is_canonical, so a
 * caller that wants the exact form has to test it separately. Faults come back as Error values
 * with a PasswordHashErrc code, and no state is kept between calls.
 */
#include "client-core/password-consent/password_hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string>

#include "base/text/base64.h"
#include "base/text/decimal.h"

namespace vesk::password_consent {
namespace {

Error format_error(std::string_view what) {
  return Error(PasswordHashErrc::Format, "hash format invalid: " + std::string(what));
}

Error base64_error(std::string what) {
  return Error(PasswordHashErrc::Base64, "base64 decode failed: " + what);
}

// Digits with an optional leading "+", leading zeros allowed, at most 2^32-1.
bool parse_u32(std::string_view text, std::uint32_t& out) {
  // The value is checked while still 64 bits wide: 4294967296 is refused here, where the cast
  // alone would turn it into 0.
  const std::optional<std::uint64_t> value = text::plus_whole_decimal(text);
  if (!value || *value > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(*value);
  return true;
}

// Returns at least one field, even for an empty text, so the parser may read fields[0] unchecked.
// A trailing "$" yields a last empty field. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_dollar(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto pos = text.find('$');
    fields.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) return fields;
    text.remove_prefix(pos + 1);
  }
}

// The size of `out` on entry is the number of key bytes to derive.
bool pbkdf2_sha256(std::string_view password, const std::vector<std::uint8_t>& salt, std::uint32_t iterations,
                   std::vector<std::uint8_t>& out) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr), &EVP_KDF_free);
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) return false;
  std::uint64_t iter = iterations;
  // The lengths are judged by the caller; OpenSSL's own minimums (salt,
  // key, iterations) must not refuse a shorter salt or key here.
  int no_lower_bounds = 1;
  // A writable array because OpenSSL's constructor takes a plain char pointer; the length 0 passed
  // with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // The entries hold pointers to the password, salt, iter, digest and no_lower_bounds, so these
  // must stay alive until the derivation below has run.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &no_lower_bounds),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64_unpadded(std::string_view text) {
  auto decoded = text::decode_base64_strict(text, text::Base64Padding::Absent);
  if (auto* fault = std::get_if<text::Base64Fault>(&decoded)) return base64_error(std::move(fault->text));
  return std::get<std::vector<std::uint8_t>>(std::move(decoded));
}

Result<PasswordHash> parse_password_hash(std::string_view text) {
  const auto fields = split_dollar(text);
  if (fields[0] != "pbkdf2-sha256") return format_error("unknown hash prefix");
  if (fields.size() < 2) return format_error("missing iterations");
  PasswordHash hash;
  if (!parse_u32(fields[1], hash.iterations)) return format_error("iterations not a u32");
  // Counts are tested from the left so that the message names the first missing field:
  // "pbkdf2-sha256$600000" lacks the salt, while a further "$" makes the salt an empty field and
  // the key the missing one.
  if (fields.size() < 3) return format_error("missing salt");
  if (fields.size() < 4) return format_error("missing key");
  if (fields.size() > 4) return format_error("trailing fields");
  VESK_ASSIGN_OR_RETURN(hash.salt, decode_base64_unpadded(fields[2]));
  VESK_ASSIGN_OR_RETURN(hash.key, decode_base64_unpadded(fields[3]));
  // An empty key must not get through: a comparison over zero bytes reports equality.
  if (hash.salt.empty() || hash.key.empty()) return format_error("empty salt or key");
  return hash;
}

bool is_canonical(const PasswordHash& hash) {
  return hash.iterations == kIterationFloor && hash.salt.size() == kCanonicalSaltBytes &&
         hash.key.size() == kCanonicalKeyBytes;
}

Result<bool> verify_password(std::string_view hash_text, std::string_view password) {
  if (password.empty()) return Error(PasswordHashErrc::EmptyPassword, "password must be non-empty");
  VESK_ASSIGN_OR_RETURN(PasswordHash hash, parse_password_hash(hash_text));
  // This is a lower bound only: 600001 iterations pass here although is_canonical refuses them.
  if (hash.iterations < kIterationFloor) {
    return Error(PasswordHashErrc::IterationsBelowFloor, "iteration count " + std::to_string(hash.iterations) +
                                                             " below safety floor (" +
                                                             std::to_string(kIterationFloor) + ")");
  }
  // Sized from the stored key, so the comparison below covers two buffers of equal length.
  std::vector<std::uint8_t> derived(hash.key.size());
  if (!pbkdf2_sha256(password, hash.salt, hash.iterations, derived)) {
    // A fault of this machine, not a wrong password: it must not count as a
    // failed attempt, so it is an error rather than a mismatch.
    return Error(PasswordHashErrc::Derivation, "key derivation failed: PBKDF2-HMAC-SHA256 could not be run");
  }
  return CRYPTO_memcmp(derived.data(), hash.key.data(), derived.size()) == 0;
}

}  // namespace vesk::password_consent
