/*
 * Reads a signed decision from a JSON value, rebuilds the bytes its signature covers and judges it
 * against a key set and the command at hand. The json_describe overloads tie JSON member names to
 * struct fields for reading, while envelope_signing_bytes writes the same names back for the
 * signature. verify_envelope_v2 runs its checks in a fixed order and returns the reason of the
 * first that fails: form, canonical fitness, key, signature, binding, then expiry.
 */
#include "pdp-verify/envelope/envelope.h"

#include "base/rfc3339/rfc3339.h"
#include "json/core/record.h"
#include "pdp-verify/canonical/canonical.h"
#include "pdp-verify/ed25519/ed25519.h"

namespace vesk::pdp_verify {

// These names must match actor_type_name: the signing bytes are rebuilt from the enum, so a
// differing name would make a genuine signature fail.
inline auto json_describe(json::Of<ActorType>) {
  return json::enumeration<ActorType>(
             "ActorType",
             {{"human", ActorType::Human}, {"service", ActorType::Service}, {"agent", ActorType::Agent}})
      .accept_single_key_map();
}

// Must agree with obligation_target_name for the same reason as the actor names.
inline auto json_describe(json::Of<ObligationTarget>) {
  return json::enumeration<ObligationTarget>("ObligationTarget", {{"edge", ObligationTarget::Edge},
                                                                  {"gateway", ObligationTarget::Gateway},
                                                                  {"cloud", ObligationTarget::Cloud},
                                                                  {"all", ObligationTarget::All}})
      .accept_single_key_map();
}

inline auto json_describe(json::Of<Subject>) {
  return json::record<Subject>("Subject", json::required("actorId", &Subject::actor_id),
                               json::required("actorType", &Subject::actor_type));
}

inline auto json_describe(json::Of<Corrigibility>) {
  using C = Corrigibility;
  return json::record<C>("Corrigibility", json::required("lineageId", &C::lineage_id),
                         json::required("interruptEpoch", &C::interrupt_epoch),
                         json::required("liveInterruptRequired", &C::live_interrupt_required));
}

// params is free-form JSON, unlike the typed fields beside it, so it gets its own
// check_canonical_safe pass before the signature is verified.
inline auto json_describe(json::Of<SignedPolicyObligation>) {
  using O = SignedPolicyObligation;
  return json::record<O>("SignedPolicyObligation", json::required("id", &O::id),
                         json::required("target", &O::target), json::required("required", &O::required),
                         json::required("params", &O::params));
}

// These members are not part of the signed bytes. The verifier compares algorithm with a fixed
// name and uses kid to pick the key.
inline auto json_describe(json::Of<EnvelopeSignature>) {
  using S = EnvelopeSignature;
  return json::record<S>("EnvelopeSignature", json::required("algorithm", &S::algorithm),
                         json::required("kid", &S::kid), json::required("value", &S::value));
}

// Each member except signature, which cannot cover itself, is written again in
// envelope_signing_bytes. A member added only here would be read but not covered by the signature.
inline auto json_describe(json::Of<EnvelopeV2>) {
  using E = EnvelopeV2;
  return json::record<E>(
      "EnvelopeV2", json::required("schemaVersion", &E::schema_version),
      json::required("decisionId", &E::decision_id), json::required("decision", &E::decision),
      json::required("projectId", &E::project_id), json::required("deviceId", &E::device_id),
      json::required("kind", &E::kind), json::required("payloadHash", &E::payload_hash),
      json::required("commandNonce", &E::command_nonce), json::required("subject", &E::subject),
      json::required("issuedAt", &E::issued_at), json::required("expiresAt", &E::expires_at),
      json::required("corrigibility", &E::corrigibility), json::required("obligations", &E::obligations),
      json::required("signature", &E::signature));
}

namespace {

constexpr std::int64_t kJsSafeMax = 9007199254740991;  // 2^53 - 1

// Fills in the reason alone; ok is set to true in one place, at the end of verify_envelope_v2.
EnvelopeVerdict refuse(std::string reason) {
  EnvelopeVerdict v;
  v.reason = std::move(reason);
  return v;
}

}  // namespace

std::string_view actor_type_name(ActorType t) {
  switch (t) {
    case ActorType::Human: return "human";
    case ActorType::Service: return "service";
    case ActorType::Agent: return "agent";
  }
  return "human";
}

std::string_view obligation_target_name(ObligationTarget t) {
  switch (t) {
    case ObligationTarget::Edge: return "edge";
    case ObligationTarget::Gateway: return "gateway";
    case ObligationTarget::Cloud: return "cloud";
    case ObligationTarget::All: return "all";
  }
  return "edge";
}

Result<EnvelopeV2> read_envelope(const json::Value& value) { return json::read_value<EnvelopeV2>(value); }

// Works from the parsed fields, not the received text, so whitespace and member order on arrival
// do not affect the signature. The order of members in the initializers is free too, because
// canonical_json sorts them by name. Array order does count: swapping two obligations changes the
// bytes.
std::string envelope_signing_bytes(const EnvelopeV2& e) {
  json::Array obligations;
  obligations.reserve(e.obligations.size());
  for (const auto& o : e.obligations) {
    obligations.emplace_back(json::Object{{"id", o.id},
                                          {"target", obligation_target_name(o.target)},
                                          {"required", o.required},
                                          {"params", o.params}});
  }
  const json::Value signed_part(json::Object{
      {"schemaVersion", e.schema_version},
      {"decisionId", e.decision_id},
      {"decision", e.decision},
      {"projectId", e.project_id},
      {"deviceId", e.device_id},
      {"kind", e.kind},
      {"payloadHash", e.payload_hash},
      {"commandNonce", e.command_nonce},
      {"subject", json::Object{{"actorId", e.subject.actor_id}, {"actorType", actor_type_name(e.subject.actor_type)}}},
      {"issuedAt", e.issued_at},
      {"expiresAt", e.expires_at},
      {"corrigibility", json::Object{{"lineageId", e.corrigibility.lineage_id},
                                     {"interruptEpoch", e.corrigibility.interrupt_epoch},
                                     {"liveInterruptRequired", e.corrigibility.live_interrupt_required}}},
      {"obligations", std::move(obligations)},
  });
  return canonical_json(signed_part);
}

// The first match wins if a kid is repeated, and an empty span gives null. The result points into
// the caller's storage and must not outlive it.
const PolicyDecisionPublicKey* find_key(std::span<const PolicyDecisionPublicKey> keys, std::string_view kid) {
  for (const auto& k : keys) {
    if (k.kid == kid) return &k;
  }
  return nullptr;
}

// Fields checked before the signature are still unproven claims; those compared after it are known
// to be what the key holder signed.
EnvelopeVerdict verify_envelope_v2(const json::Value& value, std::span<const PolicyDecisionPublicKey> keys,
                                   const CommandBinding& binding) {
  auto read = read_envelope(value);
  if (!read.ok()) return refuse("malformed envelope: " + read.error().message());
  EnvelopeV2 e = std::move(read).value();

  if (e.schema_version != kEnvelopeSchema) return refuse("unexpected envelope schema");
  if (e.decision != "allowed") return refuse("decision is '" + e.decision + "', not allowed");
  if (e.signature.algorithm != "ed25519") return refuse("unexpected signature algorithm");
  // This typed integer is not reached by check_canonical_safe below, so the same inclusive limit
  // of 2^53 - 1 in either direction is applied here.
  if (e.corrigibility.interrupt_epoch < -kJsSafeMax || e.corrigibility.interrupt_epoch > kJsSafeMax) {
    return refuse("interruptEpoch out of JS-safe range (canonical-unsafe)");
  }
  // Must come before the signing bytes are built, since canonical_json refuses nothing. A params
  // of {"x":1.5} in the second obligation is reported at "obligations[1].params.x".
  for (std::size_t i = 0; i < e.obligations.size(); ++i) {
    auto safe = check_canonical_safe(e.obligations[i].params, "obligations[" + std::to_string(i) + "].params");
    if (!safe.ok()) return refuse(safe.error().message());
  }

  const PolicyDecisionPublicKey* key = find_key(keys, e.signature.kid);
  if (key == nullptr) return refuse("unknown kid '" + e.signature.kid + "'");
  // Tests the key's own algorithm, separately from the one the envelope claims.
  if (key->algorithm != "ed25519") return refuse("kid is not an ed25519 key");
  // Key validity and expiry are judged by the same binding.now_ms, so one call cannot see two
  // different times.
  if (!key_valid_at(*key, binding.now_ms)) return refuse("signing key outside validity window");
  // Needs e complete, so nothing may be moved out of it before this point.
  auto sig = verify_ed25519(key->public_key, envelope_signing_bytes(e), e.signature.value);
  if (!sig.ok()) return refuse(sig.error().message());

  // The signature proves who decided, not for which command. Without these comparisons a genuine
  // decision for one device or payload would be accepted for another.
  if (e.project_id != binding.project_id) return refuse("projectId mismatch");
  if (e.device_id != binding.device_id) return refuse("deviceId mismatch");
  if (e.kind != binding.kind) return refuse("kind mismatch");
  if (e.payload_hash != binding.payload_hash) return refuse("payloadHash mismatch");

  // An unreadable time is refused, never treated as having no expiry.
  const auto expires = rfc3339_to_unix_ms(e.expires_at);
  if (!expires) return refuse("invalid expiresAt");
  // The expiry instant itself still counts as valid: with an expiry of 1000 ms, now_ms 1000 passes
  // and 1001 is refused.
  if (binding.now_ms > *expires) return refuse("signed policy decision expired");

  EnvelopeVerdict verdict;
  verdict.ok = true;
  // Moves the fields out of e, so it must not be read afterwards. The compared binding fields are
  // left out, as they equal what the caller passed in.
  verdict.verified = VerifiedDecision{std::move(e.obligations), std::move(e.command_nonce), std::move(e.subject),
                                      std::move(e.corrigibility), std::move(e.expires_at)};
  return verdict;
}

}  // namespace vesk::pdp_verify
