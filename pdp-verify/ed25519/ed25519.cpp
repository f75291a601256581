#include "pdp-verify/ed25519/ed25519.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "base/text/ascii.h"

namespace vesk::pdp_verify {
namespace {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a failure means the process
  // has no usable randomness or CPU features, which nothing here can recover.
  static const int rc = sodium_init();
  if (rc < 0) std::abort();
}

int nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

template <std::size_t N>
std::array<unsigned char, N> decode(std::string_view hex) {
  std::array<unsigned char, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

// The encoding stores y in the low 255 bits; y must be below p = 2^255 - 19.
bool y_is_canonical(const std::array<unsigned char, 32>& key) {
  if ((key[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (key[i] != 0xff) return true;
  }
  return key[0] < 0xed;
}

// The prime-order check multiplies the point by the group order: about as
// costly as the signature check itself. A device verifies every decision
// against the same few keys, so the last key that passed is remembered, per
// thread, and its check not repeated; any other key is checked in full.
bool is_prime_order_point(const std::array<unsigned char, 32>& key) {
  thread_local std::array<unsigned char, 32> last_valid{};
  thread_local bool have_last = false;
  if (have_last && sodium_memcmp(last_valid.data(), key.data(), key.size()) == 0) return true;
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return false;
  last_valid = key;
  have_last = true;
  return true;
}

}  // namespace

Result<void> verify_ed25519(std::string_view public_key_hex, std::string_view message,
                            std::string_view signature_hex) {
  ensure_sodium();
  if (!text::is_lower_hex(public_key_hex, 64)) {
    return Error(Ed25519Errc::MalformedPublicKey, "expected 64 lower-case hex chars");
  }
  const auto key = decode<crypto_sign_PUBLICKEYBYTES>(public_key_hex);
  if (!y_is_canonical(key)) {
    return Error(Ed25519Errc::BadPublicKey, "bad public key: non-canonical point encoding");
  }
  if (!is_prime_order_point(key)) {
    return Error(Ed25519Errc::BadPublicKey,
                 "bad public key: not a prime-order point of the curve");
  }
  if (!text::is_lower_hex(signature_hex, 128)) {
    return Error(Ed25519Errc::MalformedSignature, "expected 128 lower-case hex chars");
  }
  const auto sig = decode<crypto_sign_BYTES>(signature_hex);
  if (crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.data()) != 0) {
    return Error(Ed25519Errc::SignatureMismatch, "signature mismatch");
  }
  return ok();
}

}  // namespace vesk::pdp_verify
