/*
 * Answers the two built-in commands by checking the payload, acting on the shared runtime and
 * returning a handler output. A payload that is refused returns before state is changed or a
 * request is sent. serve_builtin chooses the coroutine: one writes the operator session, while the
 * other passes a revision fence, fetches the module set, has it admitted and describes the result
 * in an outcome record. The fence reads the applied revision from the policy state, which is also
 * where a later doorbell looks.
 */
#include "client-core/client-runtime/builtins.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "client-core/client-runtime/client_runtime.h"
#include "client-core/client-runtime/log_targets.h"
#include "client-core/client-runtime/module_admission.h"
#include "client-core/client-runtime/verified_outcome.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/session/core_error.h"
#include "client-core/transport/module_set.h"
#include "base/runtime/unless_stopped.h"

namespace vesk::client_runtime {
namespace {

// fetch_failure strips this text from the front of a revocation error, so it must match that
// error's wording exactly; a message that begins otherwise is passed on whole.
constexpr std::string_view kRevokedPrefix = "device revoked \u2014 re-pair required: ";
// Longest fetch failure message an outcome record carries, in characters.
constexpr std::size_t kFetchMessageMaxChars = 500;

// Returns null both for a payload that is not an object and for a missing member, so callers test
// one pointer and need not check the payload's type.
const json::Value* member(const json::Value& payload, std::string_view name) {
  const json::Object* object = payload.if_object();
  return object == nullptr ? nullptr : object->find(name);
}

// A JSON integer from 1 to the largest signed 64-bit value; a fraction (2.0
// included), a text or a smaller number is none.
std::optional<std::int64_t> set_revision_of(const json::Value* value) {
  if (value == nullptr || !value->is_uint()) return std::nullopt;
  const std::uint64_t revision = value->as_uint();
  // The upper bound keeps the cast from changing the value: 9223372036854775808 fits the unsigned
  // type but would turn negative as a signed one, and the fence would then take the doorbell for
  // an old one.
  if (revision < 1 || revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(revision);
}

bool is_lower_hex_sha256(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return false;
  return text::is_lower_hex(value->as_string(), 64);
}

// The two views refer to string literals, so they stay valid when the struct is returned; the
// message is built at run time and is therefore owned.
struct FetchFailure {
  std::string message;
  std::string_view outcome;
  std::string_view retry;
};

// Separates an answer that refused the request, where repeating it is pointless until something is
// put right, from every other error, where it is unknown how far the fetch got but asking again
// does no harm.
FetchFailure fetch_failure(const Error& error) {
  if (error.is(CoreErrc::AuthExpired)) {
    return {"module-set fetch rejected: 401 capability session", "rejected", "after_fix"};
  }
  if (error.is(CoreErrc::DeviceRevoked)) {
    std::string_view body = error.message();
    if (body.starts_with(kRevokedPrefix)) body.remove_prefix(kRevokedPrefix.size());
    return {"module-set fetch rejected: 403 " + std::string(body), "rejected", "after_fix"};
  }
  return {"module-set fetch failed: " + error.message(), "uncertain", "safe"};
}

}  // namespace

// serve_builtin treats whatever is not OperatorSessionSet as a module reconcile, so a kind added
// here needs a branch there too.
bool is_builtin(command::DeviceCommandKind kind) {
  return kind == command::DeviceCommandKind::OperatorSessionSet || kind == command::DeviceCommandKind::ModuleReconcile;
}

// The runtime and the command are held by reference across suspensions, so the caller must keep
// both alive until the result is awaited. The token is owned by the coroutine and moved on to the
// fetch.
boost::asio::awaitable<handlers::HandlerOutput> serve_builtin(const ClientRuntime& rt,
                                                              const command::DeviceCommand& command,
                                                              std::string capability_token) {
  if (command.kind == command::DeviceCommandKind::OperatorSessionSet) {
    auto serving = operator_session_set(rt, command);
    co_return co_await std::move(serving);
  }
  auto serving = module_reconcile(rt, command, std::move(capability_token));
  co_return co_await std::move(serving);
}

bool is_ulid(std::string_view text) {
  constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  return text.size() == 26 &&
         std::all_of(text.begin(), text.end(), [&](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

boost::asio::awaitable<handlers::HandlerOutput> operator_session_set(const ClientRuntime& rt,
                                                                     const command::DeviceCommand& command) {
  const json::Value* device = member(command.payload, "deviceId");
  // Only a text that differs is refused. A deviceId that is absent or not a string passes, since
  // the member is optional.
  if (device != nullptr && device->is_string() && device->as_string() != rt.config.device_id) {
    co_return handlers::Failed{"operator.session.set deviceId " + device->as_string() + " does not match this device"};
  }
  std::optional<std::string> session_id;
  const json::Value* given = member(command.payload, "operatorSessionId");
  if (given != nullptr && !given->is_null()) {
    if (!given->is_string() || !is_ulid(given->as_string())) {
      co_return handlers::Failed{"operator.session.set: invalid operatorSessionId (ULID or null required)"};
    }
    session_id = given->as_string();
  }

  // Taken before session_id is moved into the lambda, because the log line and the result need it
  // afterwards. Both tell only whether a session is bound, not its id.
  const bool bound = session_id.has_value();
  // The lambda is mutable so that the captured id can be moved into the session; it is good for
  // one call.
  auto bind = [session_id = std::move(session_id)](GatewaySession& session) mutable {
    session.operator_session_id = std::move(session_id);
  };
  auto binding = rt.session->update(std::move(bind));
  co_await std::move(binding);
  rt.gateway_log.info(
      kSessionLogTarget,
      std::string("operator.session.set \u2014 active operator session ") + (bound ? "bound" : "cleared"),
      {{"bound", bound}});
  co_return handlers::Completed{json::Object{{"operatorSessionBound", bound}}};
}

boost::asio::awaitable<handlers::HandlerOutput> module_reconcile(const ClientRuntime& rt,
                                                                 const command::DeviceCommand& command,
                                                                 std::string capability_token) {
  const std::optional<std::int64_t> set_revision = set_revision_of(member(command.payload, "setRevision"));
  if (!set_revision) co_return handlers::Invalid{"module.reconcile: setRevision (integer >= 1) required"};
  const json::Value* set_digest = member(command.payload, "setDigest");
  if (!is_lower_hex_sha256(set_digest)) {
    co_return handlers::Invalid{"module.reconcile: setDigest (64-char lowercase hex sha256) required"};
  }
  const std::string doorbell_digest = set_digest->as_string();

  auto applied_revision = [](const DevicePolicyState& s) { return s.set_revision; };
  auto reading = rt.policy_state->read(applied_revision);
  const std::int64_t applied = co_await std::move(reading);

  // Equality counts as stale, so ringing twice is harmless: with revision 7 applied, a second
  // doorbell for 7 is confirmed without a fetch. The result carries the applied revision, which
  // tells the gateway where this device stands.
  if (applied >= *set_revision) {
    rt.gateway_log.info(
        kSessionLogTarget, "module.reconcile stale doorbell \u2014 fenced",
        {{"command_id", command::logged_id(command.id)}, {"set_revision", *set_revision}, {"last_applied", applied}});
    co_return handlers::Completed{verified_outcome_json(
        "confirmed", "module.reconcile.stale_revision", "none",
        "doorbell revision " + std::to_string(*set_revision) + " <= applied " + std::to_string(applied),
        json::Object{{"setRevision", applied}, {"status", "stale_revision"}}, rt.clock())};
  }

  // A stop request cuts the fetch: the doorbell is answered as one to ring
  // again.
  auto fetching = runtime::unless_stopped(
      rt.stop_requested.get(),
      transport::fetch_module_set(rt.transport, rt.config.device_id, std::move(capability_token)));
  // An empty outer optional means that the stop came first. It is turned into a Network error so
  // that it takes the general branch of fetch_failure and is reported as "uncertain" with retry
  // "safe".
  std::optional<Result<records::ModuleSetResponse>> fetched_or_stopped = co_await std::move(fetching);
  Result<records::ModuleSetResponse> fetched =
      fetched_or_stopped ? std::move(*fetched_or_stopped)
                         : Result<records::ModuleSetResponse>(Error(CoreErrc::Network, "cut by the agent's stop"));
  if (!fetched.ok()) {
    FetchFailure failure = fetch_failure(fetched.error());
    const std::string message(text::first_chars(failure.message, kFetchMessageMaxChars));
    rt.gateway_log.warn(kSessionLogTarget, "module.reconcile fetch_failed \u2014 " + message,
                        {{"command_id", command::logged_id(command.id)}});
    // The record repeats the old applied revision, and nothing has raised it, so the same doorbell
    // will pass the fence when it is rung again.
    co_return handlers::Completed{verified_outcome_json(
        failure.outcome, "module.reconcile.fetch_failed", failure.retry, message,
        json::Object{{"detail", message}, {"setRevision", applied}, {"status", "fetch_failed"}}, rt.clock())};
  }
  records::ModuleSetResponse set = std::move(fetched).value();

  const bool digest_mismatch = set.set_digest != doorbell_digest;
  // A doorbell for 5 answered with revision 7 gives 7, so later doorbells for 6 and 7 are fenced.
  // One for 5 answered with 4 gives 5, so the applied revision never falls below what was rung.
  const std::int64_t new_applied = std::max(*set_revision, set.revision);
  // Counted now because the next statement moves the list away.
  const std::size_t modules_desired = set.desired_modules.size();
  auto admitting = admit_desired_modules(std::move(set.desired_modules), set.set_digest, rt, new_applied);
  const std::size_t admitted = co_await std::move(admitting);

  std::vector<std::string> notes;
  if (digest_mismatch) notes.emplace_back("digest_mismatch_applied_latest");
  // The comparison also guards the unsigned subtraction, which would wrap if it went below zero.
  // With 5 modules desired and 3 admitted the note reads "2 module(s) held consent_required".
  if (modules_desired > admitted) {
    notes.push_back(std::to_string(modules_desired - admitted) + " module(s) held consent_required");
  }
  std::optional<std::string> detail;
  // Notes are joined with "; " and the detail stays empty when there are none, so a plain success
  // carries no detail text.
  for (const std::string& note : notes) detail = detail ? *detail + "; " + note : note;

  rt.gateway_log.info(kSessionLogTarget, "module.reconcile applied",
                      {{"command_id", command::logged_id(command.id)},
                       {"set_revision", *set_revision},
                       {"applied_revision", new_applied},
                       {"modules_desired", modules_desired},
                       {"applied_count", admitted},
                       {"digest_mismatch", digest_mismatch}});
  co_return handlers::Completed{verified_outcome_json(
      "confirmed", "module.reconcile.applied", "none", detail,
      json::Object{{"modulesDesired", modules_desired},
                   {"setDigest", set.set_digest},
                   {"setRevision", new_applied},
                   {"status", "applied"}},
      rt.clock())};
}

}  // namespace vesk::client_runtime
