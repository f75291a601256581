/*
 * Reads the stored hash text, turns away whatever is not canonical, and lets verify_password judge
 * the typed password. A missing hash is an ordinary outcome, while store, format and verification
 * faults are errors.
 */
#include "client-core/password-consent/password_verify.h"

#include "client-core/password-consent/password_hash.h"
#include "client-core/secrets/secret_store.h"

namespace vesk::password_consent {

Result<VerifyOutcome> password_verify_task(std::shared_ptr<PasswordStore> store,
                                           std::string device_id, std::string capability,
                                           tray::WipedText password) {
  auto hash = store->read_hash(device_id, capability);
  if (!hash.ok()) return std::move(hash).error();
  if (!hash->has_value()) return VerifyOutcome::NothingStored;

  auto parsed = parse_password_hash(**hash);
  // verify_password alone would accept 600001 iterations or other salt and key lengths.
  if (!parsed.ok() || !is_canonical(*parsed)) {
    return secrets::payload_malformed_error("stored hash is not in canonical pbkdf2-sha256$600000 format");
  }
  auto verified = verify_password(**hash, password.view());
  password.wipe();
  if (!verified.ok()) return secrets::password_hash_error(verified.error());
  return *verified ? VerifyOutcome::Matches : VerifyOutcome::DoesNotMatch;
}

}  // namespace vesk::password_consent
