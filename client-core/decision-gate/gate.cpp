/*
 * Decides whether a command may run on the strength of its signed decision, and installs the trust
 * that those decisions are checked against. refresh_connect_trust verifies a connect's keyset and
 * anchors server time; admit_signed_decision later runs check_signed_decision against that trust
 * and consumes the decision's nonce. Both work on the state under the exclusive lock and write the
 * floor after releasing it, through persist_admission_floor. A failed write refuses the command in
 * admission, but does not undo the trust of a connect.
 */
#include "client-core/decision-gate/gate.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "base/rfc3339/rfc3339.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "pdp-verify/canonical/canonical.h"
#include "pdp-verify/envelope/envelope.h"

namespace vesk::decision_gate {
namespace {

constexpr std::string_view kTarget = "client_core::admission";

Error denied(std::string reason) { return Error(AdmissionErrc::Denied, std::move(reason)); }

// A difference overflows only when the operands have opposite signs, so a negative b means the
// result ran past the maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

bool is_print(command::DeviceCommandKind kind) {
  return kind == command::DeviceCommandKind::PrintEscpos || kind == command::DeviceCommandKind::PrintZpl;
}

}  // namespace

bool judges(command::DeviceCommandKind kind, bool enforce_switch) {
  return kind == command::DeviceCommandKind::DataMutate || enforce_switch;
}

std::string canonical_payload_hash(const json::Value& payload) {
  return "sha256:" + sha256_hex(pdp_verify::canonical_json(payload));
}

Result<void> check_signed_decision(AdmissionState& state, const command::DeviceCommand& command,
                                   std::string_view device_id, AnchorTime now) {
  // Print kinds leave before any state is read or changed, so they need no anchored trust and do
  // not raise the time floor.
  if (is_print(command.kind)) return ok();

  if (!state.trust) return denied("no trusted time anchored (connect first)");
  const TrustedTimeAnchor& anchor = state.trust->anchor;
  if (anchor.too_old(now)) return denied("trusted time stale (>10m since last connect)");

  const std::int64_t trusted_now = anchor.trusted_now_ms(now);
  // Raised ahead of the remaining checks, so a command refused further down still moves the
  // in-memory floor forward.
  state.max_trusted_ms = std::max(state.max_trusted_ms, trusted_now);

  if (state.floor_lost_reason) {
    // The suspension starts at the first command that gets here with fresh trusted time, not when
    // the loss was found. Started at 1000000, it has run 120000 ms at 1120000 and is refused with
    // 180000 ms left; at 1300000 it is lifted.
    if (!state.floor_lost_since_ms) state.floor_lost_since_ms = trusted_now;
    const std::int64_t suspended_for = saturating_sub(trusted_now, *state.floor_lost_since_ms);
    if (suspended_for < kMaxDecisionLifetimeMs) {
      return denied("memoria anti-replay perduta (" + *state.floor_lost_reason +
                    "): ammissioni protette sospese ancora per " +
                    std::to_string(saturating_sub(kMaxDecisionLifetimeMs, suspended_for)) +
                    " ms, finche' ogni decisione anteriore alla perdita non e' comunque scaduta");
    }
    state.floor_lost_reason.reset();
    state.floor_lost_since_ms.reset();
  }

  // Keyset and anchor are installed and cleared together, so a present
  // anchor means a present keyset.
  const auto& keys = state.trust->keyset.keys;
  if (!command.policy_decision_v2 || command.policy_decision_v2->is_null()) {
    return denied("command carries no v2 policy decision");
  }

  // The binding ties the decision to this project, device, command kind and payload digest at the
  // current trusted time. A command without a project id is bound to the empty string.
  const pdp_verify::CommandBinding binding{command.project_id.value_or(""), std::string(device_id),
                                           std::string(command::wire_name(command.kind)),
                                           canonical_payload_hash(command.payload), trusted_now};
  pdp_verify::EnvelopeVerdict verdict = pdp_verify::verify_envelope_v2(*command.policy_decision_v2, keys, binding);
  if (!verdict.ok) return denied(verdict.reason.value_or("invalid v2 decision"));
  if (!verdict.verified) return denied("verify returned no decision");
  pdp_verify::VerifiedDecision& decision = *verdict.verified;

  if (decision.corrigibility.live_interrupt_required) {
    return denied("liveInterruptRequired but no live-interrupt lease provider on this path");
  }
  // No edge obligation is carried out here, so a required one aimed at the edge or at all targets
  // refuses the command. Optional ones and those for other targets are passed over.
  for (const auto& o : decision.obligations) {
    if (o.required &&
        (o.target == pdp_verify::ObligationTarget::Edge || o.target == pdp_verify::ObligationTarget::All)) {
      return denied("unknown required edge obligation: " + o.id);
    }
  }

  // Nonces are looked at only after the envelope has verified, so an unverified decision can
  // neither probe nor fill the map.
  prune_seen_nonces(state, trusted_now);
  if (find_seen_nonce(state, decision.command_nonce)) return denied("replayed commandNonce");

  const std::int64_t ceiling = trusted_now + kMaxDecisionLifetimeMs;
  // If expiresAt does not parse, the nonce is remembered for the longest lifetime. Otherwise, at
  // trusted time 1000000 an expiry of 1300000 is accepted, while 1300001 is refused as a lifetime
  // of 300001 ms.
  std::int64_t expiry = ceiling;
  if (const auto expires_at = rfc3339_to_unix_ms(decision.expires_at)) {
    if (*expires_at > ceiling) {
      return denied("decision lifetime " + std::to_string(*expires_at - trusted_now) + "ms exceeds the " +
                    std::to_string(kMaxDecisionLifetimeMs) + "ms ceiling (expiresAt too far out)");
    }
    expiry = *expires_at;
  }
  // Recorded as the last step, so a command refused by an earlier check does not use up its nonce.
  insert_seen_nonce(state, std::move(decision.command_nonce), expiry);
  return ok();
}

Result<void> persist_admission_floor(const SharedAdmission& admission, AdmissionFloorStore& store) {
  // The lock is released when shared() returns; the write then works on the copy and holds up no
  // other user of the state.
  const AdmissionFloorSnapshot snapshot = admission.shared([](const AdmissionState& s) { return snapshot_floor(s); });
  return store.write(snapshot);
}

Result<void> admit_signed_decision(SharedAdmission& admission, AdmissionFloorStore& store,
                                   const command::DeviceCommand& command, std::string_view device_id,
                                   const Clock& clock, bool enforce_switch, const log::PeerLog& log) {
  if (!judges(command.kind, enforce_switch)) return ok();
  const std::string_view kind = command::wire_name(command.kind);

  // Whether this pass started or lifted a lost-floor suspension: the stored
  // floor must then follow even when the command itself is refused, so that
  // a restart neither restarts nor revives the suspension.
  bool suspension_changed = false;
  // Lookup and insertion of the nonce share one exclusive hold; split in two, they would let two
  // commands with the same nonce both pass. The clock is read inside, so time spent waiting for
  // the lock counts toward the anchor's age.
  auto checked = admission.exclusive([&](AdmissionState& state) {
    const auto suspension = [](const AdmissionState& s) {
      return std::pair(s.floor_lost_reason.has_value(), s.floor_lost_since_ms);
    };
    const auto before = suspension(state);
    auto r = check_signed_decision(state, command, device_id, clock.boot_now());
    suspension_changed = suspension(state) != before;
    return r;
  });
  if (!checked.ok()) {
    const std::string& reason = checked.error().message();
    log.warn(kTarget, "v2 admission fail-closed: " + reason,
             {{"command_id", vesk::command::logged_id(command.id)}, {"kind", kind}});
    // The command stays refused with its original reason whether or not this write succeeds.
    if (suspension_changed) {
      if (auto persisted = persist_admission_floor(admission, store); !persisted.ok()) {
        log.warn(kTarget, "admission-floor persist of the anti-replay suspension failed (in-memory state holds): " +
                              persisted.error().message());
      }
    }
    return Error(AdmissionErrc::Denied,
                 "v2 admission denied for kind " + std::string(kind) + ": " + reason);
  }

  // Also reached by judged print kinds. If the write fails after a nonce was consumed, the same
  // decision sent again is refused as replayed while that nonce is held.
  auto persisted = persist_admission_floor(admission, store);
  if (!persisted.ok()) {
    std::string text = "admission floor persist failed (fail-closed): " + persisted.error().message();
    log.warn(kTarget, text, {{"command_id", vesk::command::logged_id(command.id)}});
    return Error(AdmissionErrc::FloorPersistFailed, std::move(text));
  }
  return ok();
}

bool refresh_connect_trust(SharedAdmission& admission, AdmissionFloorStore& store, const ConnectTrustOffer& offer,
                           std::string_view root_key_hex, const Clock& clock) {
  // Takes the exclusive lock itself, so it must not be called from inside another hold; the mutex
  // is not recursive.
  auto clear_trust = [&] { admission.exclusive([](AdmissionState& s) { s.trust.reset(); }); };

  if (offer.keyset == nullptr || offer.keyset->is_null() || !offer.server_time_iso) {
    clear_trust();
    return false;
  }
  const auto server_ms = rfc3339_to_unix_ms(*offer.server_time_iso);
  if (!server_ms) {
    log::warn(kTarget, "connect server_time_iso unparseable — clearing admission trust");
    clear_trust();
    return false;
  }
  // Anchored at the moment the reply was read, so the time spent verifying the keyset counts as
  // elapsed.
  const TrustedTimeAnchor anchor{*server_ms, offer.taken_at};

  if (root_key_hex.empty()) {
    log::error(kTarget,
               "no keyset root key was built into this agent (VESK_PDP_ROOT_PUBLIC_KEY): every "
               "policy-decision keyset is refused and signed admissions stay closed");
  }
  // Verification reads no state, so it runs before the lock is taken.
  auto keyset = pdp_verify::verify_keyset(*offer.keyset, anchor.trusted_now_ms(clock.boot_now()), root_key_hex);
  if (!keyset.ok()) {
    log::warn(kTarget, "policy-decision keyset failed root verify on connect: " + keyset.error().message());
    clear_trust();
    return false;
  }

  auto accepted = admission.exclusive([&](AdmissionState& state) {
    auto r = accept_keyset_and_time(state, std::move(keyset).value(), anchor, clock.boot_now());
    // accept_keyset_and_time leaves the state alone on refusal, so the trust of the previous
    // connect is dropped here, under the same hold. Signed commands are then denied until a later
    // connect succeeds.
    if (!r.ok()) state.trust.reset();
    return r;
  });
  if (!accepted.ok()) {
    log::warn(kTarget, "rejected policy keyset on connect (rollback?): " + accepted.error().message());
    return false;
  }

  auto persisted = persist_admission_floor(admission, store);
  if (!persisted.ok()) {
    log::warn(kTarget,
              "admission-floor persist on connect failed (in-memory floor holds): " + persisted.error().message());
  }
  return true;
}

}  // namespace vesk::decision_gate
