#pragma once
// The policy-decision keyset: the keys that sign policy decisions, handed over
// on every connect and trusted only when one root key signed them. The root
// key is passed in, so tests use a key pair made at run time; the agent passes
// built_in_root_key().

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "json/core/value.h"

namespace vesk::pdp_verify {

inline constexpr std::string_view kKeysetSchema = "vesk.policy-decision-keyset/v1";

struct PolicyDecisionPublicKey {
  std::string kid;
  std::string algorithm;   // only "ed25519" counts as a usable key
  std::string public_key;  // 64 lower-case hex characters, judged only when used
  std::string not_before;  // RFC 3339
  std::string not_after;   // RFC 3339
  bool operator==(const PolicyDecisionPublicKey&) const = default;
};

struct KeySetRootSig {
  std::string algorithm;
  std::string value;  // 128 lower-case hex characters
  bool operator==(const KeySetRootSig&) const = default;
};

struct PolicyDecisionKeySet {
  std::string schema_version;
  std::int64_t version = 0;
  std::vector<PolicyDecisionPublicKey> keys;
  KeySetRootSig signed_by_root;
  bool operator==(const PolicyDecisionKeySet&) const = default;
};

enum class KeysetErrc {
  Malformed = 1,            // "malformed keyset: <reader message>"
  UnexpectedSchema,         // "unexpected keyset schema"
  UnexpectedRootAlgorithm,  // "unexpected root signature algorithm"
  RootSignatureMismatch,    // "keyset root signature mismatch"
  RootSignatureInvalid,     // a malformed signature or root key text, passed on unchanged
  NoValidKey,               // "no currently-valid key in keyset"
};
constexpr std::string_view error_domain(KeysetErrc) { return "pdp_verify::keyset"; }

// Typed readers; members not listed are ignored and not kept; a repeated,
// missing or mistyped member fails the record. Each record may also be a
// JSON array of its members in declaration order.
Result<PolicyDecisionPublicKey> read_public_key(const json::Value& value);
Result<KeySetRootSig> read_root_sig(const json::Value& value);
Result<PolicyDecisionKeySet> read_keyset(const json::Value& value);

// True when both window ends parse as RFC 3339 and
// not_before <= now_ms <= not_after (both ends inclusive).
bool key_valid_at(const PolicyDecisionPublicKey& key, std::int64_t now_ms);

// The bytes the root signs: the canonical JSON of {schemaVersion, version,
// keys} rebuilt from the typed record, so members the reader dropped never
// count.
std::string keyset_signing_bytes(const PolicyDecisionKeySet& keyset);

// Reads and verifies a keyset at `now_ms` (Unix milliseconds) against
// `root_key_hex`. Checks run in a fixed order and the first failure decides:
// form, schema, root algorithm, root signature, then at least one ed25519 key
// valid now. The version is not judged here. An empty or malformed root key
// refuses every keyset ("expected 64 lower-case hex chars").
Result<PolicyDecisionKeySet> verify_keyset(const json::Value& keyset, std::int64_t now_ms,
                                           std::string_view root_key_hex);

// The root key this agent was built with (the VESK_PDP_ROOT_PUBLIC_KEY build
// setting); empty when the build set none, and then no keyset is trusted.
std::string_view built_in_root_key();

}  // namespace vesk::pdp_verify
