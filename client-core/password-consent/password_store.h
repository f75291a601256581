#pragma once
// Where the password consent flow reads a stored password: its hash text and
// its metadata, per device and capability. Both calls block; run them on a
// blocking worker.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace vesk::password_consent {

struct PasswordMetadata {
  // RFC 3339 time the password was last set or rotated; absent when unknown.
  std::optional<std::string> rotated_at;
};

class PasswordStore {
 public:
  virtual ~PasswordStore() = default;
  // The stored hash text; empty optional when nothing is stored. Errors are
  // credential store errors (secrets::SecretStoreErrc).
  virtual Result<std::optional<std::string>> read_hash(std::string_view device_id, std::string_view capability) = 0;
  virtual Result<std::optional<PasswordMetadata>> read_metadata(std::string_view device_id,
                                                                std::string_view capability) = 0;
};

}  // namespace vesk::password_consent
