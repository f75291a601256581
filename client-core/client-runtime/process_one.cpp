#include "client-core/client-runtime/process_one.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "base/log/log.h"
#include "base/rfc3339/rfc3339.h"
#include "base/runtime/blocking.h"
#include "client-core/client-runtime/builtins.h"
#include "client-core/client-runtime/log_targets.h"
#include "client-core/client-runtime/outcome.h"
#include "client-core/client-runtime/ran_commands.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/consent/consent.h"
#include "client-core/decision-gate/gate.h"
#include "client-core/password-consent/password_consent.h"
#include "client-core/session/core_error.h"
#include "client-core/tray/client.h"
#include "client-core/tray/ipc_error.h"
#include "client-core/tray/prompts.h"

namespace vesk::client_runtime {
namespace {

namespace asio = boost::asio;
using command::CapabilityKind;
using command::DeviceCommand;
using command::DeviceCommandKind;
using consent::ConsentOutcome;

static_assert(AdmissionOptions{}.consent_reply_timeout == tray::kConsentReplyTimeout,
              "the live prompt waits as long as the tray link's consent deadline");

// Gate 2: the device policy that judges a command of `project_id`.
std::optional<records::DevicePolicy> select_policy(const DevicePolicyState& s,
                                                   const std::optional<std::string>& project_id) {
  if (project_id) {
    if (s.missing_projects.contains(*project_id)) return std::nullopt;
    auto it = s.policy_by_project.find(*project_id);
    if (it == s.policy_by_project.end()) return std::nullopt;
    return it->second;
  }
  // Before the first connect only the cached home policy can judge; after
  // it, a device without a home project has no policy for project-less
  // commands.
  if (s.policy_by_project.empty()) return s.cached_policy;
  if (!s.home_project) return std::nullopt;
  auto it = s.policy_by_project.find(*s.home_project);
  if (it == s.policy_by_project.end()) return std::nullopt;
  return it->second;
}

// Whom consent is asked for: the command's operator, else a role-less
// stand-in named by the correlation id, else the runtime itself.
command::OperatorRef consent_operator(const DeviceCommand& command) {
  if (command.operator_ref) return *command.operator_ref;
  if (command.correlation_id) return {*command.correlation_id, {}};
  return {std::string(tray::kRuntimeOperator), {}};
}

// The tray endpoint. A malformed list of further trusted users is not
// guessed at: only root and the agent's own user are then trusted.
tray::TrayLink tray_link(const std::filesystem::path& socket, const std::optional<std::string>& trusted_uids) {
  auto options = tray::client_options(trusted_uids);
  if (!options.ok()) {
    log::warn(kSessionLogTarget,
              options.error().message() + " — only root and the agent's own user may serve the tray link");
    return {socket.string(), tray::ClientOptions{}};
  }
  return {socket.string(), std::move(options).value()};
}

struct Prompt {
  ClientRuntime& rt;
  const DeviceCommand& command;
  CapabilityKind capability;
  ConsentOutcome outcome;  // what called for the prompt
  WallTime now;
  const AdmissionOptions& options;
};

// One consent.request/consent.decision exchange on a fresh tray connection.
// Nothing when the tray allowed; otherwise the refusal's outcome.
asio::awaitable<std::optional<ConsentOutcome>> live_prompt(const Prompt& p) {
  const tray::ConsentPrompt prompt{p.command.id,
                                         p.rt.config.device_id,
                                         std::string(command::capability_name(p.capability)),
                                         tray::prompt_operator(p.command),
                                         std::string(command::wire_name(p.command.kind)),
                                         std::string(consent::outcome_name(p.outcome)),
                                         p.now};
  tray::ConsentRequestWire request = tray::make_consent_request(prompt);
  const std::string request_id = request.request_id;
  tray::TrayLink link = tray_link(*p.rt.tray_socket, p.rt.config.tray_trusted_uids);
  link.options.sleeper = &p.rt.services.sleeper;

  auto exchange = [&]() -> asio::awaitable<Result<tray::ConsentDecisionWire>> {
    auto connecting = tray::connect(link.path, link.options);
    auto pipe = co_await std::move(connecting);
    if (!pipe.ok()) co_return std::move(pipe).error();
    const tray::IpcMessage message(std::move(request));
    auto requesting = tray::request(std::move(pipe).value(), message, p.options.consent_reply_timeout,
                                          std::string(tray::kConsentEndOfStream));
    auto reply = co_await std::move(requesting);
    if (!reply.ok()) co_return std::move(reply).error();
    auto* decision = std::get_if<tray::ConsentDecisionWire>(&reply.value());
    if (decision == nullptr) {
      co_return tray::protocol_error("expected consent.decision, got " +
                                           std::string(tray::kind_tag(reply.value())));
    }
    if (decision->request_id != request_id) {
      co_return tray::protocol_error("request_id mismatch: sent " + request_id + " got " +
                                           decision->request_id);
    }
    co_return std::move(*decision);
  };
  auto exchanging = exchange();
  Result<tray::ConsentDecisionWire> reply = co_await std::move(exchanging);

  if (!reply.ok()) {
    const Error& e = reply.error();
    if (e.is(tray::IpcErrc::Unavailable)) {
      p.rt.gateway_log.warn(kSessionLogTarget, "tray unavailable: " + e.message() + " — fail-closed");
      co_return ConsentOutcome::TrayUnavailable;
    }
    if (e.is(tray::IpcErrc::Timeout)) {
      p.rt.gateway_log.warn(kSessionLogTarget, "tray timeout — fail-closed", {{"request_id", request_id}});
      co_return ConsentOutcome::ExpiredConsent;
    }
    p.rt.gateway_log.warn(kSessionLogTarget, "tray IPC error: " + e.message() + " — fail-closed");
    co_return ConsentOutcome::KillSwitchActive;
  }
  const tray::ConsentDecisionWire& decision = reply.value();
  p.rt.gateway_log.debug(kSessionLogTarget, "tray IPC decision",
                         {{"request_id", decision.request_id}, {"decision", decision.decision}});
  if (decision.decision == "allow") co_return std::nullopt;
  p.rt.gateway_log.warn(kSessionLogTarget, "consent not granted (deny) — fail-closed",
                        {{"request_id", decision.request_id}, {"decided_by", decision.decided_by}});
  co_return ConsentOutcome::ExpiredConsent;
}

// Gate 3. Nothing when the operator may go on; otherwise the refusal's outcome.
asio::awaitable<std::optional<ConsentOutcome>> consent_gate(ClientRuntime& rt, const DeviceCommand& command,
                                                            const records::DevicePolicy& policy,
                                                            CapabilityKind capability,
                                                            const AdmissionOptions& options) {
  const std::string capability_text(command::capability_name(capability));
  const command::OperatorRef op = consent_operator(command);
  const WallTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(rt.clock().now());
  // No earlier consent: the session remembers none between commands.
  const consent::ConsentEvaluation evaluation =
      consent::evaluate(consent::ConsentContext{policy, op, now, std::nullopt, capability});
  const std::string reason(consent::outcome_name(evaluation.outcome));

  switch (evaluation.verdict) {
    case consent::Verdict::Allow:
      rt.gateway_log.debug(kSessionLogTarget, "policy gate allow",
                           {{"capability", capability_text}, {"reason", reason}});
      co_return std::nullopt;
    case consent::Verdict::Deny:
      if (evaluation.outcome == ConsentOutcome::RoleMismatch && !command.operator_ref) {
        rt.gateway_log.warn(kSessionLogTarget,
                            "role_gated denied but no operator block on the wire — emitting missing_operator_roles",
                            {{"capability", capability_text}, {"cmd_id", command::logged_id(command.id)}});
        co_return ConsentOutcome::MissingOperatorRoles;
      }
      co_return evaluation.outcome;
    case consent::Verdict::Prompt:
      break;
  }

  if (evaluation.prompt_kind == consent::PromptKind::Password) {
    password_consent::PasswordConsentRuntime password_rt;
    password_rt.device_id = rt.config.device_id;
    if (rt.tray_socket) {
      password_rt.tray = tray_link(*rt.tray_socket, rt.config.tray_trusted_uids);
      password_rt.tray->options.sleeper = &rt.services.sleeper;
    }
    password_rt.password = rt.password;
    password_rt.audit_log_path = rt.config.audit_file;
    password_rt.blocking = &rt.services.blocking;
    password_rt.clock = &rt.clock();
    auto asking = password_consent::consent_with_password(password_rt, policy, command, op, capability, now);
    const password_consent::PasswordVerdict verdict = co_await std::move(asking);
    if (verdict.allowed) co_return std::nullopt;
    co_return verdict.outcome;
  }

  if (!rt.tray_socket) {
    rt.gateway_log.warn(kSessionLogTarget, tray::kHeadlessConsentText,
                        {{"capability", capability_text}, {"reason", reason}});
    co_return ConsentOutcome::HeadlessConsentUnsupported;
  }
  const Prompt prompt{rt, command, capability, evaluation.outcome, now, options};
  auto prompting = live_prompt(prompt);
  co_return co_await std::move(prompting);
}

// Runs the handler's operation to its end. An exception out of a handler is
// a fault of that handler: the command still gets its one report, as a core
// failure, instead of taking the session down unreported.
asio::awaitable<handlers::HandlerOutput> run_handler(handlers::CommandHandler& handler, const DeviceCommand& command,
                                                     handlers::Dispatch dispatch) {
  try {
    auto handling = handler.handle(command, dispatch);
    co_return co_await std::move(handling);
  } catch (const std::exception& e) {
    dispatch.log.error(kSessionLogTarget, "handler threw",
                       {{"command_id", command::logged_id(command.id)}, {"error", e.what()}});
    co_return handlers::CoreFailure{core_error::unknown(e.what())};
  }
}

// Puts the command in the run journal. Nothing when it may run; otherwise
// the result of reporting it refused (retryably: it did not run).
asio::awaitable<std::optional<Result<void>>> record_or_refuse(ClientRuntime& rt, const ReportContext& ctx) {
  auto recording = record_run(rt, ctx.command);
  Result<void> recorded = co_await std::move(recording);
  if (recorded.ok()) co_return std::nullopt;
  rt.gateway_log.error(kSessionLogTarget, "command not run: " + recorded.error().message(),
                       {{"command_id", command::logged_id(ctx.command.id)}});
  std::string message = recorded.error().is(run_journal::JournalErrc::Damaged)
                            ? std::string(kJournalDamaged)
                            : std::string(kJournalNotWritten) + recorded.error().message();
  auto refusing = report_refusal(rt, ctx, Refusal{std::move(message), false, false});
  co_return co_await std::move(refusing);
}

}  // namespace

asio::awaitable<Result<void>> process_one(ClientRuntime& rt, DeviceCommand command, health::HealthSnapshot& health,
                                          PollStart poll_started, std::string capability_token) {
  auto processing = process_one(rt, std::move(command), health, poll_started, std::move(capability_token),
                                AdmissionOptions{});
  co_return co_await std::move(processing);
}

asio::awaitable<Result<void>> process_one(ClientRuntime& rt, DeviceCommand command, health::HealthSnapshot& health,
                                          PollStart poll_started, std::string capability_token,
                                          AdmissionOptions options) {
  const std::string kind(command::wire_name(command.kind));
  const ReportContext ctx{command, health, capability_token};
  auto refuse = [&](std::string message, bool terminal, bool audited) {
    return report_refusal(rt, ctx, Refusal{std::move(message), terminal, audited});
  };

  // 0. Record.
  rt.gateway_log.debug(kSessionLogTarget, "processing",
                       {{"command_id", command::logged_id(command.id)}, {"kind", kind}});
  health.record_command_taken(now_rfc3339(rt.clock()), command.id, kind);

  // 1. The kinds the session serves itself pass no other gate; they are on
  // record before they are served, as a handler's command is (step 7).
  if (is_builtin(command.kind)) {
    auto recording = record_or_refuse(rt, ctx);
    if (std::optional<Result<void>> refused = co_await std::move(recording)) co_return std::move(*refused);
    auto serving = serve_builtin(rt, command, capability_token);
    handlers::HandlerOutput output = co_await std::move(serving);
    auto reporting = report_builtin(rt, ctx, std::move(output));
    co_return co_await std::move(reporting);
  }

  // 2. Device policy, copied under the read lock.
  const CapabilityKind capability = command::capability_of(command.kind);
  const std::string capability_text(command::capability_name(capability));
  auto select = [&project_id = command.project_id](const DevicePolicyState& s) {
    return select_policy(s, project_id);
  };
  auto selecting = rt.policy_state->read(select);
  const std::optional<records::DevicePolicy> policy = co_await std::move(selecting);
  if (!policy) {
    const std::string project = command.project_id.value_or("<home>");
    rt.gateway_log.warn(kSessionLogTarget, "policy gate fail-closed (no policy for this project)",
                        {{"command_id", command::logged_id(command.id)}, {"project_id", project}});
    auto refusing = refuse("no device policy available for project=" + project + " — fail-closed (capability=" +
                               capability_text + ")",
                           true, false);
    co_return co_await std::move(refusing);
  }

  // 3. Operator roles and consent; no lock is held from here on while the
  // tray or the password flow is asked.
  auto consenting = consent_gate(rt, command, *policy, capability, options);
  const std::optional<ConsentOutcome> denied = co_await std::move(consenting);
  if (denied) {
    const std::string outcome(consent::outcome_name(*denied));
    rt.gateway_log.warn(
        kSessionLogTarget, "policy gate denied",
        {{"command_id", command::logged_id(command.id)}, {"capability", capability_text}, {"reason", outcome}});
    auto refusing =
        refuse("policy denied capability " + capability_text + " for kind " + kind + ": " + outcome, true, true);
    co_return co_await std::move(refusing);
  }

  // 4. Inspect kinds this build declared.
  if (command::is_inspect(command.kind)) {
    const auto& declared = rt.manifest.inspect_capabilities;
    if (std::find(declared.begin(), declared.end(), command.kind) == declared.end()) {
      std::string message = "inspect kind " + kind + " not declared in manifest.inspect_capabilities";
      rt.gateway_log.warn(kSessionLogTarget, message, {{"command_id", command::logged_id(command.id)}});
      auto refusing = refuse(std::move(message), true, true);
      co_return co_await std::move(refusing);
    }
  }

  // 5. Signed policy decision. The checks hold the admission state's lock
  // and the floor write follows after its release; the write blocks, so the
  // whole step runs on the blocking pool.
  if (decision_gate::judges(command.kind, rt.config.pdp_v2_enforce)) {
    auto gate = [&] {
      return decision_gate::admit_signed_decision(*rt.admission, *rt.floor_store, command, rt.config.device_id,
                                                  rt.clock(), rt.config.pdp_v2_enforce, rt.gateway_log);
    };
    auto admitting = runtime::run_blocking(rt.services.blocking, gate);
    Result<void> admitted = co_await std::move(admitting);
    if (!admitted.ok()) {
      // Both texts are complete refusals (no valid signed decision, floor not
      // persisted), logged by the gate.
      const bool denied_by_decision = admitted.error().is(decision_gate::AdmissionErrc::Denied);
      auto refusing = refuse(admitted.error().message(), true, denied_by_decision);
      co_return co_await std::move(refusing);
    }
  }

  // 6. Handler.
  handlers::CommandHandler* handler = handlers::lookup_handler(rt.handlers, command.kind);
  if (handler == nullptr) {
    std::string message = handlers::no_handler_message(command.kind);
    rt.gateway_log.warn(kSessionLogTarget, message, {{"command_id", command::logged_id(command.id)}});
    auto refusing = refuse(std::move(message), false, false);
    co_return co_await std::move(refusing);
  }

  // 7. On record before its handler starts: should its outcome be lost, an
  // offer of it again is answered, never run a second time.
  auto recording = record_or_refuse(rt, ctx);
  if (std::optional<Result<void>> refused = co_await std::move(recording)) co_return std::move(*refused);

  // 8. Dispatch, with the pull's start stamp; what the command's content
  // makes its handler log is the gateway's to pay for.
  const auto started = rt.clock().steady_now();
  auto running = run_handler(*handler, command, handlers::Dispatch{poll_started, rt.gateway_log});
  handlers::HandlerOutput output = co_await std::move(running);
  const auto handler_time =
      std::chrono::duration_cast<std::chrono::milliseconds>(rt.clock().steady_now() - started);
  auto reporting = report_handler_output(rt, ctx, std::move(output), handler_time);
  co_return co_await std::move(reporting);
}

}  // namespace vesk::client_runtime
