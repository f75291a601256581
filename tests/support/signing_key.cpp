/*
 * Draws a key pair through libsodium on construction and gives out its public key and detached
 * signatures as hexadecimal text.
 */
#include "tests/support/signing_key.h"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/digest/digest.h"

namespace vesk::testing {

Ed25519KeyPair::Ed25519KeyPair() {
  static_assert(crypto_sign_PUBLICKEYBYTES == sizeof public_key_);
  static_assert(crypto_sign_SECRETKEYBYTES == sizeof secret_key_);
  // A repeated sodium_init returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(public_key_, secret_key_);
}

std::string Ed25519KeyPair::public_hex() const {
  return hex_encode(std::span<const std::uint8_t>(public_key_, sizeof public_key_));
}

std::string Ed25519KeyPair::sign(std::string_view message) const {
  unsigned char sig[crypto_sign_BYTES];
  // The length output may be null: a signature always fills crypto_sign_BYTES.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key_);
  return hex_encode(std::span<const std::uint8_t>(sig, sizeof sig));
}

}  // namespace vesk::testing
