/*
 * Reads a policy-decision keyset from JSON and accepts it only if the root key signed it and at
 * least one ed25519 key in it is valid at the given time. The json_describe functions tie struct
 * members to JSON names, and json::read_value uses them to build typed records. verify_keyset then
 * works on the typed record alone: the signed bytes are rebuilt from it, so the values verified
 * are the values returned.
 */
#include "pdp-verify/keyset/keyset.h"

#include "base/rfc3339/rfc3339.h"
#include "json/core/record.h"
#include "pdp-verify/canonical/canonical.h"
#include "pdp-verify/ed25519/ed25519.h"

#ifndef VESK_PDP_ROOT_PUBLIC_KEY
// The empty default lets a build without the setting compile. verify_keyset then refuses every
// keyset, because an empty text is not 64 hex characters.
#define VESK_PDP_ROOT_PUBLIC_KEY ""
#endif

namespace vesk::pdp_verify {

// The order counts as well as the names: a record given as a JSON array is filled by position, so
// ["k1", "ed25519", ...] sets kid, then algorithm.
inline auto json_describe(json::Of<PolicyDecisionPublicKey>) {
  using K = PolicyDecisionPublicKey;
  return json::record<K>("PolicyDecisionPublicKey", json::required("kid", &K::kid),
                         json::required("algorithm", &K::algorithm),
                         json::required("publicKey", &K::public_key),
                         json::required("notBefore", &K::not_before),
                         json::required("notAfter", &K::not_after));
}

inline auto json_describe(json::Of<KeySetRootSig>) {
  using S = KeySetRootSig;
  return json::record<S>("KeySetRootSig", json::required("algorithm", &S::algorithm),
                         json::required("value", &S::value));
}

inline auto json_describe(json::Of<PolicyDecisionKeySet>) {
  using K = PolicyDecisionKeySet;
  return json::record<K>("PolicyDecisionKeySet", json::required("schemaVersion", &K::schema_version),
                         json::required("version", &K::version), json::required("keys", &K::keys),
                         json::required("signedByRoot", &K::signed_by_root));
}

Result<PolicyDecisionPublicKey> read_public_key(const json::Value& value) {
  return json::read_value<PolicyDecisionPublicKey>(value);
}

Result<KeySetRootSig> read_root_sig(const json::Value& value) {
  return json::read_value<KeySetRootSig>(value);
}

Result<PolicyDecisionKeySet> read_keyset(const json::Value& value) {
  return json::read_value<PolicyDecisionKeySet>(value);
}

bool key_valid_at(const PolicyDecisionPublicKey& key, std::int64_t now_ms) {
  const auto not_before = rfc3339_to_unix_ms(key.not_before);
  const auto not_after = rfc3339_to_unix_ms(key.not_after);
  // An end that does not parse makes the key invalid at every time, not open-ended. Both tests
  // must come before the dereferences.
  return not_before && not_after && *not_before <= now_ms && now_ms <= *not_after;
}

// Keys keep their given order, so reordering them changes the bytes. The order of members within
// an object does not matter, since canonical_json sorts names. signed_by_root is left out because
// a signature cannot cover itself.
std::string keyset_signing_bytes(const PolicyDecisionKeySet& keyset) {
  json::Array keys;
  keys.reserve(keyset.keys.size());
  for (const auto& k : keyset.keys) {
    keys.emplace_back(json::Object{{"kid", k.kid},
                                   {"algorithm", k.algorithm},
                                   {"publicKey", k.public_key},
                                   {"notBefore", k.not_before},
                                   {"notAfter", k.not_after}});
  }
  const json::Value signed_part(json::Object{{"schemaVersion", keyset.schema_version},
                                             {"version", keyset.version},
                                             {"keys", std::move(keys)}});
  return canonical_json(signed_part);
}

Result<PolicyDecisionKeySet> verify_keyset(const json::Value& value, std::int64_t now_ms,
                                           std::string_view root_key_hex) {
  auto read = read_keyset(value);
  if (!read.ok()) {
    return Error(KeysetErrc::Malformed, "malformed keyset: " + read.error().message());
  }
  PolicyDecisionKeySet keyset = std::move(read).value();
  if (keyset.schema_version != kKeysetSchema) {
    return Error(KeysetErrc::UnexpectedSchema, "unexpected keyset schema");
  }
  if (keyset.signed_by_root.algorithm != "ed25519") {
    return Error(KeysetErrc::UnexpectedRootAlgorithm, "unexpected root signature algorithm");
  }
  auto sig = verify_ed25519(root_key_hex, keyset_signing_bytes(keyset), keyset.signed_by_root.value);
  if (!sig.ok()) {
    // Only a well-formed signature that does not match gets this code. A malformed signature or
    // root key keeps the message of verify_ed25519.
    if (sig.error().is(Ed25519Errc::SignatureMismatch)) {
      return Error(KeysetErrc::RootSignatureMismatch, "keyset root signature mismatch");
    }
    return Error(KeysetErrc::RootSignatureInvalid, sig.error().message());
  }
  for (const auto& key : keyset.keys) {
    // One usable key is enough, and the whole keyset is returned, expired keys included, so a
    // caller must still check the window of the key it picks.
    if (key.algorithm == "ed25519" && key_valid_at(key, now_ms)) return keyset;
  }
  return Error(KeysetErrc::NoValidKey, "no currently-valid key in keyset");
}

std::string_view built_in_root_key() { return VESK_PDP_ROOT_PUBLIC_KEY; }

}  // namespace vesk::pdp_verify
