#pragma once
// Signed policy decisions: a decision the policy service issued for exactly
// one command, signed by a key of the verified keyset. verify_envelope_v2
// checks the envelope's form, its signature and its binding to the command,
// and hands back what the command loop acts on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "json/core/value.h"
#include "pdp-verify/keyset/keyset.h"

namespace vesk::pdp_verify {

inline constexpr std::string_view kEnvelopeSchema = "vesk.signed-policy-decision/v2";

enum class ActorType { Human, Service, Agent };
enum class ObligationTarget { Edge, Gateway, Cloud, All };

std::string_view actor_type_name(ActorType t);              // "human", "service", "agent"
std::string_view obligation_target_name(ObligationTarget t);  // "edge", "gateway", "cloud", "all"

struct Subject {
  std::string actor_id;
  ActorType actor_type = ActorType::Human;
  bool operator==(const Subject&) const = default;
};

struct Corrigibility {
  std::string lineage_id;
  std::int64_t interrupt_epoch = 0;
  bool live_interrupt_required = false;
  bool operator==(const Corrigibility&) const = default;
};

struct SignedPolicyObligation {
  std::string id;
  ObligationTarget target = ObligationTarget::Edge;
  bool required = false;
  json::Value params;  // any JSON value, null included
  bool operator==(const SignedPolicyObligation&) const = default;
};

struct EnvelopeSignature {
  std::string algorithm;
  std::string kid;
  std::string value;
  bool operator==(const EnvelopeSignature&) const = default;
};

struct EnvelopeV2 {
  std::string schema_version;
  std::string decision_id;
  std::string decision;
  std::string project_id;
  std::string device_id;
  std::string kind;
  std::string payload_hash;
  std::string command_nonce;
  Subject subject;
  std::string issued_at;
  std::string expires_at;
  Corrigibility corrigibility;
  std::vector<SignedPolicyObligation> obligations;
  EnvelopeSignature signature;
};

// The facts of the command that a decision must match.
struct CommandBinding {
  std::string project_id;    // the command's project, or empty when it names none
  std::string device_id;     // the device this agent runs as
  std::string kind;          // wire name of the command's kind
  std::string payload_hash;  // "sha256:" + hex of the canonical payload
  std::int64_t now_ms = 0;   // trusted now, Unix milliseconds
};

struct VerifiedDecision {
  std::vector<SignedPolicyObligation> obligations;
  std::string command_nonce;
  Subject subject;
  Corrigibility corrigibility;
  std::string expires_at;  // as signed; the replay guard keeps the nonce until then
};

// A success has ok, no reason and a decision; a refusal has !ok and a reason.
struct EnvelopeVerdict {
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<VerifiedDecision> verified;
};

// Reads an envelope; errors carry the reader's message ("missing field
// `kind`", "invalid type: ..., expected struct Subject", ...).
Result<EnvelopeV2> read_envelope(const json::Value& value);

// The bytes the signature covers: the canonical JSON of the thirteen signed
// members rebuilt from the typed envelope (enumerations as their names), so
// members the reader dropped never count.
std::string envelope_signing_bytes(const EnvelopeV2& envelope);

// The first key whose kid equals `kid` byte for byte.
const PolicyDecisionPublicKey* find_key(std::span<const PolicyDecisionPublicKey> keys,
                                        std::string_view kid);

// Verifies `envelope` against the keyset's keys (in keyset order) and the
// command. Checks run in a fixed order and the first failure is the reason:
// form, schema, decision, signature algorithm, interrupt epoch range,
// obligation params, key lookup and window, signature, then the bindings
// (project, device, kind, payload) and finally the expiry. The signature
// comes before the bindings, so a forged envelope reports the forgery.
// Never fails otherwise, whatever the input.
EnvelopeVerdict verify_envelope_v2(const json::Value& envelope,
                                   std::span<const PolicyDecisionPublicKey> keys,
                                   const CommandBinding& binding);

}  // namespace vesk::pdp_verify
