#pragma once
// The session's memory against rollback and replay of signed policy
// decisions: the keyset and trusted time of the last good connect, the floors
// that only ever rise, and the command nonces already consumed.
//
// The session keeps one AdmissionState behind a read-write lock (see
// SharedAdmission in gate.h). Functions taking `AdmissionState&` expect the
// caller to hold it exclusively; none of them does I/O or waits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/time/clock.h"
#include "client-core/decision-gate/floor_store.h"
#include "pdp-verify/keyset/keyset.h"

namespace vesk::decision_gate {

// The local monotonic moment of an anchor, on the clock that keeps counting
// while the machine is suspended (CLOCK_BOOTTIME): an agent that slept an
// hour must find its trusted time an hour older, not as fresh as before.
using AnchorTime = BootTime;

// The server time of a connect reply and the local monotonic moment the
// reply had been read. Trusted time moves with the boot clock from there;
// admission never reads the local wall clock.
struct TrustedTimeAnchor {
  std::int64_t server_time_ms = 0;
  AnchorTime taken_at{};

  // server_time_ms plus the whole milliseconds elapsed since taken_at
  // (never less than zero elapsed).
  std::int64_t trusted_now_ms(AnchorTime now) const;
  std::int64_t elapsed_ms(AnchorTime now) const;
  // True once more than kAnchorMaxAgeMs has passed, compared on the raw
  // monotonic duration: 600000.5 ms is already too old.
  bool too_old(AnchorTime now) const;
};

// A verified keyset and its anchor exist only together.
struct AdmissionTrust {
  pdp_verify::PolicyDecisionKeySet keyset;
  TrustedTimeAnchor anchor;
};

struct AdmissionState {
  std::optional<AdmissionTrust> trust;
  // seen_nonce_key(nonce) -> expiry, Unix ms.
  std::map<std::string, std::int64_t> seen_nonces;
  std::int64_t max_keyset_version = 0;
  std::int64_t max_trusted_ms = 0;
  // Set at start when a device that connected before finds its stored floor
  // lost; protected admissions are then suspended for the longest lifetime a
  // decision may have, counted in trusted time from the first gated command.
  // Both travel with the stored floor until the gate lifts the suspension, so
  // a restart in between does not end it.
  std::optional<std::string> floor_lost_reason;
  std::optional<std::int64_t> floor_lost_since_ms;
};

// Longest lifetime a signed decision may have, and so the suspension after a
// lost floor.
inline constexpr std::int64_t kMaxDecisionLifetimeMs = 300000;
// How far a new connect's trusted time may lie below the floor (clock jitter).
inline constexpr std::int64_t kClockSlackMs = 5000;
// Age of the anchor after which gated commands need a fresh connect.
inline constexpr std::int64_t kAnchorMaxAgeMs = 600000;

// Merges a loaded floor: both floors rise to the loaded values, loaded nonces
// not yet held are added with their loaded expiry (expired ones too; a
// nonce that a floor of an earlier version kept as itself past
// kMaxKeptNonceBytes is taken under its key), and a
// suspension pending in the loaded floor is taken over unless the state
// already has one.
void apply_loaded_floor(AdmissionState& state, AdmissionFloorSnapshot snapshot);

// Anti-rollback check of a connect. Refuses a keyset version below the
// highest seen ("keyset version V < highest-seen M (rollback)") and a trusted
// now more than 5000 ms below max(time floor, trusted now of the current
// anchor) ("server time N < floor F (rollback / slow clock)"). On success the
// keyset and anchor replace the old ones and both floors rise; on refusal the
// state is unchanged.
Result<void> accept_keyset_and_time(AdmissionState& state, pdp_verify::PolicyDecisionKeySet keyset,
                                    TrustedTimeAnchor anchor, AnchorTime now);

// The longest command nonce kept as itself; a longer one is kept as
// "sha256:" and its SHA-256 in hex (71 bytes, so never the same text as a
// nonce kept as itself). The gateway chooses a nonce's length, and every
// nonce is kept, and written to the floor file, for the lifetime of its
// decision: kept at its own size, a few commands carrying nonces of some
// MB would write a floor its reader refuses.
inline constexpr std::size_t kMaxKeptNonceBytes = 64;
// The key under which `nonce` is kept in seen_nonces.
std::string seen_nonce_key(std::string_view nonce);

// Drops every nonce whose expiry lies strictly before now_ms; a nonce whose
// expiry equals now_ms stays, since its decision is still valid then.
void prune_seen_nonces(AdmissionState& state, std::int64_t now_ms);
// The recorded expiry of `nonce` (exact, case-sensitive), if any.
std::optional<std::int64_t> find_seen_nonce(const AdmissionState& state, std::string_view nonce);
// Records `nonce`; an existing entry takes the new expiry.
void insert_seen_nonce(AdmissionState& state, std::string nonce, std::int64_t expiry_ms);

// A copy of what the floor store persists (a pending suspension included);
// take it under a shared hold and write it after releasing the lock.
AdmissionFloorSnapshot snapshot_floor(const AdmissionState& state);

// True when a command that the signed-decision gate will examine should be
// preceded by a connect: no keyset, no anchor, or an anchor older than
// 600000 ms.
bool needs_fresh_connect(const AdmissionState& state, AnchorTime now);

}  // namespace vesk::decision_gate
