/*
 * Runs the tray's consent and password prompts. A request is built from prompt data and one clock
 * value, then sent over a fresh connection, and the reply is accepted only if it has the expected
 * kind and echoes the request id. Link failures travel back as errors, separate from a refusal by
 * the user; live_prompt_verdict then folds both into one outcome in which only a granted consent
 * is allowed.
 */
#include "client-core/tray/prompts.h"

#include "client-core/tray/client.h"
#include "client-core/tray/wire_text.h"

namespace vesk::tray {
namespace asio = boost::asio;

namespace {

// Command "c1" at 1500 ms after the epoch gives "wr-c1-1500" with the prefix "wr-"; a repeat of
// the command in another millisecond gets another id.
std::string request_id(std::string_view prefix, std::string_view command_id, WallTime now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return std::string(prefix) + std::string(command_id) + "-" + std::to_string(ms);
}

Error mismatch(std::string_view sent, std::string_view got) {
  return protocol_error("request_id mismatch: sent " + std::string(sent) + " got " + std::string(got));
}

// One exchange on a fresh connection.
asio::awaitable<Result<IpcMessage>> exchange(const TrayLink& link, const IpcMessage& request,
                                             std::chrono::nanoseconds reply_timeout, std::string_view end_of_stream) {
  // The reference parameters must stay alive across the suspensions. Callers therefore await this
  // call in the same expression that creates the IpcMessage temporary.
  auto pipe = co_await connect(link.path, link.options);
  if (!pipe) co_return std::move(pipe).error();
  // Qualified because the parameter `request` hides the function of that name.
  co_return co_await tray::request(std::move(pipe).value(), request, reply_timeout, std::string(end_of_stream));
}

}  // namespace

PromptOperator prompt_operator(const command::DeviceCommand& command) {
  if (const auto& op = command.operator_ref) {
    return {op->id, op->roles.empty() ? std::string("unknown") : op->roles.front()};
  }
  if (command.correlation_id) return {*command.correlation_id, "unknown"};
  return {std::string(kRuntimeOperator), "unknown"};
}

ConsentRequestWire make_consent_request(const ConsentPrompt& p) {
  ConsentRequestWire r;
  r.request_id = request_id("wr-", p.command_id, p.now);
  r.device_id = p.device_id;
  r.capability = p.capability;
  // The prompt has a single text for the operator, so it fills both the id and the display name.
  r.operator_ = {p.operator_.text, p.operator_.text, p.operator_.role};
  r.requested_at = time_text(p.now);
  r.reason = "kind=" + p.kind + " reason=" + p.outcome_name;
  r.expires_at = time_text(p.now + std::chrono::seconds(30));
  return r;
}

asio::awaitable<Result<bool>> ask_consent(const TrayLink& link, ConsentRequestWire request,
                                          std::chrono::nanoseconds reply_timeout) {
  // Copied before the request is moved into the message, as the reply is checked against it
  // afterwards.
  const std::string sent_id = request.request_id;
  auto reply = co_await exchange(link, IpcMessage(std::move(request)), reply_timeout, kConsentEndOfStream);
  if (!reply) co_return std::move(reply).error();
  auto* decision = std::get_if<ConsentDecisionWire>(&*reply);
  if (decision == nullptr) {
    co_return protocol_error("expected consent.decision, got " + std::string(kind_tag(*reply)));
  }
  if (decision->request_id != sent_id) co_return mismatch(sent_id, decision->request_id);
  // Exact match: "deny", "Allow" or an empty decision gives a successful result holding false, not
  // an error.
  co_return decision->decision == "allow";
}

LivePromptVerdict live_prompt_verdict(const Result<bool>& exchange) {
  using consent::ConsentOutcome;
  // Two separate questions: ok() says that the exchange worked, the value says whether consent was
  // given. Testing only the first would let a denial pass.
  if (exchange.ok()) {
    if (*exchange) return {true, ConsentOutcome::CachedConsentValid, {}};
    return {false, ConsentOutcome::ExpiredConsent, "consent not granted (deny) — fail-closed"};
  }
  const Error& e = exchange.error();
  if (e.is(IpcErrc::Unavailable)) return {false, ConsentOutcome::TrayUnavailable, "tray unavailable: " + e.message()};
  if (e.is(IpcErrc::Timeout)) return {false, ConsentOutcome::ExpiredConsent, "tray timeout — fail-closed"};
  // Reached by Protocol, Io and Json errors, a mismatched request id among them, and by errors of
  // other domains.
  return {false, ConsentOutcome::KillSwitchActive, "tray IPC error: " + e.message()};
}

ConsentPasswordRequestWire make_password_request(const PasswordPrompt& p) {
  ConsentPasswordRequestWire r;
  r.request_id = request_id("pw-", p.command_id, p.now);
  r.device_id = p.device_id;
  r.capability = p.capability;
  r.operator_display_name = p.operator_text;
  r.expires_at = time_text(p.now + std::chrono::seconds(60));
  r.rotation_due = p.rotation_due;
  r.rotation_interval_days = p.rotation_interval_days;
  return r;
}

asio::awaitable<Result<ConsentPasswordResponseWire>> ask_password(const TrayLink& link,
                                                                  ConsentPasswordRequestWire request,
                                                                  std::chrono::nanoseconds reply_timeout) {
  const std::string sent_id = request.request_id;
  auto reply = co_await exchange(link, IpcMessage(std::move(request)), reply_timeout, kPasswordEndOfStream);
  if (!reply) co_return std::move(reply).error();
  auto* answer = std::get_if<ConsentPasswordResponseWire>(&*reply);
  if (answer == nullptr) {
    co_return protocol_error("expected consent.password_response, got " + std::string(kind_tag(*reply)));
  }
  if (answer->request_id != sent_id) {
    // Wiped here rather than left to the destructor, so the text is already gone while the
    // mismatch error is built.
    answer->password_plain.wipe();
    co_return mismatch(sent_id, answer->request_id);
  }
  co_return std::move(*answer);
}

}  // namespace vesk::tray
