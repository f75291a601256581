/*
 * Keeps trusted time, the highest keyset version and the consumed nonces, and the rules by which
 * they change. A connect goes through accept_keyset_and_time, which weighs the offer against both
 * floors before keyset and anchor are installed as one; trusted time then runs on from that
 * anchor. Nonces are merged, inserted and looked up under seen_nonce_key, so these paths must
 * agree on the key form. apply_loaded_floor brings a stored floor in, and snapshot_floor copies it
 * out for writing.
 */
#include "client-core/decision-gate/admission_state.h"

#include <algorithm>
#include <limits>

#include "base/digest/digest.h"
#include "base/text/ascii.h"

namespace vesk::decision_gate {
namespace {

// A sum overflows only when both operands have the same sign, so the sign of b is enough to pick
// the limit.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

constexpr std::string_view kDigestKeyPrefix = "sha256:";

// Whether `key` is what seen_nonce_key makes of some nonce: a nonce kept as
// itself, or the digest form of a longer one.
bool is_seen_nonce_key(std::string_view key) {
  // Digest keys are 71 bytes long, so a key of up to 64 bytes can only be a nonce kept as itself.
  if (key.size() <= kMaxKeptNonceBytes) return true;
  return key.starts_with(kDigestKeyPrefix) && text::is_lower_hex(key.substr(kDigestKeyPrefix.size()), 64);
}

}  // namespace

std::string seen_nonce_key(std::string_view nonce) {
  if (nonce.size() <= kMaxKeptNonceBytes) return std::string(nonce);
  return std::string(kDigestKeyPrefix) + sha256_hex(nonce);
}

std::int64_t TrustedTimeAnchor::elapsed_ms(AnchorTime now) const {
  // A reading at or before the anchor counts as zero elapsed, so trusted time never falls below
  // server_time_ms.
  if (now <= taken_at) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - taken_at).count();
}

bool TrustedTimeAnchor::too_old(AnchorTime now) const {
  return now - taken_at > std::chrono::milliseconds(kAnchorMaxAgeMs);
}

std::int64_t TrustedTimeAnchor::trusted_now_ms(AnchorTime now) const {
  return saturating_add(server_time_ms, elapsed_ms(now));
}

void apply_loaded_floor(AdmissionState& state, AdmissionFloorSnapshot snapshot) {
  state.max_keyset_version = std::max(state.max_keyset_version, snapshot.max_keyset_version);
  state.max_trusted_ms = std::max(state.max_trusted_ms, snapshot.max_trusted_ms);
  // A nonce held in memory keeps its in-memory expiry.
  for (auto& [nonce, expiry] : snapshot.seen_nonces) {
    if (is_seen_nonce_key(nonce)) {
      state.seen_nonces.try_emplace(nonce, expiry);
    } else {
      // Lookups go through seen_nonce_key, so a long nonce stored raw would never be found. Keys
      // already in digest form must not come here: hashed again, they would be missed too.
      state.seen_nonces.try_emplace(seen_nonce_key(nonce), expiry);
    }
  }
  // A suspension still pending in the stored floor carries on, from the start
  // it had already reached; one already known in memory is kept as it is.
  if (!state.floor_lost_reason && snapshot.floor_lost_reason) {
    state.floor_lost_reason = std::move(snapshot.floor_lost_reason);
    state.floor_lost_since_ms = snapshot.floor_lost_since_ms;
  }
}

Result<void> accept_keyset_and_time(AdmissionState& state, pdp_verify::PolicyDecisionKeySet keyset,
                                    TrustedTimeAnchor anchor, AnchorTime now) {
  const std::int64_t version = keyset.version;
  if (version < state.max_keyset_version) {
    return Error(AdmissionErrc::Rollback, "keyset version " + std::to_string(version) + " < highest-seen " +
                        std::to_string(state.max_keyset_version) + " (rollback)");
  }
  const std::int64_t offered_now = anchor.trusted_now_ms(now);
  // Trusted time may have run past max_trusted_ms since that was last raised, so the current
  // anchor counts toward the floor as well.
  const std::int64_t current_now = state.trust ? state.trust->anchor.trusted_now_ms(now) : 0;
  const std::int64_t floor = std::max(state.max_trusted_ms, current_now);
  // With a floor of 1000000, an offer of 995000 passes and 994999 is refused.
  if (offered_now < saturating_add(floor, -kClockSlackMs)) {
    return Error(AdmissionErrc::Rollback, "server time " + std::to_string(offered_now) + " < floor " +
                        std::to_string(floor) + " (rollback / slow clock)");
  }
  state.max_keyset_version = version;
  // An offer accepted within the slack leaves the floor where it was, so repeated connects cannot
  // walk it down 5000 ms at a time.
  state.max_trusted_ms = std::max(state.max_trusted_ms, offered_now);
  state.trust = AdmissionTrust{std::move(keyset), anchor};
  return ok();
}

void prune_seen_nonces(AdmissionState& state, std::int64_t now_ms) {
  // A decision still verifies at the instant of its expiresAt, so its nonce
  // must be remembered through that instant too.
  std::erase_if(state.seen_nonces, [now_ms](const auto& entry) { return entry.second < now_ms; });
}

std::optional<std::int64_t> find_seen_nonce(const AdmissionState& state, std::string_view nonce) {
  auto it = state.seen_nonces.find(seen_nonce_key(nonce));
  if (it == state.seen_nonces.end()) return std::nullopt;
  return it->second;
}

void insert_seen_nonce(AdmissionState& state, std::string nonce, std::int64_t expiry_ms) {
  state.seen_nonces.insert_or_assign(seen_nonce_key(nonce), expiry_ms);
}

AdmissionFloorSnapshot snapshot_floor(const AdmissionState& state) {
  return AdmissionFloorSnapshot{state.max_keyset_version, state.max_trusted_ms, state.seen_nonces,
                                state.floor_lost_reason, state.floor_lost_since_ms};
}

bool needs_fresh_connect(const AdmissionState& state, AnchorTime now) {
  return !state.trust || state.trust->anchor.too_old(now);
}

}  // namespace vesk::decision_gate
