#include "client-core/client-runtime/outcome.h"

#include <array>
#include <utility>

#include "base/log/log.h"
#include "base/rfc3339/rfc3339.h"
#include "base/runtime/blocking.h"
#include "base/runtime/stop_request.h"
#include "base/text/utf8.h"
#include "client-core/audit/audit_log_async.h"
#include "client-core/client-runtime/log_targets.h"
#include "client-core/client-runtime/ran_commands.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/health/health_file.h"
#include "client-core/http/http_client.h"
#include "client-core/session/core_error.h"
#include "client-core/transport/commands.h"
#include "client-core/transport/request.h"

namespace vesk::client_runtime {
namespace {

using Report = OutcomeReport;

// The report of an output, in the order of its variants.
Report report_of(handlers::HandlerOutput output) {
  return std::visit(
      [](auto&& o) -> Report {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, handlers::Completed>) {
          return {true, std::move(o.result), {}, false, std::nullopt};
        } else if constexpr (std::is_same_v<T, handlers::Failed>) {
          return {false, {}, std::move(o.message), false, std::nullopt};
        } else if constexpr (std::is_same_v<T, handlers::Invalid> || std::is_same_v<T, handlers::Denied>) {
          return {false, {}, std::move(o.message), true, std::nullopt};
        } else if constexpr (std::is_same_v<T, handlers::Rejected>) {
          return {false, {}, std::move(o.message), true, std::move(o.result)};
        } else {
          return {false, {}, "handler error: " + o.error.message(), false, std::nullopt};
        }
      },
      std::move(output));
}

// The public code an inspect kind's failure is audited under: the one its
// handler gave, else "handler-error" (always for a core failure).
std::string audit_code_of(const handlers::HandlerOutput& output) {
  constexpr std::string_view kNoCode = "handler-error";
  return std::visit(
      [kNoCode](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, handlers::Completed> || std::is_same_v<T, handlers::CoreFailure>) {
          return std::string(kNoCode);
        } else {
          return o.code.empty() ? std::string(kNoCode) : o.code;
        }
      },
      output);
}

// A complete answered 409: the gateway holds an outcome for the command
// already (typically this one, whose first answer was lost on the way back).
// Like fail's 409, it is taken.
bool already_reported(const Error& error) { return transport::answer_status(error) == 409; }

// Sends the report to the gateway and counts it once the gateway took it; a
// post that fails changes neither counter nor the status.
boost::asio::awaitable<Result<void>> send(ClientRuntime& rt, const std::string& command_id,
                                          health::HealthSnapshot& health, const std::string& capability_token,
                                          Report report) {
  if (report.completed) {
    auto posting = transport::complete_command(rt.transport, rt.config.device_id, command_id, capability_token,
                                               std::move(report.result));
    Result<void> posted = co_await std::move(posting);
    if (!posted.ok() && !already_reported(posted.error())) co_return std::move(posted).error();
    if (!posted.ok()) {
      rt.gateway_log.info(kSessionLogTarget, "completion answered 409: the gateway already holds an outcome",
                          {{"command_id", command::logged_id(command_id)}});
    }
    health.record_completion_reported();
    co_return ok();
  }
  const bool retryable = !report.terminal;
  auto posting = transport::fail_command(rt.transport, rt.config.device_id, command_id, capability_token,
                                         std::move(report.error_text), report.terminal, std::move(report.payload));
  Result<void> posted = co_await std::move(posting);
  if (!posted.ok()) co_return std::move(posted).error();
  // The gateway took a failure it may retry: its next offer runs the
  // command again, as asked.
  if (retryable) rt.journal->release(command_id);
  health.record_failure_reported();
  co_return ok();
}

// Writes the kept outcomes to their file, when they have one. A failed write
// leaves them in memory, as they were before there was a file.
boost::asio::awaitable<void> save_kept(ClientRuntime& rt,
                                       UnreportedOutcomes::Durability durability = UnreportedOutcomes::Durability::Synced) {
  if (!rt.unreported->persistent()) co_return;
  auto saving =
      runtime::run_blocking(rt.services.blocking, [kept = rt.unreported, durability] { return kept->save(durability); });
  Result<void> saved = co_await std::move(saving);
  if (!saved.ok()) log::warn(kSessionLogTarget, "kept outcomes not saved: " + saved.error().message());
}

// The one write before a report goes: the outcome kept (written, not
// synced), and, for a command that ran, its finish in the run journal.
boost::asio::awaitable<void> keep_before_report(ClientRuntime& rt, const command::DeviceCommand& command,
                                                bool finished_run) {
  const bool to_journal = finished_run && rt.journal->persistent();
  if (finished_run && !to_journal) rt.journal->finish(command.id);
  if (!to_journal && !rt.unreported->persistent()) co_return;
  std::optional<std::string> finished;
  if (to_journal) finished = command.id;
  auto writing = runtime::run_blocking(
      rt.services.blocking, [kept = rt.unreported, journal = rt.journal, finished = std::move(finished)] {
        // The outcome first: should the process end between the two, its
        // offer is answered with it.
        Result<void> saved = kept->save(UnreportedOutcomes::Durability::Written);
        if (finished) journal->finish(*finished);
        return saved;
      });
  Result<void> saved = co_await std::move(writing);
  if (!saved.ok()) log::warn(kSessionLogTarget, "kept outcomes not saved: " + saved.error().message());
}

// One line for every command that failed, refused ones included: the
// operator sees in the log what the gateway was told and why. The payload
// (which may hold secrets) never appears; the text is the one the gateway
// is sent, cut as the health file cuts it.
void note_failure(ClientRuntime& rt, const ReportContext& ctx, const Report& report) {
  const std::string text(text::first_chars(report.error_text, health::kShownTextChars));
  rt.gateway_log.warn(kSessionLogTarget, "command failed",
                      {{"command_id", command::logged_id(ctx.command.id)},
                       {"kind", std::string(command::wire_name(ctx.command.kind))},
                       {"terminal", report.terminal},
                       {"error", text}});
  ctx.health.record_command_failure(now_rfc3339(rt.clock()), ctx.command.id, text);
}

// The post, marked as what a stop waits on: a stop whose deadline cuts it
// says that the report was cut, not the command.
boost::asio::awaitable<Result<void>> send_marked(ClientRuntime& rt, const ReportContext& ctx, Report report) {
  const runtime::InFlightMark reporting(rt.stop_requested.get(), runtime::StopRequest::InFlight::Report);
  auto sending = send(rt, ctx.command.id, ctx.health, ctx.capability_token, std::move(report));
  co_return co_await std::move(sending);
}

// What a post writes besides the outcome it keeps.
struct PostWrites {
  // The command ran (it is on record in the run journal): its finish goes
  // with the outcome kept.
  bool finished_run = false;
  // The forget of a report the gateway took is written before the post
  // returns, not with the next write (see outcome.h).
  bool forget_at_once = false;
};
// A refusal: the command never ran.
constexpr PostWrites kRefusalWrites{.finished_run = false, .forget_at_once = false};
// A built-in the session served: nothing follows its report.
constexpr PostWrites kBuiltinWrites{.finished_run = true, .forget_at_once = false};
// A handler's output: the handler may end the process once it is posted.
constexpr PostWrites kHandlerWrites{.finished_run = true, .forget_at_once = true};

// Posts the report. The outcome is kept, in its file, before the post goes:
// a stop, a restart or an update may end the process while the gateway
// holds the post, and the redelivery after the next start must find the
// outcome, never run the command again. Written, not synced: what the
// agent writes outlives the agent however it ends, and a wait for the disk
// at every command would cost more than every other step of it (a power
// cut between the two leaves the run journal's synced record, and the
// redelivery is answered as not known to have run). The gateway took it:
// it is forgotten, written as cheaply and, unless `writes` says otherwise,
// with the next write (a kill or a power cut then posts it once more,
// which the gateway answers as already held); it did not: it stays kept,
// synced, to be posted again.
boost::asio::awaitable<Result<void>> post(ClientRuntime& rt, const ReportContext& ctx, Report report,
                                          PostWrites writes) {
  if (!report.completed) note_failure(rt, ctx, report);
  rt.unreported->keep(ctx.command.id, report);
  auto keeping = keep_before_report(rt, ctx.command, writes.finished_run);
  co_await std::move(keeping);
  auto sending = send_marked(rt, ctx, std::move(report));
  Result<void> sent = co_await std::move(sending);
  if (!sent.ok()) {
    rt.gateway_log.warn(kSessionLogTarget,
                        "outcome not reported \u2014 kept to report again: " + sent.error().message(),
                        {{"command_id", command::logged_id(ctx.command.id)}});
    auto syncing = save_kept(rt);
    co_await std::move(syncing);
    co_return sent;
  }
  rt.unreported->drop(ctx.command.id);
  if (writes.forget_at_once) {
    auto saving = save_kept(rt, UnreportedOutcomes::Durability::Written);
    co_await std::move(saving);
  }
  co_return sent;
}

boost::asio::awaitable<Result<void>> audit(ClientRuntime& rt, const command::DeviceCommand& command, bool allowed,
                                           std::optional<std::int32_t> exit_code, std::uint64_t duration_ms,
                                           std::optional<std::string> error) {
  auto writing = audit::write_audit_line_async(rt.services.blocking, rt.config.audit_file, command, allowed,
                                               exit_code, duration_ms, std::move(error), rt.clock());
  co_return co_await std::move(writing);
}

}  // namespace


boost::asio::awaitable<Result<void>> report_refusal(ClientRuntime& rt, const ReportContext& ctx, Refusal refusal) {
  if (refusal.audited && command::is_inspect(ctx.command.kind)) {
    // A refusal is reported even when its trace cannot be written.
    auto writing = audit(rt, ctx.command, false, std::nullopt, 0, refusal.message);
    (void)co_await std::move(writing);
  }
  Report report;
  report.error_text = std::move(refusal.message);
  report.terminal = refusal.terminal;
  auto posting = post(rt, ctx, std::move(report), kRefusalWrites);
  co_return co_await std::move(posting);
}

boost::asio::awaitable<Result<void>> report_builtin(ClientRuntime& rt, const ReportContext& ctx,
                                                    handlers::HandlerOutput output) {
  auto posting = post(rt, ctx, report_of(std::move(output)), kBuiltinWrites);
  co_return co_await std::move(posting);
}

boost::asio::awaitable<Result<void>> report_handler_output(ClientRuntime& rt, const ReportContext& ctx,
                                                           handlers::HandlerOutput output,
                                                           std::chrono::milliseconds handler_time) {
  std::string audit_code = audit_code_of(output);
  Report report = report_of(std::move(output));
  if (command::is_inspect(ctx.command.kind)) {
    const std::uint64_t duration_ms = handler_time.count() < 0 ? 0 : static_cast<std::uint64_t>(handler_time.count());
    const std::string kind(command::wire_name(ctx.command.kind));
    if (report.completed) {
      auto writing = audit(rt, ctx.command, true, 0, duration_ms, std::nullopt);
      Result<void> written = co_await std::move(writing);
      if (!written.ok()) {
        // An inspection whose trace is lost is not confirmed to the gateway.
        rt.gateway_log.error(kSessionLogTarget, "riga di audit NON scritta: l'esito non viene confermato",
                             {{"command_id", command::logged_id(ctx.command.id)},
                              {"kind", kind},
                              {"errore", written.error().message()}});
        report = Report{};
        report.error_text = "audit-write-failed";
        report.terminal = true;
      }
    } else {
      auto writing = audit(rt, ctx.command, false, std::nullopt, duration_ms, std::move(audit_code));
      Result<void> written = co_await std::move(writing);
      if (!written.ok()) {
        rt.gateway_log.error(kSessionLogTarget, "riga di audit NON scritta per un rifiuto",
                             {{"command_id", command::logged_id(ctx.command.id)},
                              {"kind", kind},
                              {"errore", written.error().message()}});
      }
    }
  }

  auto posting = post(rt, ctx, std::move(report), kHandlerWrites);
  Result<void> posted = co_await std::move(posting);
  // A handler that ends the process (restart, update) waits for this, made
  // or failed: past this point the outcome is as delivered as it gets.
  if (rt.outcome_posted) rt.outcome_posted->posted(ctx.command.id);
  if (!posted.ok()) co_return std::move(posted).error();

  // The loop writes the file at the top of every pass; a command that ran a
  // handler has it written at once (small and local: written here, as the
  // loop does).
  co_return health::write_snapshot(rt.config.health_folder, rt.config.health_file.filename().string(), ctx.health);
}

void write_kept_changes(UnreportedOutcomes& kept) {
  if (!kept.persistent() || !kept.unsaved()) return;
  if (Result<void> saved = kept.save(UnreportedOutcomes::Durability::Written); !saved.ok()) {
    log::warn(kSessionLogTarget, "kept outcomes not saved: " + saved.error().message());
  }
}

boost::asio::awaitable<void> save_kept_changes(ClientRuntime& rt) {
  if (!rt.unreported->persistent() || !rt.unreported->unsaved()) co_return;
  auto saving = runtime::run_blocking(rt.services.blocking, [kept = rt.unreported] { write_kept_changes(*kept); });
  co_await std::move(saving);
}

RepostFailure classify_repost_failure(const Error& error) {
  // A report the agent's own client refuses to send (its URL holds an id
  // longer than any request may carry) can never go out: like the gateway's
  // lasting refusal, it gives its outcome up instead of holding up the
  // others at every round.
  if (const Error* client = transport::client_error(error);
      client != nullptr && client->is(http::HttpErrc::InvalidRequest)) {
    return RepostFailure::Refused;
  }
  if (error.is(CoreErrc::Network) || error.is(CoreErrc::AuthExpired)) return RepostFailure::Session;
  const std::optional<int> status = transport::answer_status(error);
  if (status && *status >= 400 && *status <= 499 && *status != 401 && *status != 408 && *status != 429) {
    return RepostFailure::Refused;
  }
  return RepostFailure::Transient;
}

boost::asio::awaitable<Result<void>> report_again(ClientRuntime& rt, const std::string& command_id,
                                                  health::HealthSnapshot& health, const std::string& capability_token) {
  const std::optional<OfferAnswer> answer = answer_for_offer(rt, command_id);
  if (!answer) co_return ok();
  std::optional<Report> report = offer_report(rt, command_id, *answer);
  if (!report) co_return ok();
  auto sending = send(rt, command_id, health, capability_token, std::move(*report));
  Result<void> sent = co_await std::move(sending);
  const bool given_up = *answer == OfferAnswer::GivenUp;
  if (sent.ok() && (*answer == OfferAnswer::Lost || *answer == OfferAnswer::CutShort ||
                    *answer == OfferAnswer::JournalDamaged)) {
    rt.gateway_log.info(kSessionLogTarget,
                        *answer == OfferAnswer::Lost       ? "lost outcome reported"
                        : *answer == OfferAnswer::CutShort ? "cut-short command reported"
                                                           : "damaged run journal reported",
                        {{"command_id", command::logged_id(command_id)}});
    co_return sent;
  }
  if (sent.ok()) {
    rt.gateway_log.info(kSessionLogTarget, given_up ? "given-up outcome reported" : "kept outcome reported",
                        {{"command_id", command::logged_id(command_id)}});
    rt.unreported->drop(command_id);
  } else if (*answer != OfferAnswer::Kept) {
    // Given up already, or nothing kept: it stays so, and answers the next
    // offer again.
    co_return sent;
  } else if (classify_repost_failure(sent.error()) == RepostFailure::Refused) {
    // Posting it again in every round would meet the same answer, and hold
    // up the outcomes kept after it. It stays, reduced: should the gateway
    // offer the command again, the command must not run a second time, and
    // the offer is answered with it.
    // Only an answer of the gateway's is its refusal; a report the agent's
    // own client would not send never reached it.
    const std::string_view refused_by =
        transport::answer_status(sent.error()) ? "kept outcome refused by the gateway" : "kept outcome cannot be sent";
    rt.gateway_log.warn(kSessionLogTarget, std::string(refused_by) + " \u2014 given up: " + sent.error().message(),
                        {{"command_id", command::logged_id(command_id)}});
    rt.unreported->give_up(command_id);
  } else {
    co_return sent;
  }
  auto saving = save_kept(rt);
  co_await std::move(saving);
  co_return sent;
}

boost::asio::awaitable<Result<void>> report_all_again(ClientRuntime& rt, health::HealthSnapshot& health,
                                                      const std::string& capability_token, const std::string* except) {
  for (const std::string& key : rt.unreported->kept_keys()) {
    // One id at a time: kept ids may be megabytes each.
    const std::optional<std::string> id = rt.unreported->kept_id(key);
    if (!id || (except != nullptr && *id == *except)) continue;
    auto reporting = report_again(rt, *id, health, capability_token);
    Result<void> reported = co_await std::move(reporting);
    if (reported.ok()) continue;
    // Given up: report_again said so; the next ones may be taken.
    if (classify_repost_failure(reported.error()) == RepostFailure::Refused) continue;
    // The gateway is slow or failing: the round ends here, so that the next
    // pull (and a command it brings) does not wait behind every kept outcome.
    co_return reported;
  }
  co_return ok();
}

}  // namespace vesk::client_runtime
