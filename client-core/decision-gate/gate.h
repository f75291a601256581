#pragma once
// The session's use of the admission state: the trust step of a connect and
// the signed-decision gate of a command, each with the floor write that must
// follow it.
//
// The state sits behind SharedAdmission's read-write lock, which is held
// only for pure computation (never across a wait, never during file work).
// The functions here that take a store write the floor and so block: run
// them on the blocking pool.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/log/peer_log.h"
#include "base/time/clock.h"
#include "client-core/command/command.h"
#include "client-core/decision-gate/admission_state.h"
#include "client-core/decision-gate/floor_store.h"
#include "json/core/value.h"

namespace vesk::decision_gate {

// One AdmissionState per session with its read-write lock. Unlike the other
// shared states of the session (runtime::Shared, an asynchronous lock), this
// one keeps a plain lock on purpose: it is held only for pure computation,
// and that computation (check a decision, then consume its nonce; verify a
// keyset, then install it) runs inside the synchronous functions below, which
// the session calls on the blocking pool together with the floor write that
// must follow. A plain lock never suspends, so no await can ever sit inside
// it, and a coroutine never waits on it for longer than that computation.
class SharedAdmission {
 public:
  template <typename F>
  decltype(auto) exclusive(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(state_);
  }
  template <typename F>
  decltype(auto) shared(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(std::as_const(state_));
  }

 private:
  mutable std::shared_mutex mu_;
  AdmissionState state_;
};

// Whether the gate judges a command of `kind`: data.mutate always; any other
// kind exactly when the enforcement switch is on (the daemon reads
// VESK_EDGE_PDP_V2_ENFORCE once at start). The print kinds, when judged, pass
// the gate without a decision but still cause a floor write. The one rule for
// every place that asks (admission, the trusted-time refresh, the gate).
bool judges(command::DeviceCommandKind kind, bool enforce_switch);

// "sha256:" + 64 lower-case hex of the SHA-256 of the payload's canonical
// JSON: the digest a signed decision binds.
std::string canonical_payload_hash(const json::Value& payload);

// The gate's checks for one marked command, under the caller's exclusive
// hold, in this order: trusted time anchored and younger than 600000 ms;
// the time floor raised to trusted now; a lost floor suspends admissions for
// 300000 ms of trusted time; keyset present; decision present and verified
// against the command; no live-interrupt demand and no required obligation
// for the edge; the nonce not consumed; a lifetime of at most 300000 ms. A
// pass records the nonce until the decision's expiry. The print kinds pass
// untouched. The error (AdmissionErrc::Denied) carries the bare reason.
Result<void> check_signed_decision(AdmissionState& state, const command::DeviceCommand& command,
                                   std::string_view device_id, AnchorTime now);

// Copies the floor under a shared hold, releases it, then writes the copy.
Result<void> persist_admission_floor(const SharedAdmission& admission, AdmissionFloorStore& store);

// The whole signed-decision step of command admission. Does nothing for a
// kind that judges (under `enforce_switch`) leaves alone. Otherwise runs the checks, then
// writes the floor. A refusal writes nothing, unless the pass started or
// lifted a lost-floor suspension (that write failing is only logged).
// Errors, each logged as a warning:
//   AdmissionErrc::Denied, "v2 admission denied for kind <kind>: <reason>";
//   AdmissionErrc::FloorPersistFailed,
//     "admission floor persist failed (fail-closed): <store error>"
//   (the nonce then stays consumed in memory).
// The lines the command causes are written through `log`, its sender's.
Result<void> admit_signed_decision(SharedAdmission& admission, AdmissionFloorStore& store,
                                   const command::DeviceCommand& command, std::string_view device_id,
                                   const Clock& clock, bool enforce_switch, const log::PeerLog& log = {});

// What a connect reply offers for trust.
struct ConnectTrustOffer {
  const json::Value* keyset = nullptr;         // policy_decision_keyset; nullptr when absent or null
  std::optional<std::string> server_time_iso;  // server_time_iso as received
  AnchorTime taken_at{};                       // monotonic reading once the reply was read
};

// The trust step of a connect: verifies the keyset against `root_key_hex` at
// the server time (moved on by the monotonic time since taken_at), puts it
// to the rollback check and, when both pass, installs keyset and anchor and
// writes the floor. Every other outcome clears keyset and anchor (floors,
// nonces and a lost-floor reason stay) and logs why, except a reply that
// offers no keyset or no time. A failed floor write only logs: the in-memory
// floor holds. The connect goes on in every case. Returns whether the trust
// was installed.
bool refresh_connect_trust(SharedAdmission& admission, AdmissionFloorStore& store, const ConnectTrustOffer& offer,
                           std::string_view root_key_hex, const Clock& clock);

}  // namespace vesk::decision_gate
