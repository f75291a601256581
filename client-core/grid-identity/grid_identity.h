#pragma once
// The device's grid identity: a long-lived Ed25519 key whose 32-byte seed is
// kept in the credential store (made on first use, so the key and its
// fingerprint survive restarts), and the self-signed attestation that
// registers its public half with the gateway.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/time/clock.h"
#include "client-core/secrets/secret_store.h"

namespace vesk::json {
class Writer;
}

namespace vesk::grid_identity {

// Display texts:
//   CredentialStore  "credential store: " + the credential store's text
//   WrongSeedLength  "stored grid identity seed has wrong length: N (expected 32)"
//   NoRandomness     "grid identity: no system randomness for a new seed"
//   UnsafeText       "refusing to sign grid attestation: <member> contains a control character"
enum class GridIdentityErrc { CredentialStore, WrongSeedLength, NoRandomness, UnsafeText };
constexpr std::string_view error_domain(GridIdentityErrc) { return "grid_identity"; }

// The credential-store address of the seed is ("grid-identity", device id).
inline constexpr std::string_view kSeedAddress = "grid-identity";
// The reader name checked against a stored seed's reader list.
inline constexpr std::string_view kReaderName = "grid-identity";

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// An Ed25519 key pair; the private half is wiped when the object goes.
class GridIdentity {
 public:
  static GridIdentity from_seed(std::span<const std::uint8_t, 32> seed);
  ~GridIdentity();
  GridIdentity(GridIdentity&& other) noexcept;
  GridIdentity& operator=(GridIdentity&& other) noexcept;
  GridIdentity(const GridIdentity&) = delete;
  GridIdentity& operator=(const GridIdentity&) = delete;

  const PublicKey& public_key() const { return public_key_; }
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  GridIdentity() = default;
  std::array<std::uint8_t, 64> secret_key_{};
  PublicKey public_key_{};
};

// Loads the seed stored for `device_id`, or draws and stores a new one.
// Blocks on the store and the system's randomness: run it on a blocking
// worker. A stored seed of another length than 32 is never replaced.
Result<GridIdentity> load_or_create_task(std::unique_ptr<secrets::SecretStore> store,
                                         std::string_view device_id);

// "sha256:" + the SHA-256 of the 32 key bytes as lower-case hex (71 characters).
std::string sha256_prefixed(std::span<const std::uint8_t, 32> public_key);

struct AttestationSignature {
  std::string kid;  // the fingerprint
  std::string alg;  // "Ed25519"
  std::string value;  // Base64 with padding, 88 characters
};

struct DeviceAttestation {
  std::string schema_version;  // "vesk.device-attestation/v1"
  std::string device_id;
  std::string project_id;
  std::string device_public_key_ed25519;  // 64 lower-case hex characters
  std::vector<std::string> supported_key_uses;
  std::string issued_at;
  std::string expires_at;
  std::string trust_level;  // "self_attested"
  AttestationSignature proof_of_possession;
};

// The eight lines that are signed, joined by line feeds.
std::string attestation_signed_text(std::string_view device_id, std::string_view project_id,
                                    std::string_view public_key_hex, std::string_view issued_at,
                                    std::string_view expires_at);

// Signs and fills the record. Refuses (UnsafeText) a device id, project id or
// time holding a control character: a line break there would add lines of
// its own choosing to the signed text.
Result<DeviceAttestation> build_device_attestation(const GridIdentity& identity, std::string_view device_id,
                                                   std::string_view project_id, std::string_view issued_at,
                                                   std::string_view expires_at);

// {"kid":...,"alg":...,"value":...} into the JSON being written.
void write_attestation_signature(json::Writer& w, const AttestationSignature& signature);

// The record as compact JSON, members in the order of the struct.
std::string to_json(const DeviceAttestation& attestation);

// The body of the attestation request: the record's members with
// "projectSemanticId": null after projectId, and its signature both as
// "signature" and as "proofOfPossession" (compact JSON, in this order:
// schemaVersion, deviceId, projectId, projectSemanticId,
// devicePublicKeyEd25519, supportedKeyUses, issuedAt, expiresAt, trustLevel,
// signature, proofOfPossession).
std::string attestation_request_json(const DeviceAttestation& attestation);

// issuedAt: the current time as RFC 3339 with three fraction digits and Z;
// expiresAt: 31536000 seconds later, in the same form.
struct AttestationTimes {
  std::string issued_at;
  std::string expires_at;
};
AttestationTimes attestation_times(const Clock& clock);
AttestationTimes attestation_times_from(std::int64_t issued_unix_ms);

}  // namespace vesk::grid_identity
