/*
 * Turns a stored or newly drawn 32-byte seed into an Ed25519 key pair and uses it to sign a
 * statement about the device. The path runs from load_or_create_task, which yields the key pair,
 * through build_device_attestation, which signs a fixed text and fills the record, to to_json or
 * attestation_request_json, which serialise that record. The times come in as finished strings
 * from attestation_times, so the signed text and the JSON carry the same characters. Secret bytes
 * are wiped whenever a key pair is moved from or destroyed.
 */
#include "client-core/grid-identity/grid_identity.h"

#include <sodium.h>

#include <algorithm>

#include "base/digest/digest.h"
#include "base/rfc3339/rfc3339.h"
#include "json/core/record.h"
#include "json/core/writer.h"

namespace vesk::grid_identity {

// Being in the namespace of the described type lets argument-dependent lookup find this overload.
// The quoted names are the wire names, so renaming a struct field is harmless while changing a
// string alters the JSON.
inline auto json_describe(json::Of<AttestationSignature>) {
  using S = AttestationSignature;
  return json::record<S>("AttestationSignature", json::required("kid", &S::kid), json::required("alg", &S::alg),
                         json::required("value", &S::value));
}

// Backs to_json. The order of the entries is the order of the members in the output, and the
// signature is routed through write_attestation_signature so that this form and the request body
// share one signature layout.
inline auto json_describe(json::Of<DeviceAttestation>) {
  using A = DeviceAttestation;
  return json::record<A>(
      "DeviceAttestation", json::required("schemaVersion", &A::schema_version),
      json::required("deviceId", &A::device_id), json::required("projectId", &A::project_id),
      json::required("devicePublicKeyEd25519", &A::device_public_key_ed25519),
      json::required("supportedKeyUses", &A::supported_key_uses), json::required("issuedAt", &A::issued_at),
      json::required("expiresAt", &A::expires_at), json::required("trustLevel", &A::trust_level),
      json::required("proofOfPossession", &A::proof_of_possession)
          .write_with([](json::Writer& w, const AttestationSignature& s) { write_attestation_signature(w, s); }));
}

namespace {

// 365 * 86400 = 31536000. In milliseconds that is 31536000000, which does not fit 32 bits, hence
// the 64-bit type.
constexpr std::int64_t kValiditySeconds = 31536000;  // 365 days of 86400 s

// Keeps the store's own text behind a fixed prefix while the error code becomes one of this
// module's, so callers can test for CredentialStore whatever the store reported.
Error store_error(const Error& cause) {
  return cause.caused(GridIdentityErrc::CredentialStore, "credential store: " + cause.message());
}

// Works on UTF-8 bytes. Line feed (0x0A) and DEL (0x7F) match directly, and U+0085 matches as the
// pair C2 85. Other non-ASCII text passes: "ü" is C3 BC, and neither byte meets a condition. Empty
// text has no control character.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {  // U+0080..U+009F
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

// The same seed gives the same key pair, which is why storing 32 bytes is enough to bring the
// identity back after a restart.
GridIdentity GridIdentity::from_seed(std::span<const std::uint8_t, 32> seed) {
  GridIdentity id;
  crypto_sign_seed_keypair(id.public_key_.data(), id.secret_key_.data(), seed.data());
  return id;
}

// libsodium's 64-byte Ed25519 secret key begins with the seed itself, so leaving it in memory
// would leave the seed there too. sodium_memzero is used because a plain memset before destruction
// may be optimised away.
GridIdentity::~GridIdentity() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

GridIdentity::GridIdentity(GridIdentity&& other) noexcept
    : secret_key_(other.secret_key_), public_key_(other.public_key_) {
  // Moving a std::array copies its bytes, so the source has to be wiped for the new object to hold
  // the one remaining copy. The moved-from object keeps its public key but can no longer sign.
  sodium_memzero(other.secret_key_.data(), other.secret_key_.size());
}

GridIdentity& GridIdentity::operator=(GridIdentity&& other) noexcept {
  // Without this test a self-move would wipe the key it had just assigned. The old secret key
  // needs no wipe of its own, as the copy overwrites all 64 bytes.
  if (this != &other) {
    secret_key_ = other.secret_key_;
    public_key_ = other.public_key_;
    sodium_memzero(other.secret_key_.data(), other.secret_key_.size());
  }
  return *this;
}

Signature GridIdentity::sign(std::span<const std::uint8_t> message) const {
  Signature sig{};
  // The null argument is the optional length output, not needed because an Ed25519 signature is 64
  // bytes long. Signing is deterministic, so equal key and message give an equal signature.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key_.data());
  return sig;
}

Result<GridIdentity> load_or_create_task(std::unique_ptr<secrets::SecretStore> store,
                                         std::string_view device_id) {
  // sodium_init returns 0 on the first call, 1 when already initialised and -1 on failure. The
  // result is kept for later because a stored seed can be loaded without drawing randomness.
  const bool sodium_ready = sodium_init() >= 0;
  auto stored = store->read(kSeedAddress, device_id);
  // A failed read must end here. If it were treated as an absent seed, the code below would draw a
  // new one and change the device's fingerprint.
  if (!stored.ok()) return store_error(stored.error());

  if (stored->has_value()) {
    const secrets::StoredSecret& secret = **stored;
    const auto& readers = secret.policy.reader_allowlist;
    // An empty reader list admits this reader; a non-empty one has to contain kReaderName.
    if (!readers.empty() && std::find(readers.begin(), readers.end(), kReaderName) == readers.end()) {
      return store_error(secrets::access_denied_error(kReaderName));
    }
    // Must come before the fixed-size span below, which would otherwise claim 32 bytes of a
    // shorter buffer. A wrong length is reported and the stored value left as it is.
    if (secret.value.size() != 32) {
      return Error(GridIdentityErrc::WrongSeedLength, "stored grid identity seed has wrong length: " +
                                                          std::to_string(secret.value.size()) + " (expected 32)");
    }
    return GridIdentity::from_seed(std::span<const std::uint8_t, 32>(secret.value.data(), 32));
    // `stored` wipes the seed as it goes out of scope.
  }

  if (!sodium_ready) {
    return Error(GridIdentityErrc::NoRandomness, "grid identity: no system randomness for a new seed");
  }
  // Reached when the read succeeded and found nothing for this device id.
  secrets::SecretBytes seed(32);
  randombytes_buf(seed.data(), seed.size());
  GridIdentity identity = GridIdentity::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  auto written = store->write(kSeedAddress, device_id, seed, secrets::SecretAccessPolicy{});
  // The new identity is returned after its seed has been stored. Handing it out despite a failed
  // write would register a key that the next start could not load again.
  if (!written.ok()) return store_error(written.error());
  return identity;
}

std::string sha256_prefixed(std::span<const std::uint8_t, 32> public_key) {
  return "sha256:" + sha256_hex(std::span<const std::uint8_t>(public_key));
}

// The signature covers these exact bytes, so labels, order and line feeds are part of the format.
// Each line feed precedes its field, which leaves none at the end. The dash stands where the
// request JSON has a null projectSemanticId.
std::string attestation_signed_text(std::string_view device_id, std::string_view project_id,
                                    std::string_view public_key_hex, std::string_view issued_at,
                                    std::string_view expires_at) {
  std::string text = "vesk-grid-pop/v2";
  text += "\ndeviceId:";
  text += device_id;
  text += "\nprojectId:";
  text += project_id;
  text += "\nprojectSemanticId:-";
  text += "\ndevicePublicKeyEd25519:";
  text += public_key_hex;
  text += "\nissuedAt:";
  text += issued_at;
  text += "\nexpiresAt:";
  text += expires_at;
  text += "\ntrustLevel:self_attested";
  return text;
}

Result<DeviceAttestation> build_device_attestation(const GridIdentity& identity, std::string_view device_id,
                                                   std::string_view project_id, std::string_view issued_at,
                                                   std::string_view expires_at) {
  const std::pair<std::string_view, std::string_view> inserted[] = {
      {"deviceId", device_id}, {"projectId", project_id}, {"issuedAt", issued_at}, {"expiresAt", expires_at}};
  // Runs before anything is signed, and the error names the first offending member. The public key
  // needs no check because it is hex made here.
  for (const auto& [member, text] : inserted) {
    if (has_control_character(text)) {
      return Error(GridIdentityErrc::UnsafeText,
                   "refusing to sign grid attestation: " + std::string(member) + " contains a control character");
    }
  }

  const std::string public_key_hex = hex_encode(std::span<const std::uint8_t>(identity.public_key()));
  const std::string fingerprint = sha256_prefixed(identity.public_key());
  const std::string text = attestation_signed_text(device_id, project_id, public_key_hex, issued_at, expires_at);
  const Signature sig =
      identity.sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // 64 bytes become 22 groups of 4 characters, 88 in all, and the length macro adds one for the
  // terminating zero that lets the buffer be assigned to a string.
  char b64[sodium_base64_ENCODED_LEN(64, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, sig.data(), sig.size(), sodium_base64_VARIANT_ORIGINAL);

  DeviceAttestation a;
  a.schema_version = "vesk.device-attestation/v1";
  a.device_id = device_id;
  a.project_id = project_id;
  a.device_public_key_ed25519 = public_key_hex;
  a.supported_key_uses = {"device_attestation", "emergency_subkey"};
  a.issued_at = issued_at;
  a.expires_at = expires_at;
  // Has to match the trustLevel line written by attestation_signed_text, as that text does not
  // take the value from the record.
  a.trust_level = "self_attested";
  a.proof_of_possession = AttestationSignature{fingerprint, "Ed25519", b64};
  return a;
}

void write_attestation_signature(json::Writer& w, const AttestationSignature& signature) {
  json::write(w, signature);
}

std::string to_json(const DeviceAttestation& attestation) { return json::to_text(attestation); }

std::string attestation_request_json(const DeviceAttestation& attestation) {
  json::Writer w;
  w.begin_object();
  w.key("schemaVersion");
  w.string(attestation.schema_version);
  w.key("deviceId");
  w.string(attestation.device_id);
  w.key("projectId");
  w.string(attestation.project_id);
  w.key("projectSemanticId");
  w.null();  // the agent knows no semantic project id
  w.key("devicePublicKeyEd25519");
  w.string(attestation.device_public_key_ed25519);
  w.key("supportedKeyUses");
  w.begin_array();
  for (const std::string& use : attestation.supported_key_uses) w.string(use);
  w.end_array();
  w.key("issuedAt");
  w.string(attestation.issued_at);
  w.key("expiresAt");
  w.string(attestation.expires_at);
  w.key("trustLevel");
  w.string(attestation.trust_level);
  // The record has one signature, the proof of possession; the request
  // carries it under both names.
  w.key("signature");
  write_attestation_signature(w, attestation.proof_of_possession);
  w.key("proofOfPossession");
  write_attestation_signature(w, attestation.proof_of_possession);
  w.end_object();
  return w.take();
}

// Takes Unix milliseconds. Adding the span before formatting keeps the fraction equal in both
// times.
AttestationTimes attestation_times_from(std::int64_t issued_unix_ms) {
  return {format_rfc3339_ms(issued_unix_ms), format_rfc3339_ms(issued_unix_ms + kValiditySeconds * 1000)};
}

AttestationTimes attestation_times(const Clock& clock) {
  // The same text as every other time the agent writes, re-read so that both
  // times share its millisecond.
  const auto ms = rfc3339_to_unix_ms(now_rfc3339(clock));
  return attestation_times_from(ms.value_or(0));
}

}  // namespace vesk::grid_identity
