#pragma once
// The credential store: a few long-lived secrets of this PC (the grid
// identity's seed, consent password hashes), each addressed by two texts and
// kept with its creation and rotation times and an access policy, sealed for
// the current user.
//
// Every operation blocks on file and sealing work: call it from a blocking
// worker, never from an I/O thread. The store keeps nothing in memory between
// calls, so any number of store objects see the same secrets.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/time/clock.h"
#include "platform/data-protection/data_protection.h"
#include "platform/data-protection/secret_bytes.h"

namespace vesk::secrets {

using platform::data_protection::SecretBytes;

// Display texts:
//   Os                "OS credential store error: <step>: <system text> (0x8007XXXX)"
//   PayloadMalformed  "stored credential payload malformed: <detail>"
//   PasswordHash      "password hash error: <hash error text>"
//   BadAddress        "device_id and capability must be non-empty"
//   JsonSerialisation "json serialisation: <writer message>"
//   TimestampParse    "timestamp parse: <detail>"
//   AccessDenied      "secret access denied for reader: <reader>"
//   NotFound          "secret not found: <device_id>::<capability>"
enum class SecretStoreErrc {
  Os = 0,
  PayloadMalformed = 1,
  PasswordHash = 2,
  BadAddress = 3,
  JsonSerialisation = 4,
  TimestampParse = 5,
  AccessDenied = 6,
  NotFound = 7,
};
constexpr std::string_view error_domain(SecretStoreErrc) { return "secret_store"; }

Error access_denied_error(std::string_view reader);
Error not_found_error(std::string_view device_id, std::string_view capability);
Error payload_malformed_error(std::string_view detail);
// Wraps a password-hash error (its message is the hash error's display text).
Error password_hash_error(const Error& hash_error);

enum class SecretAccessMode { LocalUseOnly = 0, TokenizedEgress = 1, JitRelease = 2 };

struct SecretAccessPolicy {
  SecretAccessMode access_mode = SecretAccessMode::LocalUseOnly;
  std::vector<std::string> reader_allowlist;

  friend bool operator==(const SecretAccessPolicy&, const SecretAccessPolicy&) = default;
};

struct StoredSecret {
  SecretBytes value;       // wiped when released
  std::string created_at;  // time of the first write of this address
  std::string rotated_at;  // time of the latest write
  SecretAccessPolicy policy;
};

struct SecretMetadata {
  std::string created_at;
  std::string rotated_at;
  SecretAccessPolicy policy;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Creates the secret or replaces its value and policy; created_at is kept.
  virtual Result<void> write(std::string_view device_id, std::string_view capability,
                             std::span<const std::uint8_t> value, SecretAccessPolicy policy) = 0;
  // Empty optional: nothing stored.
  virtual Result<std::optional<StoredSecret>> read(std::string_view device_id, std::string_view capability) = 0;
  // As read(), without the value.
  virtual Result<std::optional<SecretMetadata>> read_metadata(std::string_view device_id,
                                                              std::string_view capability) = 0;
  virtual Result<void> remove(std::string_view device_id, std::string_view capability) = 0;
  // Replaces the value of a stored secret, keeping its policy and created_at.
  virtual Result<void> rotate(std::string_view device_id, std::string_view capability,
                              std::span<const std::uint8_t> value) = 0;
};

// The address check every operation starts with: both texts non-empty,
// without ":" and without control characters (U+0000-U+001F, U+007F-U+009F).
Result<void> check_address(std::string_view device_id, std::string_view capability);

// "drovane-secret::<device_id>::<capability>".
std::string value_name(std::string_view device_id, std::string_view capability);

// The store over the current user's sealed value folder.
class DpapiSecretStore final : public SecretStore {
 public:
  // At the current user's default location.
  explicit DpapiSecretStore(const Clock& clock);
  DpapiSecretStore(platform::data_protection::StoreLocation location, const Clock& clock);

  Result<void> write(std::string_view device_id, std::string_view capability, std::span<const std::uint8_t> value,
                     SecretAccessPolicy policy) override;
  Result<std::optional<StoredSecret>> read(std::string_view device_id, std::string_view capability) override;
  Result<std::optional<SecretMetadata>> read_metadata(std::string_view device_id,
                                                      std::string_view capability) override;
  Result<void> remove(std::string_view device_id, std::string_view capability) override;
  Result<void> rotate(std::string_view device_id, std::string_view capability,
                      std::span<const std::uint8_t> value) override;

 private:
  Result<std::optional<StoredSecret>> query_and_unprotect(const std::string& name) const;

  platform::data_protection::ValueFolder folder_;
  platform::data_protection::DataProtector protector_;
  const Clock* clock_;
};

// The stored record's JSON text, members in the order value, created_at,
// rotated_at, policy (access_mode, reader_allowlist), no white space. Built
// in a wiped buffer since it holds the secret.
SecretBytes write_stored_secret(const StoredSecret& secret);

// Reads one stored record from its JSON text. The value's bytes are parsed
// straight into wiping storage and never pass through the generic JSON
// tree. Errors are the JSON reader's.
Result<StoredSecret> read_stored_secret(std::string_view text);

}  // namespace vesk::secrets
