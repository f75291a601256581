/*
 * Decides whether a device command has an operator's consent, proved by a password typed into the
 * tray prompt. The checks run in a fixed order: password support, tray, stored password, lockout,
 * prompt, verification. The first that fails writes a denied audit line and ends the call with its
 * reason. Store and audit work runs on the blocking runner while the coroutine waits. The lockout
 * carries state between calls: a mismatch adds a failure, a match resets the key, and other
 * denials add nothing. An overdue rotation is only reported, never a reason to deny.
 */
#include "client-core/password-consent/password_consent.h"

#include <exception>
#include <utility>

#include "base/log/log.h"
#include "base/rfc3339/rfc3339.h"
#include "base/runtime/blocking.h"
#include "client-core/audit/audit_log.h"
#include "client-core/password-consent/password_verify.h"
#include "client-core/secrets/secret_store.h"
#include "client-core/tray/ipc_error.h"
#include "client-core/tray/prompts.h"

namespace vesk::password_consent {
namespace {

using consent::ConsentOutcome;

constexpr std::string_view kTarget = "client_core::password_consent";
constexpr std::uint64_t kDefaultRotationSeconds = 7776000;  // 90 days

// The payload's _meta.source_ip when it is a string; any other shape means none.
std::optional<std::string> source_address(const json::Value& payload) {
  const json::Value* meta = payload.find("_meta");
  // Without an address the lockout judges device and capability alone: no address window is
  // checked, and a mismatch fills none.
  if (meta == nullptr || !meta->is_object()) return std::nullopt;
  const json::Value* ip = meta->find("source_ip");
  if (ip == nullptr || !ip->is_string()) return std::nullopt;
  return ip->as_string();
}

// Returns nothing, so the caller cannot tell a failed write from a good one. The task owns its
// path and record, so the worker never reads `rt` or `cmd`.
boost::asio::awaitable<void> audit_granted(const PasswordConsentRuntime& rt, const command::DeviceCommand& cmd,
                                           const command::OperatorRef& op, std::string_view capability,
                                           bool rotation_due) {
  std::string text = "consent.granted capability=" + std::string(capability) + " operator=" + op.id +
                     " via=unattended_with_password rotation_due=" + (rotation_due ? "true" : "false");
  auto record = audit::consent_record(cmd, now_rfc3339(*rt.clock), true, std::move(text));
  auto task = [path = rt.audit_log_path, record = std::move(record)] { return audit::append_record(path, record); };
  // A failed audit write changes nothing about the verdict.
  auto writing = runtime::run_blocking_caught(*rt.blocking, std::move(task));
  (void)co_await std::move(writing);
}

}  // namespace

// Accepts whole days from 1 to 365: 30 gives 30 * 86400 = 2592000. A missing entry, another type,
// 0 or 366 gives the 90-day default, not the nearest limit. The result is thus a multiple of
// 86400, which the prompt's conversion back to days relies on.
std::uint64_t password_rotation_seconds(const json::Object& extra) {
  const json::Value* days = extra.find("passwordRotationDays");
  if (days != nullptr && days->is_uint() && days->as_uint() >= 1 && days->as_uint() <= 365) {
    return days->as_uint() * 86400;
  }
  return kDefaultRotationSeconds;
}

// The end of the interval counts as due: with 7776000 seconds, a password rotated at T is due from
// T + 7776000 on. A rotation time ahead of `now` is not due until a full interval after it.
bool password_rotation_due(const PasswordMetadata& metadata, WallTime now,
                           std::chrono::nanoseconds interval) {
  // An unknown age counts as due, whether the time is absent or does not parse.
  if (!metadata.rotated_at) return true;
  const std::optional<UtcInstant> rotated = parse_rfc3339(*metadata.rotated_at);
  if (!rotated) return true;
  // On the wide instant, so that a stored year far from today cannot
  // overflow the difference.
  return to_utc_instant(now) >= plus(*rotated, 0, interval.count());
}

// Unlike the granted case, this hands the write's outcome back to the caller. The reference
// parameters and the view in `reason` are read after the coroutine starts, so they must outlive
// it.
boost::asio::awaitable<Result<void>> audit_consent_denied(std::string_view reason, const PasswordConsentRuntime& rt,
                                                          const command::DeviceCommand& cmd,
                                                          const command::OperatorRef& operator_ref,
                                                          command::CapabilityKind capability) {
  std::string text = "consent.denied capability=" + std::string(command::capability_name(capability)) +
                     " operator=" + operator_ref.id + " reason=" + std::string(reason);
  auto record = audit::consent_record(cmd, now_rfc3339(*rt.clock), false, std::move(text));
  auto task = [path = rt.audit_log_path, record = std::move(record)] { return audit::append_record(path, record); };
  auto writing = runtime::run_blocking_caught(*rt.blocking, std::move(task));
  auto written = co_await std::move(writing);
  // Two layers can fail: an empty `value` means the worker delivered no result, while a present
  // one carries the append's own success or error.
  if (!written.value) co_return Error::plain("audit worker failed: " + written.failure);
  co_return std::move(*written.value);
}

// The references are used across many suspensions, so the caller keeps them alive until the
// verdict arrives. `now` is fixed for the whole call: lockout, rotation, prompt and a recorded
// failure all use that instant, however long the operator takes to type.
boost::asio::awaitable<PasswordVerdict> consent_with_password(const PasswordConsentRuntime& rt,
                                                              const records::DevicePolicy& policy,
                                                              const command::DeviceCommand& cmd,
                                                              const command::OperatorRef& operator_ref,
                                                              command::CapabilityKind capability, WallTime now) {
  const std::string cap(command::capability_name(capability));
  // Every denial writes its audit line first.
  // Reasons are static texts (a view keeps temporaries out of the co_await).
  auto deny = [&](std::string_view reason, ConsentOutcome outcome) -> boost::asio::awaitable<PasswordVerdict> {
    (void)co_await audit_consent_denied(reason, rt, cmd, operator_ref, capability);
    // The audit result was dropped above, so a failed write still ends in a denial with the same
    // reason.
    co_return PasswordVerdict{false, outcome, std::string(reason)};
  };

  // Can this agent ask for a password at all?
  if (!rt.password) {
    log::warn(kTarget,
              "consent_mode=unattended_with_password ma questa build non ha un PasswordSubsystem \xE2\x80\x94 "
              "diniego STRUTTURALE, non configurativo",
              {{"capability", cap}});
    co_return co_await deny("no_password_subsystem", ConsentOutcome::NoPasswordSubsystem);
  }
  if (!rt.tray) {
    log::warn(kTarget,
              "consent_mode=unattended_with_password richiede il prompt del tray, ma il runtime e' headless "
              "\xE2\x80\x94 diniego STRUTTURALE, non configurativo",
              {{"capability", cap}});
    co_return co_await deny("headless_mode", ConsentOutcome::HeadlessPasswordUnsupported);
  }
  // The flow's own references, for the length of this call.
  const std::shared_ptr<PasswordStore> store = rt.password->store;
  // These copies keep the store and lockout alive across the suspensions below; the worker tasks
  // take their own copy of the store.
  const std::shared_ptr<Lockout> lock = rt.password->lockout;

  // Is a password stored?
  auto metadata_task = [store, device_id = rt.device_id, cap] { return store->read_metadata(device_id, cap); };
  auto reading = runtime::run_blocking_caught(*rt.blocking, std::move(metadata_task));
  auto metadata = co_await std::move(reading);
  // The read has three layers, each with its own reason: no result from the worker, an error from
  // the store, and a good read that found no password.
  if (!metadata.value) {
    log::warn(kTarget, "credential store thread join error: " + metadata.failure + " \xE2\x80\x94 fail-closed",
              {{"capability", cap}});
    co_return co_await deny("credential_store_thread_panic", ConsentOutcome::KillSwitchActive);
  }
  if (!metadata.value->ok()) {
    log::warn(kTarget,
              "credential store read error: " + metadata.value->error().message() + " \xE2\x80\x94 fail-closed",
              {{"capability", cap}});
    co_return co_await deny("credential_store_read_error", ConsentOutcome::KillSwitchActive);
  }
  if (!metadata.value->value().has_value()) {
    // The bytes before "deny" are a UTF-8 dash. The space after them matters: a hex escape runs on
    // through hex digits, so a "d" directly behind it would be taken into the escape.
    log::warn(kTarget, "password_required but no password configured \xE2\x80\x94 deny",
              {{"capability", cap}, {"device_id", rt.device_id}});
    co_return co_await deny("password_not_configured", ConsentOutcome::DisabledMode);
  }
  const PasswordMetadata stored = *metadata.value->value();

  // Lockout, per device and capability and per source address.
  const std::optional<std::string> source = source_address(cmd.payload);
  // The view points into `source`, which lives in the coroutine frame, so it is still valid when a
  // mismatch is recorded after the prompt.
  std::optional<std::string_view> source_view;
  if (source) source_view = *source;
  // Checked before the prompt, so a locked key never reaches the operator. A denial here records
  // no failure and so does not extend the lock: if the fifth mismatch sets a 300 s lock, a request
  // 100 s later is denied with 200 s left.
  const LockoutDecision decision = lock->check(rt.device_id, cap, source_view, now);
  if (!decision.allowed()) {
    log::warn(kTarget, "lockout active \xE2\x80\x94 deny without prompting",
              {{"capability", cap}, {"device_id", rt.device_id}, {"reason", decision.name()}});
    co_return co_await deny(decision.name(), ConsentOutcome::ExpiredConsent);
  }

  // Rotation.
  std::uint64_t interval = kDefaultRotationSeconds;
  // A capability without a policy entry keeps the 90-day default.
  if (auto entry = policy.capabilities.find(cap); entry != policy.capabilities.end()) {
    interval = password_rotation_seconds(entry->second.extra);
  }
  const bool rotation_due = password_rotation_due(stored, now, std::chrono::seconds(interval));

  // Ask the tray.
  tray::PasswordPrompt prompt{cmd.id, rt.device_id, cap, operator_ref.id, now, rotation_due,
                                    static_cast<std::uint32_t>(interval / 86400)};
  const tray::ConsentPasswordRequestWire request = tray::make_password_request(prompt);
  auto reply = co_await tray::ask_password(*rt.tray, request, rt.password_reply_timeout);
  // None of these failures counts as a wrong password. Only the timeout is reported as expired
  // consent; an unreachable tray and other errors close as a kill switch.
  if (!reply.ok()) {
    const Error& e = reply.error();
    if (e.is(tray::IpcErrc::Unavailable)) {
      log::warn(kTarget, "tray unavailable for password prompt: " + std::string(tray::error_detail(e)) +
                             " \xE2\x80\x94 fail-closed");
      co_return co_await deny("tray_unavailable", ConsentOutcome::KillSwitchActive);
    }
    if (e.is(tray::IpcErrc::Timeout)) {
      log::warn(kTarget, "tray password prompt timeout \xE2\x80\x94 fail-closed", {{"request_id", request.request_id}});
      co_return co_await deny("prompt_timeout", ConsentOutcome::ExpiredConsent);
    }
    log::warn(kTarget, "tray IPC error during password prompt: " + e.message() + " \xE2\x80\x94 fail-closed");
    co_return co_await deny("ipc_error", ConsentOutcome::KillSwitchActive);
  }

  // Cancelled, or nothing typed: not a failed attempt.
  if (tray::password_cancelled(*reply)) {
    // This path never reaches the verifying worker, so the reply is wiped here.
    reply->password_plain.wipe();
    log::info(kTarget, "operator cancelled password prompt", {{"capability", cap}});
    co_return co_await deny("operator_cancelled", ConsentOutcome::DisabledMode);
  }

  // Verify on a worker; the password moves there and is wiped by it.
  auto verify_task = [store, device_id = rt.device_id, cap, password = std::move(reply->password_plain)]() mutable {
    // Moving out of the capture needs the lambda to be `mutable`, and leaves the task fit for a
    // single run.
    return password_verify_task(store, device_id, cap, std::move(password));
  };
  auto verifying = runtime::run_blocking_caught(*rt.blocking, std::move(verify_task));
  auto verified = co_await std::move(verifying);
  if (!verified.value) {
    log::warn(kTarget, "verify thread join error: " + verified.failure + " \xE2\x80\x94 fail-closed");
    co_return co_await deny("credential_store_thread_panic", ConsentOutcome::KillSwitchActive);
  }
  if (!verified.value->ok()) {
    const Error& e = verified.value->error();
    if (e.is(secrets::SecretStoreErrc::PayloadMalformed)) {
      constexpr std::string_view prefix = "stored credential payload malformed: ";
      std::string_view detail = e.message();
      // Drops the error's own opening so that the log does not say the same thing twice; a message
      // without it is logged whole.
      if (detail.starts_with(prefix)) detail.remove_prefix(prefix.size());
      log::warn(kTarget, "stored hash format invalid: " + std::string(detail) + " \xE2\x80\x94 fail-closed",
                {{"capability", cap}});
      co_return co_await deny("stored_hash_corrupt", ConsentOutcome::KillSwitchActive);
    }
    log::warn(kTarget, "credential store verify error: " + e.message() + " \xE2\x80\x94 fail-closed");
    co_return co_await deny("credential_store_error", ConsentOutcome::KillSwitchActive);
  }
  switch (verified.value->value()) {
    // Verification reads the store again, so a password removed while the prompt was open ends
    // here and not as a mismatch.
    case VerifyOutcome::NothingStored:
      log::warn(kTarget, "password hash disappeared between read + verify \xE2\x80\x94 deny", {{"capability", cap}});
      co_return co_await deny("password_not_configured_race", ConsentOutcome::DisabledMode);
    case VerifyOutcome::DoesNotMatch:
      // The only place that records a failure, against the key and, when known, the address. It
      // comes before the audit wait, so a request arriving meanwhile already sees it.
      lock->record_failure(rt.device_id, cap, source_view, now);
      log::warn(kTarget, "password verify failed", {{"capability", cap}, {"device_id", rt.device_id}});
      co_return co_await deny("password_mismatch", ConsentOutcome::DisabledMode);
    case VerifyOutcome::Matches:
      break;
  }
  // Clears the key's failures and short lock. A sticky day lock stays, as do the address's
  // recorded failures.
  lock->reset(rt.device_id, cap);
  log::debug(kTarget, "password verified \xE2\x80\x94 granting consent",
             {{"capability", cap}, {"device_id", rt.device_id}, {"rotation_due", rotation_due}});
  co_await audit_granted(rt, cmd, operator_ref, cap, rotation_due);
  // A fresh password match is reported with the cached-consent outcome; the reason stays empty on
  // a grant.
  co_return PasswordVerdict{true, ConsentOutcome::CachedConsentValid, {}};
}

}  // namespace vesk::password_consent
