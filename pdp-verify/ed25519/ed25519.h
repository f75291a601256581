#pragma once
// Ed25519 signature checks over keys and signatures written as lower-case hex,
// the form in which the gateway ships them. Verification is the strict form:
// non-canonical S, small-order R and public keys that are not prime-order
// curve points are refused, so one (key, message) pair has exactly one valid
// signature and no "works for every message" key exists.

#include <string_view>

#include "base/error/result.h"

namespace vesk::pdp_verify {

enum class Ed25519Errc {
  MalformedPublicKey = 1,  // not 64 lower-case hex characters
  BadPublicKey,            // 32 bytes that are not a usable curve point
  MalformedSignature,      // not 128 lower-case hex characters
  SignatureMismatch,       // well-formed, but does not verify
};
constexpr std::string_view error_domain(Ed25519Errc) { return "pdp_verify::ed25519"; }

// Verifies `signature_hex` (128 lower-case hex characters) over `message`
// under `public_key_hex` (64 lower-case hex characters); pure Ed25519, no
// context, no pre-hashing. The key is judged before the signature text, so a
// bad key with a malformed signature reports the key. Error texts:
//   "expected 64 lower-case hex chars", "bad public key: <reason>",
//   "expected 128 lower-case hex chars", "signature mismatch".
Result<void> verify_ed25519(std::string_view public_key_hex, std::string_view message,
                            std::string_view signature_hex);

}  // namespace vesk::pdp_verify
