#pragma once
// Verification of stored consent-password hashes. The one accepted form is
//
//   pbkdf2-sha256$<iterations>$<salt>$<key>
//
// salt and key in standard Base64 without "=" padding, read strictly. The
// comparison of the keys runs over every byte whatever the contents.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error/result.h"

namespace vesk::password_consent {

enum class PasswordHashErrc {
  Format = 0,
  Base64 = 1,
  IterationsBelowFloor = 2,
  EmptyPassword = 3,
  // The crypto library could not derive the key (e.g. PBKDF2 not available).
  Derivation = 4,
};
constexpr std::string_view error_domain(PasswordHashErrc) { return "password_hash"; }

// The fewest PBKDF2 iterations a stored hash may use.
inline constexpr std::uint32_t kIterationFloor = 600000;
inline constexpr std::size_t kCanonicalSaltBytes = 16;
inline constexpr std::size_t kCanonicalKeyBytes = 32;

struct PasswordHash {
  std::uint32_t iterations = 0;
  std::vector<std::uint8_t> salt;  // never empty once parsed
  std::vector<std::uint8_t> key;   // never empty once parsed
};

// Fails with Format ("hash format invalid: ...") or Base64
// ("base64 decode failed: ..."); the error's message is the display text.
Result<PasswordHash> parse_password_hash(std::string_view text);

// Exactly the iterations floor, a 16-byte salt and a 32-byte key.
bool is_canonical(const PasswordHash& hash);

// True when `password` derives `hash_text`'s key. An empty password is
// refused before the text is looked at; a parse failure is returned as it is;
// fewer iterations than the floor are refused without deriving anything. A
// derivation the crypto library fails is the error Derivation ("key
// derivation failed: ..."), never a mismatch.
Result<bool> verify_password(std::string_view hash_text, std::string_view password);

// Strict standard-alphabet Base64 without padding; errors carry the
// decoder's text ("Invalid symbol 45, offset 3.", "Invalid padding", ...).
Result<std::vector<std::uint8_t>> decode_base64_unpadded(std::string_view text);

}  // namespace vesk::password_consent
