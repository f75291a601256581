#include "client-core/module-supervisor/session.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/log/peer_log.h"
#include "base/rfc3339/rfc3339.h"
#include "base/runtime/exceptions.h"
#include "base/runtime/sleep.h"
#include "base/text/utf8.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/module-supervisor/backoff.h"
#include "client-core/module-supervisor/message_budget.h"
#include "client-core/module-supervisor/module_status.h"
#include "client-core/module-supervisor/proposals.h"
#include "client-core/module-supervisor/supervisor.h"

namespace vesk::module_supervisor {

namespace asio = boost::asio;
using platform::process::AsyncChild;
using platform::process::ExitStatus;

// --- SessionTask -------------------------------------------------------------

struct SessionTask::State {
  explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

  asio::strand<asio::any_io_executor> strand;
  // Emitted on the strand only, where the body's own cancellation state lives.
  asio::cancellation_signal cancel;
  runtime::AsyncEvent ended;
  std::atomic<bool> launched{false};
};

SessionTask::SessionTask(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

void SessionTask::launch(asio::awaitable<void> body) {
  if (state_->launched.exchange(true)) return;
  std::shared_ptr<State> state = state_;
  auto on_end = [state](std::exception_ptr error) {
    if (error && !runtime::is_cancellation(error)) {
      const std::optional<std::string> what = runtime::exception_text(error);
      log::error(kLogTarget, what ? "module session task failed: " + *what : "module session task failed");
    }
    state->ended.set();
  };
  asio::co_spawn(state->strand, std::move(body), asio::bind_cancellation_slot(state->cancel.slot(), std::move(on_end)));
}

std::function<void(std::exception_ptr)> log_task_failure(std::string task) {
  return [task = std::move(task)](std::exception_ptr error) {
    if (!error || runtime::is_cancellation(error)) return;
    const std::optional<std::string> what = runtime::exception_text(error);
    log::error(kLogTarget, what ? "module task " + task + " failed: " + *what : "module task " + task + " failed");
  };
}

bool SessionTask::finished() const { return state_->ended.is_set(); }

asio::awaitable<void> SessionTask::join() const {
  std::shared_ptr<State> state = state_;
  co_await state->ended.wait();
}

void SessionTask::abort() {
  std::shared_ptr<State> state = state_;
  asio::post(state->strand, [state] {
    if (!state->ended.is_set()) state->cancel.emit(asio::cancellation_type::terminal);
  });
}

// --- the session -------------------------------------------------------------

namespace {

constexpr std::size_t kLogKeptChars = 2000;
constexpr auto kStopGrace = std::chrono::seconds(3);
// How long an output closed is taken as the start of the module's own end,
// before the module, still running, is killed.
constexpr auto kExitAfterOutputGrace = std::chrono::seconds(1);
constexpr std::uint32_t kMaxViolations = 4;  // the fifth ends the session

// Reasons for the commands still in flight, by way of end.
constexpr std::string_view kReasonStopped = "stop richiesto dal supervisore";
constexpr std::string_view kReasonExited = "il processo del modulo e' uscito";
constexpr std::string_view kReasonStdoutClosed = "il modulo ha chiuso stdout";
constexpr std::string_view kReasonQuarantined = "modulo messo in quarantena";

std::string_view level_name(module_protocol::ModuleLogLevel level) {
  using L = module_protocol::ModuleLogLevel;
  switch (level) {
    case L::Trace: return "Trace";
    case L::Debug: return "Debug";
    case L::Info: return "Info";
    case L::Warn: return "Warn";
    case L::Error: return "Error";
  }
  return "Info";
}

// The exit code as the status detail shows it: Some(3), or None when the
// process did not exit by itself (a signal) or its status was lost.
std::string exit_code_text(const ExitStatus& status) {
  return status.code ? "Some(" + std::to_string(*status.code) + ")" : "None";
}

std::int64_t saturating_elapsed(std::int64_t now_ms, std::int64_t started_ms) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now_ms, started_ms, &out)) {
    return started_ms < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Everything one session holds; the body's frame owns it.
class Session {
 public:
  Session(std::shared_ptr<ModuleSupervisor> supervisor, AsyncChild child, OutputReader reader,
          records::DesiredModule module, std::shared_ptr<runtime::WakeSignal> shutdown,
          std::shared_ptr<InFlightTable> in_flight, std::shared_ptr<LogBudget> log_budget)
      : supervisor_(std::move(supervisor)),
        child_(std::move(child)),
        reader_(std::move(reader)),
        module_(std::move(module)),
        key_(ModuleKey::of(module_)),
        shutdown_(std::move(shutdown)),
        in_flight_(std::move(in_flight)),
        log_budget_(log_budget ? std::move(log_budget) : supervisor_->log_shares->budget_for(key_.text())),
        module_log_(log_budget_),
        started_ms_(now_unix_ms(*supervisor_)),
        budget_(supervisor_->sleeper),
        proposal_log_(module_.module_id, supervisor_->clock(), log_budget_) {}

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    reader_.set_pace(&budget_.output());
    // The reader handles the module's messages one after another; the exit
    // and the stop are watched beside it, once for the whole session, so a
    // message costs no wait but its own read.
    auto reading = read_messages();
    auto watching = watch_for_end();
    // The module's log share tells what a window dropped once the window
    // has passed, though no later line comes. Its timer runs beside the
    // reader, inside the session: it ends with the reader's end, or with
    // the session's abort at the stop's limit, never outliving it.
    auto telling = log_budget_->tell_dropped(supervisor_->sleeper, no_stop_);
    auto first = co_await ((std::move(reading) || std::move(watching)) || std::move(telling));
    // The watcher ends first when it saw the end; the timer only when the
    // session is cancelled, which its next wait then ends.
    const ReadEnd end = first.index() == 0 ? std::get<0>(first) : ReadEnd::EndAsked;
    switch (end) {
      case ReadEnd::OutputClosed: {
        auto ending = end_on_closed_output();
        co_await std::move(ending);
        break;
      }
      case ReadEnd::Quarantine: {
        auto ending = end_in_quarantine();
        co_await std::move(ending);
        break;
      }
      case ReadEnd::EndAsked: {
        if (exited_) {
          auto ending = end_on_exit(*exited_);
          co_await std::move(ending);
        } else {
          auto ending = end_on_stop();
          co_await std::move(ending);
        }
        break;
      }
    }
    // What the budgets dropped or counted for this module is told now, not
    // when its error relay happens to end.
    proposal_log_.flush();
    log_budget_->flush();
  }

 private:
  // How the reader ended: by itself, or because the watcher saw the
  // process exit or the stop signal.
  enum class ReadEnd { OutputClosed, Quarantine, EndAsked };

  // Reads and handles the module's messages until its output closes, its
  // fifth violation, or an end the watcher saw. It is cancelled only while
  // it waits on the module (a read, a pause): a message it has begun to
  // handle is handled to the end first, and a line read when the end came
  // is left, as one still unread.
  asio::awaitable<ReadEnd> read_messages() {
    while (!end_asked_) {
      // With the budget spent the module's output waits in the pipe, and
      // the full pipe holds the module up, not the agent.
      auto pacing = runtime::until_room(supervisor_->sleeper, budget_);
      co_await std::move(pacing);
      std::size_t values = 0;
      auto reading = read_module_line(reader_, &values);
      LineOutcome outcome = co_await std::move(reading);
      if (end_asked_) break;
      if (std::holds_alternative<EndOfStream>(outcome)) co_return ReadEnd::OutputClosed;
      // A message and every value parsed (its bytes were charged read by
      // read): a module of big or dense lines is paced by what it makes the
      // agent read and parse, like one of many lines.
      budget_.spend(values);
      bool violation = true;
      if (auto* error = std::get_if<LineError>(&outcome)) {
        module_log_.warn(kLogTarget, "protocol violation: " + error->text, {{"module", module_.module_id}});
      } else {
        handling_ = true;
        auto handled = handle_message(std::get<ModuleToHost>(std::move(outcome)));
        violation = co_await std::move(handled);
        handling_ = false;
      }
      if (violation && ++violations_ > kMaxViolations) co_return ReadEnd::Quarantine;
    }
    co_return ReadEnd::EndAsked;
  }

  // Waits for the process to exit or the stop signal, whichever comes
  // first, and asks the reader to end. Returning cancels the reader, so
  // while the reader handles a message this waits instead (it is then
  // cancelled itself once the reader has seen the end and returned).
  asio::awaitable<void> watch_for_end() {
    using namespace asio::experimental::awaitable_operators;
    auto exiting = child_.wait();
    auto stopping = shutdown_->wait();
    auto first = co_await (std::move(exiting) || std::move(stopping));
    if (first.index() == 0) exited_ = std::get<0>(first);
    end_asked_ = true;
    if (!handling_) co_return;
    auto parked = never_.wait();
    co_await std::move(parked);
  }

  // True when the message counts as a protocol violation.
  asio::awaitable<bool> handle_message(ModuleToHost message) {
    if (std::holds_alternative<module_protocol::ModuleManifest>(message)) {
      module_log_.warn(kLogTarget, "unexpected duplicate Manifest", {{"module", module_.module_id}});
      co_return true;
    }
    if (auto* proposal = std::get_if<module_protocol::ModuleEventProposal>(&message)) {
      auto admitting = admit_event_proposal(*supervisor_, module_, counters_, proposal_log_, *proposal);
      co_return co_await std::move(admitting);
    }
    if (auto* result = std::get_if<module_protocol::ModuleCommandResult>(&message)) {
      std::string command_id = result->command_id;
      auto delivering = deliver_command_result(*in_flight_, std::move(*result));
      if (co_await std::move(delivering) != Delivery::NoEntry) co_return false;
      module_log_.warn(kLogTarget, "risposta a un comando che nessuno attende",
                       {{"module", module_.module_id}, {"command_id", vesk::command::logged_id(command_id)}});
      co_return true;
    }
    if (auto* health = std::get_if<module_protocol::ModuleHealth>(&message)) {
      ModuleHealthEntry entry;
      entry.status = std::string(health->healthy ? status::kRunning : status::kUnhealthy);
      entry.version = module_.version;
      // The module chooses the detail's length: what the health map holds,
      // and the health file writes at every cycle, keeps a relayed log
      // line's measure of it.
      if (health->detail) entry.detail = std::string(text::utf8_prefix(*health->detail, kLogKeptChars));
      entry.since = format_rfc3339(std::chrono::floor<std::chrono::seconds>(supervisor_->clock().now()));
      // A session only ever runs a module started from its verified signed manifest.
      entry.is_signed = true;
      entry.proposals_admitted = counters_.admitted;
      entry.proposals_dropped = counters_.dropped;
      entry.module_id = module_.module_id;
      entry.project = module_.project_id;
      auto storing = store_module_status(*supervisor_, key_, std::move(entry));
      co_await std::move(storing);
      co_return false;
    }
    const auto& relayed = std::get<module_protocol::ModuleLog>(message);
    // Past the log budget the line is dropped and counted, without the
    // work of cutting it; the message budget has already bounded how fast
    // such lines are read.
    if (log_budget_->closed()) {
      log_budget_->drop(1);
      co_return false;
    }
    module_log_.info(kLogTarget, "[module] " + std::string(text::utf8_prefix(relayed.message, kLogKeptChars)),
                     {{"module", module_.module_id}, {"level", level_name(relayed.level)}});
    co_return false;
  }

  // Kills the process unless it has been reaped, and waits for its end.
  asio::awaitable<ExitStatus> kill_and_wait() {
    child_.kill();
    auto waiting = child_.wait();
    co_return co_await std::move(waiting);
  }

  asio::awaitable<void> set_status(std::string_view status, std::string detail) {
    std::optional<std::string> shown = std::move(detail);
    auto setting = set_module_status(*supervisor_, key_, module_.version, status, std::move(shown), true);
    co_await std::move(setting);
  }

  asio::awaitable<void> fail_in_flight(std::string_view reason) {
    auto failing = fail_in_flight_unknown(*in_flight_, reason);
    co_await std::move(failing);
  }

  // An end the supervisor did not ask for: the next pass reaps the record
  // and decides on a restart now, not at its next tick.
  asio::awaitable<void> note_end() {
    auto noting = note_session_end(*supervisor_, key_, started_ms_);
    co_await std::move(noting);
    if (supervisor_->wake) supervisor_->wake->notify();
  }

  // The supervisor stops the module: it has been sent "stop" and gets a
  // short grace to exit by itself. The stop records the module's status.
  asio::awaitable<void> end_on_stop() {
    auto exiting = child_.wait();
    auto grace = runtime::until_passed(supervisor_->sleeper, kStopGrace);
    auto first = co_await runtime::first_of(std::move(exiting), std::move(grace));
    if (first.index() == 1) {
      auto killing = kill_and_wait();
      co_await std::move(killing);
    }
    auto failing = fail_in_flight(kReasonStopped);
    co_await std::move(failing);
    auto guard = co_await supervisor_->failures.lock.lock();
    supervisor_->failures.records.erase(key_);
    guard.unlock();
  }

  asio::awaitable<void> end_on_exit(const ExitStatus& exit) {
    const std::string code = exit_code_text(exit);
    auto setting = set_status(status::kExited, "exit code " + code);
    co_await std::move(setting);
    log::warn(kLogTarget, "module exited", {{"module", module_.module_id}, {"code", code}});
    auto failing = fail_in_flight(kReasonExited);
    co_await std::move(failing);
    auto noting = note_end();
    co_await std::move(noting);
  }

  // The end of the output and the exit of the process come together when a
  // module exits; whichever the session saw first, a process that exited by
  // itself is reported with its exit code. Only one that was still running
  // (and is killed here) closed its output on its own.
  asio::awaitable<void> end_on_closed_output() {
    std::optional<ExitStatus> exited = child_.try_status();
    if (!exited) {
      // The module's first process is its keeper, which ends what the
      // module left (a child holding its output among them) before it ends
      // as the module did: the output then closes a moment before the exit
      // is seen. A short real wait tells that exit from an output a module
      // still running closed itself; it is the kernel's moment, not a time
      // the supervisor's clock decides.
      auto exiting = child_.wait();
      auto grace = runtime::until_passed(runtime::real_sleeper(), kExitAfterOutputGrace);
      auto first = co_await runtime::first_of(std::move(exiting), std::move(grace));
      if (first.index() == 0) exited = std::get<0>(std::move(first));
    }
    if (!exited) {
      auto killing = kill_and_wait();
      const ExitStatus status = co_await std::move(killing);
      // An exit code: it exited by itself before the kill could land.
      if (status.code) exited = status;
    }
    if (exited) {
      auto ending = end_on_exit(*exited);
      co_await std::move(ending);
      co_return;
    }
    auto setting = set_status(status::kExited, "stdout closed");
    co_await std::move(setting);
    auto failing = fail_in_flight(kReasonStdoutClosed);
    co_await std::move(failing);
    auto noting = note_end();
    co_await std::move(noting);
  }

  asio::awaitable<void> end_in_quarantine() {
    log::warn(kLogTarget, "too many protocol violations \u2014 killing module", {{"module", module_.module_id}});
    auto killing = kill_and_wait();
    co_await std::move(killing);
    auto setting = set_status(status::kQuarantined, "protocol violations");
    co_await std::move(setting);
    auto failing = fail_in_flight(kReasonQuarantined);
    co_await std::move(failing);
    auto noting = note_end();
    co_await std::move(noting);
  }

  std::shared_ptr<ModuleSupervisor> supervisor_;
  AsyncChild child_;
  OutputReader reader_;
  records::DesiredModule module_;
  ModuleKey key_;
  std::shared_ptr<runtime::WakeSignal> shutdown_;
  std::shared_ptr<InFlightTable> in_flight_;
  std::shared_ptr<LogBudget> log_budget_;
  // The lines the module's messages cause (a violation, an answer nobody
  // awaits, what the module names in them) are its doing: written through
  // its share.
  const log::PeerLog module_log_;
  std::int64_t started_ms_;
  MessageBudget budget_;
  std::uint32_t violations_ = 0;
  ProposalCounters counters_;
  ProposalLog proposal_log_;
  // Shared by the reader and the watcher, which run on the session's strand.
  bool handling_ = false;             // the reader is handling a message
  bool end_asked_ = false;            // the watcher saw the exit or the stop
  std::optional<ExitStatus> exited_;  // the exit, when that was the end seen
  // Never set: where the watcher waits to be cancelled.
  runtime::AsyncEvent never_;
  // Never requested: the log share's timer ends when cancelled.
  runtime::StopRequest no_stop_;
};

}  // namespace

asio::awaitable<void> module_session_task(std::shared_ptr<ModuleSupervisor> supervisor, AsyncChild child,
                                          OutputReader reader, records::DesiredModule module,
                                          std::shared_ptr<runtime::WakeSignal> shutdown,
                                          std::shared_ptr<InFlightTable> in_flight,
                                          std::shared_ptr<LogBudget> log_budget) {
  Session session(std::move(supervisor), std::move(child), std::move(reader), std::move(module), std::move(shutdown),
                  std::move(in_flight), std::move(log_budget));
  auto running = session.run();
  co_await std::move(running);
}

asio::awaitable<void> note_session_end(ModuleSupervisor& supervisor, const ModuleKey& key, std::int64_t started_ms) {
  // Wall clock: a clock set back during the run can make it look short.
  const std::int64_t elapsed = saturating_elapsed(now_unix_ms(supervisor), started_ms);
  if (elapsed < kShortRunMs) {
    auto recording = record_failure(supervisor, key);
    co_await std::move(recording);
    co_return;
  }
  auto guard = co_await supervisor.failures.lock.lock();
  supervisor.failures.records.erase(key);
  guard.unlock();
}

}  // namespace vesk::module_supervisor
