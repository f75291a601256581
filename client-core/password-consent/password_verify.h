#pragma once
// The blocking half of a password consent: read the stored hash, accept only
// its canonical form, and verify the typed password against it.

#include <memory>
#include <string>

#include "base/error/result.h"
#include "client-core/password-consent/password_store.h"
#include "client-core/tray/messages.h"

namespace vesk::password_consent {

enum class VerifyOutcome { Matches, DoesNotMatch, NothingStored };

// Errors are credential store errors: the store's own, passed through; the
// payload-malformed one with "stored hash is not in canonical
// pbkdf2-sha256$600000 format" for any stored text that is not the canonical
// form (no derivation is run for it); the password-hash one wrapping a
// verification error. The password is wiped before this returns.
Result<VerifyOutcome> password_verify_task(std::shared_ptr<PasswordStore> store,
                                           std::string device_id, std::string capability,
                                           tray::WipedText password);

}  // namespace vesk::password_consent
