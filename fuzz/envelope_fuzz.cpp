// A signed policy decision, as a pulled command carries it, through the
// envelope verifier. Besides not crashing: every verdict is either a success
// with a decision or a refusal with a reason; nothing the fuzzer writes is
// accepted under the fuzz key; the signed bytes are canonical; and once the
// envelope is re-signed for the command it names, an accepted decision is the
// one signed, and another device, a later time or one changed signature byte
// is refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rfc3339/rfc3339.h"
#include "fuzz/fuzz_support.h"
#include "json/core/reader.h"
#include "pdp-verify/canonical/canonical.h"
#include "pdp-verify/envelope/envelope.h"

namespace {

using namespace vesk;
using namespace vesk::pdp_verify;
using fuzz::check;

constexpr std::int64_t kNowMs = 1748779200000;  // 2025-06-01T12:00:00Z, inside the seeds' windows
constexpr std::string_view kKid = "pdp-live";   // the seeds' signing key id

const std::vector<PolicyDecisionPublicKey>& fuzz_keys() {
  static const std::vector<PolicyDecisionPublicKey> keys = {
      {"pdp-old", "ed25519", fuzz::signer().public_hex(), "2024-01-01T00:00:00Z", "2024-12-31T23:59:59Z"},
      {std::string(kKid), "ed25519", fuzz::signer().public_hex(), "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"},
  };
  return keys;
}

void check_shape(const EnvelopeVerdict& v) {
  check(v.ok == v.verified.has_value(), "a success and only a success has a decision");
  check(v.ok != v.reason.has_value(), "a refusal and only a refusal has a reason");
}

json::Value signature(std::string value) {
  return json::Value(json::Object{{"algorithm", "ed25519"}, {"kid", kKid}, {"value", std::move(value)}});
}

// `value` with `sig` in place of its signature; false when it has no place for one.
bool put_signature(json::Value& value, json::Value sig) {
  if (json::Object* o = value.if_object()) {
    o->set("signature", std::move(sig));
    return true;
  }
  if (json::Array* a = value.if_array(); a != nullptr && a->size() == 14) {
    (*a)[13] = std::move(sig);
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(fuzz::as_text(data, size));
  if (!value.ok()) return 0;

  const CommandBinding fixed{"proj-a", "dev-0042", "data.mutate",
                             "sha256:1188e232bc8dbef23e3eaa7eb22bac9c059d7e66f8e9455e3688b95e3fe706ef", kNowMs};
  const EnvelopeVerdict unsigned_verdict = verify_envelope_v2(*value, fuzz_keys(), fixed);
  check_shape(unsigned_verdict);
  check(!unsigned_verdict.ok, "no envelope verifies without the signer's key");

  auto envelope = read_envelope(*value);
  if (!envelope.ok()) return 0;
  const std::string signed_bytes = envelope_signing_bytes(*envelope);
  auto reparsed = json::parse(signed_bytes);
  check(reparsed.ok() && canonical_json(*reparsed) == signed_bytes, "the signed bytes are canonical JSON");

  const std::string good = fuzz::signer().sign(signed_bytes);
  json::Value resigned = *value;
  if (!put_signature(resigned, signature(good))) return 0;
  // The command the envelope names, at a time it is still valid.
  CommandBinding own{envelope->project_id, envelope->device_id, envelope->kind, envelope->payload_hash, kNowMs};
  const std::optional<std::int64_t> expires = rfc3339_to_unix_ms(envelope->expires_at);
  if (expires && *expires < kNowMs) own.now_ms = *expires;

  const EnvelopeVerdict verdict = verify_envelope_v2(resigned, fuzz_keys(), own);
  check_shape(verdict);
  if (!verdict.ok) return 0;
  const VerifiedDecision& d = *verdict.verified;
  check(envelope->schema_version == kEnvelopeSchema && envelope->decision == "allowed", "only an allowed decision passes");
  check(d.command_nonce == envelope->command_nonce && d.expires_at == envelope->expires_at &&
            d.subject == envelope->subject && d.corrigibility == envelope->corrigibility &&
            d.obligations == envelope->obligations,
        "the accepted decision is the one signed");

  CommandBinding other_device = own;
  other_device.device_id += "x";
  check(!verify_envelope_v2(resigned, fuzz_keys(), other_device).ok, "a decision for another device is refused");
  CommandBinding later = own;
  later.now_ms = *expires + 1;
  check(!verify_envelope_v2(resigned, fuzz_keys(), later).ok, "an expired decision is refused");
  std::string flipped = good;
  flipped[size % flipped.size()] = flipped[size % flipped.size()] == '0' ? '1' : '0';
  json::Value forged = *value;
  put_signature(forged, signature(flipped));
  check(!verify_envelope_v2(forged, fuzz_keys(), own).ok, "a changed signature is refused");
  return 0;
}
