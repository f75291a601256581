/*
 * Mints and checks one-shot secrets. Minting hands the text out once and keeps its digest, issue
 * time and lifetime; consuming hashes the presented text, compares digests and marks a match
 * spent. Nothing here locks, so callers sharing a secret must serialise access.
 */
#include "host-agent/doctor-server/secrets.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "base/digest/digest.h"

namespace vesk::doctor_server {
namespace {

constexpr std::string_view kPrefix = "ddoc_";

}  // namespace

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) {
    // Overflow needs operands of opposite sign, so the sign of b picks the end: 5 minus the
    // minimum clamps to the maximum, an age past any ordinary lifetime.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

std::string random_hex(const RandomSource& random, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  if (!random || !random(bytes)) return {};
  return hex_encode(bytes);
}

std::optional<MintedSecret> mint_secret(const RandomSource& random, std::int64_t now_ms, std::int64_t lifetime_ms) {
  const std::string body = random_hex(random, 32);
  // 32 bytes give 64 hex digits, so an empty body can only mean the source failed.
  if (body.empty()) return std::nullopt;
  MintedSecret minted;
  minted.text = std::string(kPrefix) + body;
  minted.secret.digest = sha256_hex(minted.text);
  minted.secret.issued_at_ms = now_ms;
  minted.secret.lifetime_ms = lifetime_ms;
  return minted;
}

bool consume_secret(DoctorSecret& secret, std::string_view presented, std::int64_t now_ms) {
  if (secret.spent) return false;
  if (presented.size() < kPrefix.size()) return false;
  // The limit is inclusive: with a lifetime of 300000, age 300000 passes and 300001 is refused.
  if (saturating_sub(now_ms, secret.issued_at_ms) > secret.lifetime_ms) return false;
  if (!presented.starts_with(kPrefix)) return false;
  const std::string digest = sha256_hex(presented);
  // Equal sizes keep the loop's indexing in range; a default-constructed secret, having no digest,
  // matches nothing.
  if (digest.size() != secret.digest.size() || secret.digest.empty()) return false;
  // Every byte is visited so the time taken says nothing about where the
  // first difference lies.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    diff |= static_cast<unsigned char>(digest[i] ^ secret.digest[i]);
  }
  if (diff != 0) return false;
  secret.spent = true;
  return true;
}

}  // namespace vesk::doctor_server
