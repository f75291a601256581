#pragma once
// The doctor's one-shot nonces and session tokens: "ddoc_" followed by 32
// random bytes in lower-case hex. A nonce is held only as its SHA-256 digest,
// so a memory dump of the agent does not hand out the full tier.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret/random.h"

namespace vesk::doctor_server {

// Fills the buffer with random bytes; false when no source delivered.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// getrandom(2), then /dev/urandom.
using vesk::system_random;

inline constexpr std::int64_t kNonceLifetimeMs = 300000;
inline constexpr std::int64_t kSessionLifetimeMs = 600000;

// Times are milliseconds on the steady clock: a correction of the wall clock
// must neither stretch nor cut a lifetime.
struct DoctorSecret {
  std::string digest;  // sha256 hex of the whole text
  std::int64_t issued_at_ms = 0;
  std::int64_t lifetime_ms = 0;
  bool spent = false;
};

struct MintedSecret {
  std::string text;
  DoctorSecret secret;
};

// Nothing when the random source fails: secrets have no fallback value.
std::optional<MintedSecret> mint_secret(const RandomSource& random, std::int64_t now_ms, std::int64_t lifetime_ms);

// True when `presented` is this secret and still usable; marks it spent then.
// A refusal changes nothing.
bool consume_secret(DoctorSecret& secret, std::string_view presented, std::int64_t now_ms);

// `count` random bytes as lower-case hex; empty when the source fails.
std::string random_hex(const RandomSource& random, std::size_t count);

// a - b, clamped instead of overflowing.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

}  // namespace vesk::doctor_server
