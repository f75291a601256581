#pragma once
// The password consent flow: a capability in the "unattended_with_password"
// mode is admitted only after someone at the PC typed the password stored
// for this device and capability. Fail-closed throughout: every failure (of
// the store, the tray link, a worker, the password) is a denial with a fixed
// reason, written to the audit log; nothing is retried or thrown. Include
// only from asynchronous code (Asio).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/runtime/blocking_pool.h"
#include "base/time/clock.h"
#include "client-core/command/command.h"
#include "client-core/consent/consent.h"
#include "client-core/password-consent/lockout.h"
#include "client-core/password-consent/password_store.h"
#include "client-core/records/device_policy.h"
#include "client-core/tray/link.h"
#include "client-core/tray/prompts.h"
#include "json/core/value.h"

namespace vesk::password_consent {

// The optional password component of the client runtime. The agent as built
// attaches none, so every password consent is refused structurally.
struct PasswordSubsystem {
  std::shared_ptr<PasswordStore> store;
  std::shared_ptr<Lockout> lockout;
};

// What the flow reads of the client runtime.
struct PasswordConsentRuntime {
  std::string device_id;
  // Present only in tray mode; absent when headless.
  std::optional<tray::TrayLink> tray;
  std::shared_ptr<PasswordSubsystem> password;  // null: none attached
  std::filesystem::path audit_log_path;
  runtime::BlockingPool* blocking = nullptr;  // the runtime's blocking pool
  const Clock* clock = nullptr;                  // for the audit lines' ts only; required
  std::chrono::nanoseconds password_reply_timeout = tray::kPasswordReplyTimeout;
};

struct PasswordVerdict {
  bool allowed = false;
  consent::ConsentOutcome outcome = consent::ConsentOutcome::KillSwitchActive;
  // The reason written to the audit line ("password_mismatch", ...); empty
  // for a grant.
  std::string reason;
};

// Runs the flow for one command. `now` is the time read before consent
// evaluation; the lockout, the rotation check, the request id and the
// prompt's expiry all use it.
boost::asio::awaitable<PasswordVerdict> consent_with_password(const PasswordConsentRuntime& rt,
                                                              const records::DevicePolicy& policy,
                                                              const command::DeviceCommand& cmd,
                                                              const command::OperatorRef& operator_ref,
                                                              command::CapabilityKind capability, WallTime now);

// Writes the audit line of a denial; the flow ignores the result.
boost::asio::awaitable<Result<void>> audit_consent_denied(std::string_view reason, const PasswordConsentRuntime& rt,
                                                          const command::DeviceCommand& cmd,
                                                          const command::OperatorRef& operator_ref,
                                                          command::CapabilityKind capability);

// The rotation interval of a capability's `extra`: "passwordRotationDays"
// as a JSON integer from 1 to 365, in seconds; 7776000 (90 days) otherwise.
std::uint64_t password_rotation_seconds(const json::Object& extra);

// Due when rotated_at is absent or no RFC 3339 time, or when at least
// `interval` has passed since it (exact durations; a future time is not due).
bool password_rotation_due(const PasswordMetadata& metadata, WallTime now,
                           std::chrono::nanoseconds interval);

}  // namespace vesk::password_consent
