#include "host-agent/agentic-turn/runner.h"

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/log/log.h"
#include "base/runtime/sync.h"
#include "base/text/utf8.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "host-agent/agentic-turn/plan.h"
#include "host-agent/agentic-turn/stream.h"
#include "host-agent/coding-agent/bounded_text.h"
#include "host-agent/coding-agent/preflight.h"
#include "platform/env/env.h"
#include "platform/process/async_child.h"
#include "platform/process/capped_run.h"

namespace vesk::llm_agentic {
namespace {

namespace asio = boost::asio;
using platform::process::AsyncChild;
using platform::process::AsyncPipe;
using platform::process::ExitStatus;

constexpr auto kStderrGrace = std::chrono::seconds(2);
constexpr std::size_t kStderrChars = 500;
// Standard error kept: its first kStderrChars characters, after leading
// white space, are all that a turn uses; the rest is read and dropped.
constexpr std::size_t kStderrKeptBytes = 64 * 1024;
// Beyond this a limit cannot be placed on the steady clock; it then works as
// no limit at all.
constexpr auto kLongestLimit = std::chrono::hours(24 * 365 * 50);

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ' ';
    out += items[i];
  }
  return out;
}

struct StderrTask {
  coding_agent::BoundedText text{kStderrKeptBytes};
  bool failed = false;
  runtime::AsyncEvent done;
  asio::cancellation_signal cancel;
};

// Standard error is output too: it is read at the output budget's pace (a
// budget of its own), so a tool flooding it costs no more than one flooding
// its standard output. Nothing is lost to the pace: the tool exits only
// once all but a pipe's worth was read, and that is read within the grace
// collect_stderr gives it.
asio::awaitable<void> read_stderr(AsyncPipe pipe, std::shared_ptr<StderrTask> task, runtime::Sleeper& sleeper) {
  std::array<char, 16384> buf{};
  runtime::BytePace pace(sleeper, coding_agent::kOutputPace);
  try {
    for (;;) {
      auto pacing = pace.before_read();
      co_await std::move(pacing);
      auto n = co_await pipe.read_some(buf.data(), buf.size());
      if (!n.ok()) {
        task->failed = true;
        break;
      }
      if (n.value() == 0) break;
      pace.charge(n.value());
      task->text.feed(std::string_view(buf.data(), n.value()));
    }
  } catch (const std::exception&) {
    task->failed = true;
  }
  task->done.set();
}

// Reads the output to its end, at the output budget's pace while the tool
// runs: past the budget the pipe is left unread until bytes are earned back
// (or the tool has exited), and the full pipe holds the tool up.
asio::awaitable<void> read_output(AsyncPipe& out, StreamReader& reader, runtime::Sleeper& sleeper,
                                  runtime::StopRequest& exited) {
  runtime::BytePace pace(sleeper, coding_agent::kOutputPace, &exited);
  std::vector<char> buf(65536);
  for (;;) {
    auto pacing = pace.before_read();
    co_await std::move(pacing);
    auto n = co_await out.read_some(buf.data(), buf.size());
    if (n.ok()) pace.charge(n.value());
    if (!n.ok()) {
      reader.read_failed(n.error().message());
      // A broken descriptor cannot be drained; the exit decides the rest.
      co_return;
    }
    if (n.value() == 0) {
      reader.finish();
      co_return;
    }
    reader.feed(std::string_view(buf.data(), n.value()));
  }
}

// The tool's exit, then the grace its output gets to end.
asio::awaitable<void> exit_then_grace(AsyncChild& child, runtime::Sleeper& sleeper,
                                      std::optional<ExitStatus>& status, runtime::StopRequest& exited) {
  auto ending = child.wait();
  status = co_await std::move(ending);
  exited.request();
  auto grace = runtime::until_passed(sleeper, platform::process::kPipeGrace);
  co_await std::move(grace);
}

// Reads the output to its end and waits for the tool to exit. The tool's
// exit kills what is left of its process group, which closes the output a
// background child of it still held; one in a session of its own may hold
// it for ever, so once the tool has exited its output gets a short grace to
// end, and what it carried by then is the output.
asio::awaitable<std::optional<ExitStatus>> read_then_wait(AsyncPipe& out, AsyncChild& child, TurnStreamState& state,
                                                          runtime::Sleeper& sleeper) {
  StreamReader reader(state);
  std::optional<ExitStatus> status;
  runtime::StopRequest exited;
  auto reading = read_output(out, reader, sleeper, exited);
  auto ending = exit_then_grace(child, sleeper, status, exited);
  auto first = co_await runtime::first_of(std::move(reading), std::move(ending));
  if (first.index() == 1) {
    // The output is still open: it ends here.
    reader.finish();
    co_return status;
  }
  if (!status) {
    auto waiting = child.wait();
    status = co_await std::move(waiting);
  }
  co_return status;
}

// Hands the tool its one input line, then closes its input. When the line
// is written it waits to be cancelled: only the end of the output and of
// the process ends the run, never the input side alone.
asio::awaitable<void> feed_input(AsyncPipe in, std::string line, std::string_view command_id, log::PeerLog log) {
  auto written = co_await in.write_all(line);
  if (!written.ok()) {
    log.warn(kLogTarget, "[llm-agentic] stdin write failed: " + written.error().message(),
             {{"command_id", vesk::command::logged_id(std::string(command_id))}});
  }
  in.close();
  runtime::AsyncEvent never;
  co_await never.wait();
}

// The input is written beside the output reading, in the same race against
// the time limit and the interrupt: a tool that never reads its input (a
// line longer than the pipe holds) cannot hold the turn.
asio::awaitable<std::optional<ExitStatus>> run_tool(AsyncPipe in, std::string line, std::string_view command_id,
                                                    log::PeerLog log, AsyncPipe& out, AsyncChild& child,
                                                    TurnStreamState& state, runtime::Sleeper& sleeper) {
  auto feeding = feed_input(std::move(in), std::move(line), command_id, std::move(log));
  auto reading = read_then_wait(out, child, state, sleeper);
  auto first = co_await runtime::first_of(std::move(reading), std::move(feeding));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;  // not reached: the input side ends only when cancelled
}

asio::awaitable<std::optional<ExitStatus>> bounded_run(asio::awaitable<std::optional<ExitStatus>> run,
                                                       std::optional<std::chrono::milliseconds> limit,
                                                       runtime::Sleeper& sleeper, bool& timed_out) {
  if (!limit || *limit > kLongestLimit) co_return co_await std::move(run);
  auto sleep = runtime::until_passed(sleeper, *limit);
  auto first = co_await runtime::first_of(std::move(run), std::move(sleep));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  timed_out = true;
  co_return std::nullopt;
}

}  // namespace

std::vector<std::string> build_child_env(const std::vector<std::string>& base, const SharedSecretText& token) {
  static constexpr std::array<std::string_view, 5> kReplaced = {"NO_COLOR", "CLAUDECODE", "NODE_OPTIONS",
                                                                "VSCODE_INSPECTOR_OPTIONS",
                                                                "CLAUDE_CODE_OAUTH_TOKEN"};
  std::vector<std::string> env;
  for (const auto& entry : base) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool drop = false;
    for (auto r : kReplaced) drop = drop || name == r;
    if (!drop) env.push_back(entry);
  }
  env.emplace_back("NO_COLOR=1");
  if (token) {
    // Built in place: a temporary copy of the token would be freed unwiped.
    std::string entry;
    entry.reserve(coding_agent::kTokenVariable.size() + 1 + token->expose().size());
    entry += coding_agent::kTokenVariable;
    entry += '=';
    entry += token->expose();
    env.push_back(std::move(entry));
  }
  return env;
}

namespace {

// One turn, step by step. Each step either leaves what the next one needs in
// the members or ends the turn with its output.
class TurnRun {
 public:
  TurnRun(const TurnContext& context, LlmAgenticTurnPayload payload, std::string command_id)
      : context_(context),
        config_(*context.config),
        sleeper_(*context.sleeper),
        payload_(std::move(payload)),
        command_id_(std::move(command_id)) {}

  asio::awaitable<handlers::HandlerOutput> run() {
    if (Ending end = plan()) co_return std::move(*end);
    start_ = sleeper_.clock().steady_now();
    log_spawn();
    watcher_.emplace(context_.interrupt->subscribe());
    auto spawning = spawn_tool();
    if (Ending end = co_await std::move(spawning)) co_return std::move(*end);
    auto running = run_until_exit_limit_or_interrupt();
    co_await std::move(running);
    auto settling = settle_exit();
    co_await std::move(settling);
    auto collecting = collect_stderr();
    co_await std::move(collecting);
    co_return answer();
  }

 private:
  // Set: the turn ends with this output.
  using Ending = std::optional<handlers::HandlerOutput>;

  std::uint64_t elapsed_ms() const {
    const auto d = sleeper_.clock().steady_now() - start_;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

  // The checks, the tools kept and the tool's arguments.
  Ending plan() {
    auto planned = plan_turn(config_, payload_);
    if (!planned.ok()) {
      const Error& e = planned.error();
      if (e.is(TurnErrc::AuthorityDenied)) {
        const std::string* text = e.detail<std::string>();
        context_.log.warn(kLogTarget, "[llm-agentic] authority denied: " + (text ? *text : e.message()),
                          {{"command_id", vesk::command::logged_id(command_id_)}, {"request_id", payload_.request_id}});
      }
      return handlers::Denied{e.message()};
    }
    plan_ = std::move(planned).value();
    if (!plan_.dropped_tools.empty()) {
      context_.log.warn(kLogTarget,
                        "[llm-agentic] dropped out-of-ceiling tools (escalation blocked): " + join(plan_.dropped_tools),
                        {{"command_id", vesk::command::logged_id(command_id_)}, {"request_id", payload_.request_id}});
    }
    // The folder that was checked, as the start uses it: a link swapped in
    // since cannot move the grant.
    argv_ = build_argv(payload_, plan_.working_dir.value_or(plan_.project_dir), plan_.grants,
                       config_.max_budget_usd, config_.max_turns, join(plan_.kept_tools), plan_.permission_mode);
    return std::nullopt;
  }

  void log_spawn() const {
    const std::string project_dir = text::to_utf8_lossy(plan_.project_dir.string());
    context_.log.info(kLogTarget, "[llm-agentic] spawn claude",
                      {{"command_id", vesk::command::logged_id(command_id_)},
                       {"request_id", payload_.request_id},
                       {"project_id", payload_.project_id},
                       {"model", payload_.model},
                       {"project_dir", project_dir}});
  }

  // The tool started, its standard error read in the background.
  asio::awaitable<Ending> spawn_tool() {
    facts_.command_id = command_id_;
    facts_.model = payload_.model;
    // A folder that is not there (or a link to nothing) is said to be
    // missing; the system's own word for it would read as a tool it cannot
    // find. Nothing starts in a folder that was not checked.
    if (!plan_.working_dir || !plan_.working_folder) {
      co_return spawn_failed("project folder missing: " + text::to_utf8_lossy(plan_.project_dir.string()));
    }

    Result<platform::process::HeldProgram> tool = coding_agent::tool_program(config_.claude_bin);
    if (!tool.ok()) co_return spawn_failed(tool.error().message());
    // Attended: the tool and everything it starts end with the turn, its
    // time-out, the agent's stop and the agent itself.
    platform::process::SpawnOptions options(platform::process::StartKind::Attended);
    options.program = tool->path().string();
    options.held = std::move(tool).value();
    options.args = argv_;
    options.env = build_child_env(context_.environment ? *context_.environment : coding_agent::tool_environment(),
                                  config_.oauth_token);
    // The folder that was checked, held since, not its name: a folder
    // renamed aside and a link put in its place since cannot move the
    // start. The child enters it through its own copy of the descriptor,
    // before it closes every descriptor it does not keep.
    options.cwd = "/proc/self/fd/" + std::to_string(plan_.working_folder->get());
    options.stdin_mode = platform::process::Stdio::Pipe;
    options.new_process_group = true;

    auto executor = co_await asio::this_coro::executor;
    auto spawned = AsyncChild::spawn(executor, options);
    // The child has its environment now; this copy of the token goes.
    coding_agent::wipe_token_entries(*options.env);
    if (!spawned.ok()) co_return spawn_failed(spawned.error().message());
    child_ = std::move(spawned).value();

    asio::co_spawn(executor, read_stderr(child_.take_stderr(), stderr_task_, sleeper_),
                   asio::bind_cancellation_slot(stderr_task_->cancel.slot(), [](std::exception_ptr) {}));
    co_return std::nullopt;
  }

  handlers::HandlerOutput spawn_failed(const std::string& error) {
    state_.add_error("spawn error: " + error);
    facts_.exit_code = -1;
    facts_.duration_ms = elapsed_ms();
    facts_.finish_reason = FinishReason::Error;
    context_.log.warn(kLogTarget, "[llm-agentic] claude spawn failed: " + error,
                      {{"command_id", vesk::command::logged_id(command_id_)}});
    return handlers::Rejected{"llm.agentic_turn spawn failed: " + error, finish_turn_result(facts_, state_)};
  }

  // The tool's input and output, raced against the time limit and the
  // interrupt.
  asio::awaitable<void> run_until_exit_limit_or_interrupt() {
    out_ = child_.take_stdout();
    auto tool = run_tool(child_.take_stdin(), build_input_line(payload_.user_message), command_id_, context_.log, out_,
                         child_, state_, sleeper_);
    auto run = bounded_run(std::move(tool), config_.turn_timeout, sleeper_, timed_out_);
    auto interrupt = watcher_->changed();
    auto first = co_await runtime::first_of(std::move(run), std::move(interrupt));
    if (first.index() == 0) {
      status_ = std::get<0>(std::move(first));
    } else {
      interrupted_ = true;
    }
  }

  // An interrupted or overdue tool is killed; else its exit code is kept.
  asio::awaitable<void> settle_exit() {
    if (interrupted_) {
      context_.log.warn(kLogTarget, "[llm-agentic] interrupted by sovereign cancel — killing claude subtree",
                        {{"command_id", vesk::command::logged_id(command_id_)}, {"request_id", payload_.request_id}});
      state_.add_error("interrupted: sovereign cancel");
      child_.kill();
      co_await child_.wait();
    } else if (timed_out_) {
      state_.add_error("turn-timeout: cap=" + std::to_string(config_.turn_timeout->count()) + "ms");
      child_.kill();
      co_await child_.wait();
    } else if (status_ && status_->code) {
      exit_code_ = *status_->code;
    } else {
      state_.add_error("wait error: " + (status_ ? status_->describe() : std::string("exit status unknown")));
    }
  }

  // Standard error, waited for a short grace at most.
  asio::awaitable<void> collect_stderr() {
    auto done = stderr_task_->done.wait();
    auto grace = runtime::until_passed(sleeper_, kStderrGrace);
    auto first = co_await runtime::first_of(std::move(done), std::move(grace));
    std::string_view err;
    if (first.index() == 0 && !stderr_task_->failed) {
      // Nothing when the stream was not UTF-8.
      err = stderr_task_->text.text().value_or(std::string_view());
    } else if (first.index() != 0) {
      stderr_task_->cancel.emit(asio::cancellation_type::terminal);
    }
    const std::string_view trimmed = text::trim_unicode_white_space(err);
    if (!trimmed.empty()) state_.add_error("stderr: " + std::string(text::first_chars(trimmed, kStderrChars)));
  }

  handlers::HandlerOutput answer() {
    facts_.exit_code = exit_code_;
    facts_.duration_ms = state_.duration_ms != 0 ? state_.duration_ms : elapsed_ms();
    facts_.commit = find_commit(state_.final_text);
    facts_.finish_reason = decide_finish_reason(exit_code_, state_);
    json::Value result = finish_turn_result(facts_, state_);

    context_.log.info(kLogTarget, "[llm-agentic] complete",
                      {{"command_id", vesk::command::logged_id(command_id_)},
                       {"request_id", payload_.request_id},
                       {"duration_ms", facts_.duration_ms},
                       {"cost_usd", state_.cost_usd},
                       {"tool_call_count", state_.tool_call_count},
                       {"exit_code", exit_code_},
                       {"finish_reason", finish_reason_text(facts_.finish_reason)},
                       {"timed_out", timed_out_},
                       {"commit_sha", facts_.commit.value_or("")},
                       {"errors", state_.error_count}});

    if (facts_.finish_reason == FinishReason::Error) {
      return handlers::Rejected{"llm.agentic_turn finishReason=error (exit " + std::to_string(exit_code_) + ")",
                                std::move(result)};
    }
    return handlers::Completed{std::move(result)};
  }

  const TurnContext& context_;
  const coding_agent::AgenticTurnConfig& config_;
  runtime::Sleeper& sleeper_;
  const LlmAgenticTurnPayload payload_;
  const std::string command_id_;
  TurnPlan plan_;
  std::vector<std::string> argv_;
  std::chrono::steady_clock::time_point start_{};
  // Subscribed before the tool starts, so an interrupt sent while it starts
  // still ends the turn.
  std::optional<console_interrupt::InterruptWatcher> watcher_;
  TurnStreamState state_;
  TurnFacts facts_;
  AsyncChild child_;
  std::shared_ptr<StderrTask> stderr_task_ = std::make_shared<StderrTask>();
  AsyncPipe out_;
  bool timed_out_ = false;
  bool interrupted_ = false;
  std::optional<ExitStatus> status_;
  int exit_code_ = -1;
};

}  // namespace

asio::awaitable<handlers::HandlerOutput> run_turn(const TurnContext& context, LlmAgenticTurnPayload payload,
                                                  std::string command_id) {
  TurnRun turn(context, std::move(payload), std::move(command_id));
  auto running = turn.run();
  co_return co_await std::move(running);
}

}  // namespace vesk::llm_agentic
