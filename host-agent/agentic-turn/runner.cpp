#include "host-agent/agentic-turn/runner.h"

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log/log.h"
#include "base/runtime/sync.h"
#include "base/text/utf8.h"
#include "host-agent/agentic-turn/plan.h"
#include "host-agent/agentic-turn/stream.h"
#include "host-agent/coding-agent/bounded_text.h"
#include "platform/env/env.h"
#include "platform/process/async_child.h"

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

asio::awaitable<void> read_stderr(AsyncPipe pipe, std::shared_ptr<StderrTask> task) {
  std::array<char, 16384> buf{};
  try {
    for (;;) {
      auto n = co_await pipe.read_some(buf.data(), buf.size());
      if (!n.ok()) {
        task->failed = true;
        break;
      }
      if (n.value() == 0) break;
      task->text.feed(std::string_view(buf.data(), n.value()));
    }
  } catch (const std::exception&) {
    task->failed = true;
  }
  task->done.set();
}

// Reads the output to its end, then waits for the tool to exit.
asio::awaitable<std::optional<ExitStatus>> read_then_wait(AsyncPipe& out, AsyncChild& child, TurnStreamState& state) {
  StreamReader reader(state);
  std::vector<char> buf(65536);
  for (;;) {
    auto n = co_await out.read_some(buf.data(), buf.size());
    if (!n.ok()) {
      reader.read_failed(n.error().message());
      // A broken descriptor cannot be drained; the exit decides the rest.
      break;
    }
    if (n.value() == 0) {
      reader.finish();
      break;
    }
    reader.feed(std::string_view(buf.data(), n.value()));
  }
  ExitStatus status = co_await child.wait();
  co_return status;
}

// Hands the tool its one input line, then closes its input. When the line
// is written it waits to be cancelled: only the end of the output and of
// the process ends the run, never the input side alone.
asio::awaitable<void> feed_input(AsyncPipe in, std::string line, std::string_view command_id) {
  auto written = co_await in.write_all(line);
  if (!written.ok()) {
    log::warn(kLogTarget, "[llm-agentic] stdin write failed: " + written.error().message(),
              {{"command_id", std::string(command_id)}});
  }
  in.close();
  runtime::AsyncEvent never;
  co_await never.wait();
}

// The input is written beside the output reading, in the same race against
// the time limit and the interrupt: a tool that never reads its input (a
// line longer than the pipe holds) cannot hold the turn.
asio::awaitable<std::optional<ExitStatus>> run_tool(AsyncPipe in, std::string line, std::string_view command_id,
                                                    AsyncPipe& out, AsyncChild& child, TurnStreamState& state) {
  auto feeding = feed_input(std::move(in), std::move(line), command_id);
  auto reading = read_then_wait(out, child, state);
  auto first = co_await runtime::first_of(std::move(reading), std::move(feeding));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;  // not reached: the input side ends only when cancelled
}

asio::awaitable<std::optional<ExitStatus>> bounded_run(asio::awaitable<std::optional<ExitStatus>> run,
                                                       std::optional<std::chrono::milliseconds> limit,
                                                       runtime::Sleeper& sleeper, bool& timed_out) {
  if (!limit || *limit > kLongestLimit) co_return co_await std::move(run);
  auto sleep = sleeper.sleep_for(*limit);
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

asio::awaitable<handlers::HandlerOutput> run_turn(const TurnContext& context, LlmAgenticTurnPayload payload,
                                                  std::string command_id) {
  const auto& config = *context.config;
  auto planned = plan_turn(config, payload);
  if (!planned.ok()) {
    const Error& e = planned.error();
    if (e.is(TurnErrc::AuthorityDenied)) {
      const std::string* text = e.detail<std::string>();
      log::warn(kLogTarget, "[llm-agentic] authority denied: " + (text ? *text : e.message()),
                {{"command_id", command_id}, {"request_id", payload.request_id}});
    }
    co_return handlers::Denied{e.message()};
  }
  TurnPlan plan = std::move(planned).value();
  if (!plan.dropped_tools.empty()) {
    log::warn(kLogTarget, "[llm-agentic] dropped out-of-ceiling tools (escalation blocked): " + join(plan.dropped_tools),
              {{"command_id", command_id}, {"request_id", payload.request_id}});
  }
  const auto argv = build_argv(payload, plan.project_dir, plan.requested_dirs, config.max_budget_usd,
                               config.max_turns, join(plan.kept_tools), plan.permission_mode);

  runtime::Sleeper& sleeper = *context.sleeper;
  const auto start = sleeper.clock().steady_now();
  auto elapsed_ms = [&] {
    const auto d = sleeper.clock().steady_now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  const std::string project_dir = text::to_utf8_lossy(plan.project_dir.string());
  log::info(kLogTarget, "[llm-agentic] spawn claude",
            {{"command_id", command_id},
             {"request_id", payload.request_id},
             {"project_id", payload.project_id},
             {"model", payload.model},
             {"project_dir", project_dir}});

  auto watcher = context.interrupt->subscribe();

  platform::process::SpawnOptions options;
  options.program = config.claude_bin;
  options.search_path = true;
  options.args = argv;
  options.env =
      build_child_env(context.environment ? *context.environment : platform::env::entries(), config.oauth_token);
  // The folder that was checked, not its name: a link swapped in since
  // cannot move the start.
  options.cwd = plan.working_dir.value_or(plan.project_dir);
  options.stdin_mode = platform::process::Stdio::Pipe;
  options.new_process_group = true;

  TurnStreamState state;
  TurnFacts facts;
  facts.command_id = command_id;
  facts.model = payload.model;

  auto executor = co_await asio::this_coro::executor;
  auto spawned = AsyncChild::spawn(executor, options);
  // The child has its environment now; this copy of the token goes.
  coding_agent::wipe_token_entries(*options.env);
  if (!spawned.ok()) {
    const std::string error = spawned.error().message();
    state.add_error("spawn error: " + error);
    facts.exit_code = -1;
    facts.duration_ms = elapsed_ms();
    facts.finish_reason = FinishReason::Error;
    log::warn(kLogTarget, "[llm-agentic] claude spawn failed: " + error, {{"command_id", command_id}});
    co_return handlers::Rejected{"llm.agentic_turn spawn failed: " + error, finish_turn_result(facts, state)};
  }
  AsyncChild child = std::move(spawned).value();

  auto stderr_task = std::make_shared<StderrTask>();
  asio::co_spawn(executor, read_stderr(child.take_stderr(), stderr_task),
                 asio::bind_cancellation_slot(stderr_task->cancel.slot(), [](std::exception_ptr) {}));

  AsyncPipe out = child.take_stdout();
  bool timed_out = false;
  bool interrupted = false;
  std::optional<ExitStatus> status;
  {
    auto tool = run_tool(child.take_stdin(), build_input_line(payload.user_message), command_id, out, child, state);
    auto run = bounded_run(std::move(tool), config.turn_timeout, sleeper, timed_out);
    auto interrupt = watcher.changed();
    auto first = co_await runtime::first_of(std::move(run), std::move(interrupt));
    if (first.index() == 0) {
      status = std::get<0>(std::move(first));
    } else {
      interrupted = true;
    }
  }

  int exit_code = -1;
  if (interrupted) {
    log::warn(kLogTarget, "[llm-agentic] interrupted by sovereign cancel — killing claude subtree",
              {{"command_id", command_id}, {"request_id", payload.request_id}});
    state.add_error("interrupted: sovereign cancel");
    child.kill();
    co_await child.wait();
  } else if (timed_out) {
    state.add_error("turn-timeout: cap=" + std::to_string(config.turn_timeout->count()) + "ms");
    child.kill();
    co_await child.wait();
  } else if (status && status->code) {
    exit_code = *status->code;
  } else {
    state.add_error("wait error: " + (status ? status->describe() : std::string("exit status unknown")));
  }

  {
    auto done = stderr_task->done.wait();
    auto grace = sleeper.sleep_for(kStderrGrace);
    auto first = co_await runtime::first_of(std::move(done), std::move(grace));
    std::string_view err;
    if (first.index() == 0 && !stderr_task->failed) {
      // Nothing when the stream was not UTF-8.
      err = stderr_task->text.text().value_or(std::string_view());
    } else if (first.index() != 0) {
      stderr_task->cancel.emit(asio::cancellation_type::terminal);
    }
    const std::string_view trimmed = text::trim_unicode_white_space(err);
    if (!trimmed.empty()) state.add_error("stderr: " + std::string(text::first_chars(trimmed, kStderrChars)));
  }

  facts.exit_code = exit_code;
  facts.duration_ms = state.duration_ms != 0 ? state.duration_ms : elapsed_ms();
  facts.commit = find_commit(state.final_text);
  facts.finish_reason = decide_finish_reason(exit_code, state);
  json::Value result = finish_turn_result(facts, state);

  log::info(kLogTarget, "[llm-agentic] complete",
            {{"command_id", command_id},
             {"request_id", payload.request_id},
             {"duration_ms", facts.duration_ms},
             {"cost_usd", state.cost_usd},
             {"tool_call_count", state.tool_call_count},
             {"exit_code", exit_code},
             {"finish_reason", finish_reason_text(facts.finish_reason)},
             {"timed_out", timed_out},
             {"commit_sha", facts.commit.value_or("")},
             {"errors", state.error_count}});

  if (facts.finish_reason == FinishReason::Error) {
    co_return handlers::Rejected{"llm.agentic_turn finishReason=error (exit " + std::to_string(exit_code) + ")",
                                 std::move(result)};
  }
  co_return handlers::Completed{std::move(result)};
}

}  // namespace vesk::llm_agentic
