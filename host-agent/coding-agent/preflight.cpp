/*
 * Starts the coding tool once with a tiny prompt and turns its words and exit status into a yes or
 * no on serving turns. check_at_start reads the settings and awaits preflight, which checks the
 * projects folder, has tool_program judge the binary and then awaits probe. probe reads both
 * output streams and waits for the exit side by side under one time limit; judge reduces the
 * result to a verdict, which preflight maps to an error code. The config and the context travel by
 * reference through these coroutines, so the caller keeps both alive until the awaitable has
 * finished.
 */
#include "host-agent/coding-agent/preflight.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <tuple>
#include <variant>
#include <vector>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "base/text/unicode_case.h"
#include "base/text/utf8.h"
#include "host-agent/coding-agent/bounded_text.h"
#include "host-agent/coding-agent/output_pace.h"
#include "platform/env/env.h"
#include "platform/process/async_child.h"
#include "platform/process/process.h"
#include "platform/process/trusted_program.h"

namespace vesk::coding_agent {
namespace {

namespace asio = boost::asio;
namespace process = platform::process;

constexpr std::string_view kTarget = "vesk_drovane_host_agent_nq";

// Variables the tool must not inherit: they would turn it into a nested
// session or a debugged node process.
constexpr std::string_view kRemoved[] = {"NO_COLOR", "CLAUDECODE", "NODE_OPTIONS", "VSCODE_INSPECTOR_OPTIONS"};

// An entry without '=' is its own name: find returns npos and substr then takes the whole text, so
// a bare "CLAUDECODE" is matched as well.
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Wipes the token's entry of a child's environment once the child has it.
struct TokenWipe {
  // A reference to the caller's vector, so the wipe must be destroyed before the options that own
  // it.
  std::optional<std::vector<std::string>>& env;
  ~TokenWipe() {
    if (env) wipe_token_entries(*env);
  }
};

// Old entries are erased before the new ones are appended, so an inherited "NO_COLOR=" or an older
// token cannot stand beside the probe's own. Without a token in hand, an inherited token entry is
// left for the tool to use.
std::vector<std::string> probe_environment(std::vector<std::string> entries, const SharedSecretText& token) {
  std::erase_if(entries, [&](const std::string& e) {
    const std::string_view name = entry_name(e);
    if (token && name == kTokenVariable) return true;
    return std::find(std::begin(kRemoved), std::end(kRemoved), name) != std::end(kRemoved);
  });
  entries.emplace_back("NO_COLOR=1");
  if (token) {
    std::string entry(kTokenVariable);
    entry += '=';
    entry += token->expose();
    // Moved rather than copied, so the vector that TokenWipe goes over holds the one full entry
    // built here.
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A whole stream as text (its first kProbeOutputLimit bytes); nothing when
// reading it failed or it is not UTF-8. Read at the tool's output pace, as
// a turn reads it: a tool writing without end waits on its full pipe for
// the check's time limit instead of keeping the agent reading.
asio::awaitable<std::optional<std::string>> read_whole(process::AsyncPipe& pipe, runtime::Sleeper& sleeper) {
  BoundedText text(kProbeOutputLimit);
  // One budget per call, so a flood on one stream does not slow the reading of the other.
  runtime::BytePace pace(sleeper, kOutputPace);
  std::vector<char> buffer(16384);
  for (;;) {
    auto pacing = pace.before_read();
    co_await std::move(pacing);
    Result<std::size_t> n = co_await pipe.read_some(buffer.data(), buffer.size());
    // A read error throws away what was collected so far; a read of 0 bytes is the normal end of
    // the stream.
    if (!n.ok()) co_return std::nullopt;
    if (*n == 0) break;
    // Charged after the read, when its size is known. A read of 1 byte still costs 8192, so some
    // 1024 such reads use up the 8 MiB burst.
    pace.charge(*n);
    text.feed(std::string_view(buffer.data(), *n));
  }
  const std::optional<std::string_view> whole = text.text();
  if (!whole) co_return std::nullopt;
  // Copied out, because the view refers to text, which ends with this coroutine.
  co_return std::string(*whole);
}

// What one finished run left behind. An empty optional means the stream was unreadable or not
// UTF-8, which differs from a stream that was merely empty, though judge treats both as no words.
struct ProbeRun {
  std::optional<std::string> out;
  std::optional<std::string> err;
  process::ExitStatus status;
};

enum class Verdict { Passed, NotLoggedIn, Failed };

struct ProbeOutcome {
  Verdict verdict = Verdict::Failed;
  std::string detail;  // for Failed
};

// Expects text already in lower case, as the needles are. The last test needs both parts:
// {"is_error":true,"result":"rate limited"} has no "login" in it and is left to the exit status.
bool says_not_logged_in(const std::string& lower) {
  const auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  return has("not logged in") || has("please run /login") || (has("\"is_error\":true") && has("login"));
}

// The newline put between the streams keeps the end of one and the start of the other from forming
// a phrase that neither of them said.
ProbeOutcome judge(const ProbeRun& run) {
  // A stream that could not be read or is not UTF-8 contributes nothing.
  const std::string combined = run.out.value_or("") + "\n" + run.err.value_or("");
  const std::string lower = text::to_lower_unicode(combined);
  // The words come before the exit status: the tool says it is not logged
  // in while exiting with 0.
  if (says_not_logged_in(lower)) return {Verdict::NotLoggedIn, {}};
  // Neither a code nor a signal means the wait itself brought nothing. A tool killed by a signal
  // has no code but does have a signal, so it goes on to the text below and is reported as "None".
  if (!run.status.code && !run.status.signal) {
    return {Verdict::Failed, "wait error: the exit status of the tool could not be collected"};
  }
  // An empty code does not compare equal to 0, so a run ended by a signal cannot pass here.
  if (run.status.code == 0) return {Verdict::Passed, {}};
  const std::string code = run.status.code ? "Some(" + std::to_string(*run.status.code) + ")" : "None";
  // Trimmed before it is cut, so blanks at the start use up none of the 160 characters. The text
  // quoted is the lower-cased one: "Rate Limited" is reported as "rate limited".
  return {Verdict::Failed,
          "claude exit " + code + ": " + truncate_chars(text::trim_unicode_white_space(lower), 160)};
}

}  // namespace

std::vector<std::string> tool_environment() {
  std::vector<std::string> env = process::small_environment();
  // An empty value counts as not set here, unlike the proxy variables below, which are passed on
  // even when empty.
  if (std::optional<std::string> login = platform::env::get(std::string(kLoginFolderVariable));
      login && !login->empty()) {
    env.push_back(std::string(kLoginFolderVariable) + "=" + *login);
  }
  // The tool reaches its service over the network: on a PC that goes out
  // through a proxy it needs the same proxy the agent was given.
  const auto pass = [&env](std::string_view name) {
    if (std::optional<std::string> value = platform::env::get(std::string(name))) {
      env.push_back(std::string(name) + "=" + *value);
    }
  };
  for (std::string_view name : platform::env::kProxyVariableNames) pass(name);
  for (std::string_view name : platform::env::kNoProxyVariableNames) pass(name);
  return env;
}

// Keeps "not there" apart from every other refusal, because preflight forgives only ToolNotFound
// when the check is bypassed.
Result<process::HeldProgram> tool_program(const std::string& claude_bin) {
  // A bare name is looked up on the agent's own PATH.
  const std::optional<std::string> search = platform::env::get("PATH");
  const uid_t self = ::geteuid();
  Result<process::HeldProgram> judged = process::trusted_program(
      claude_bin, search ? std::optional<std::string_view>(*search) : std::nullopt, self);
  if (judged.ok()) return judged;
  if (judged.error().is(process::TrustedProgramErrc::NotFound)) {
    // "claude" is a bare name; "./claude" and "/opt/claude" hold a slash, so the message about
    // them does not mention PATH.
    const bool bare = claude_bin.find('/') == std::string::npos;
    return Error(CodingAgentErrc::ToolNotFound,
                 "the coding tool " + claude_bin + " not found" +
                     (bare ? " on the agent's PATH, in the folders only root or the agent's user may change" : ""));
  }
  return Error(CodingAgentErrc::AuthUnverified,
               "the coding tool " + claude_bin + " would run as the agent's user (uid=" + std::to_string(self) +
                   "), but " + judged.error().message() +
                   ": install it where only root or the agent's user may change it (owned by one of them, not "
                   "writable by group or others, up to /)");
}

namespace {

// Judges the tool again although preflight just did: the program held open there is dropped at
// once, while this one is handed to the start.
asio::awaitable<ProbeOutcome> probe(const AgenticTurnConfig& config, const PreflightContext& context) {
  using namespace asio::experimental::awaitable_operators;

  Result<process::HeldProgram> tool = tool_program(config.claude_bin);
  if (!tool.ok()) co_return ProbeOutcome{Verdict::Failed, tool.error().message()};
  process::SpawnOptions options(process::StartKind::Attended);
  // Read before the move on the next line, after which tool no longer holds a program.
  options.program = tool->path().string();
  options.held = std::move(tool).value();
  options.args = {"--print", "--model", "haiku", "--output-format", "json", "preflight: reply ok"};
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Pipe;
  options.env =
      probe_environment(context.environment ? *context.environment : tool_environment(), config.oauth_token);

  const auto executor = co_await asio::this_coro::executor;
  Result<process::AsyncChild> spawned = [&] {
    // The wipe runs as the lambda returns, whether the start worked or failed. Otherwise the token
    // would stay in this coroutine's options for as long as the probe runs.
    TokenWipe wipe{options.env};
    return process::AsyncChild::spawn(executor, options);
  }();
  if (!spawned.ok()) {
    const Error& e = spawned.error();
    // The cause is preferred, since it carries the reason underneath the start's own message.
    const std::string reason = e.cause() ? e.cause()->message() : e.message();
    co_return ProbeOutcome{Verdict::Failed, "spawn failed (is claude installed + on PATH?): " + reason};
  }
  // Dropped on every way out of here, which kills the tool if it still runs.
  process::AsyncChild child = std::move(*spawned);
  process::AsyncPipe out = child.take_stdout();
  process::AsyncPipe err = child.take_stderr();

  // These awaitables do nothing until awaited. Both pipes have to be read at the same time: a tool
  // filling stderr while only stdout was read would block and never exit.
  auto reading_out = read_whole(out, context.sleeper);
  auto reading_err = read_whole(err, context.sleeper);
  auto exiting = child.wait();
  auto limit = runtime::until_passed(context.sleeper, kProbeTimeLimit);
  // The left side needs both streams at their end and the exit, so a tool that exits while a child
  // of its own holds a pipe open still runs into the limit. Whichever side finishes first cancels
  // the other, and index 1 is the limit.
  auto first = co_await ((std::move(reading_out) && std::move(reading_err) && std::move(exiting)) || std::move(limit));
  if (first.index() == 1) co_return ProbeOutcome{Verdict::Failed, "auth probe timed out"};

  // The && chain gives one flat tuple in the order it was written: stdout, stderr, exit status.
  auto& [got_out, got_err, status] = std::get<0>(first);
  co_return judge(ProbeRun{std::move(got_out), std::move(got_err), status});
}

// Writes {"/a", "/b"} as ["/a", "/b"] and an empty list as []. A size above 1 means something
// already follows the bracket, so a comma is due.
std::string describe_dirs(const std::vector<std::string>& dirs) {
  std::string out = "[";
  for (const auto& d : dirs) {
    if (out.size() > 1) out += ", ";
    out += text::debug_quote(d);
  }
  return out + "]";
}

}  // namespace

asio::awaitable<Result<void>> preflight(const AgenticTurnConfig& config, const PreflightContext& context) {
  const std::filesystem::path projects = config.workspace_root / "projects";
  std::error_code ec;
  // The error_code form gives false for a missing or unreachable path instead of throwing out of
  // the coroutine.
  if (!std::filesystem::is_directory(projects, ec)) {
    co_return Error(CodingAgentErrc::ProjectsDirMissing,
                    "workspace projects dir not found: " + projects.string() +
                        " (set VESK_WORKSPACE_ROOT to a checkout containing projects/<id>)");
  }
  // Judged even when the probe is skipped: no turn could start it either.
  const bool bypassed = context.env("VESK_VLLM_PREFLIGHT_AUTH") == "0";
  if (Result<process::HeldProgram> tool = tool_program(config.claude_bin); !tool.ok()) {
    // The bypass excuses a missing tool and nothing else: one that is present but refused still
    // fails the check.
    if (!(bypassed && tool.error().is(CodingAgentErrc::ToolNotFound))) co_return std::move(tool).error();
  }
  if (bypassed) co_return ok();

  auto probing = probe(config, context);
  const ProbeOutcome outcome = co_await std::move(probing);
  switch (outcome.verdict) {
    case Verdict::Passed:
      co_return ok();
    case Verdict::NotLoggedIn:
      co_return Error(CodingAgentErrc::NotLoggedIn, "claude is not logged in — run `claude login` on this device (bin: " +
                                                        config.claude_bin + ")");
    case Verdict::Failed:
      break;
  }
  co_return Error(CodingAgentErrc::AuthUnverified,
                  "claude auth could not be verified (" + outcome.detail +
                      ") — fix the claude install/login or set VESK_VLLM_PREFLIGHT_AUTH=0 to bypass");
}

asio::awaitable<std::optional<AgenticTurnConfig>> check_at_start(
    std::optional<std::filesystem::path> workspace_root, std::vector<std::string> allowed_dirs,
    SharedSecretText coding_agent_token, const PreflightContext& context, bool servable) {
  // Returns before read_config, so not a single variable is looked up.
  if (!workspace_root) co_return std::nullopt;
  AgenticTurnConfig config =
      read_config(*workspace_root, std::move(allowed_dirs), std::move(coding_agent_token), context.env);
  auto checking = preflight(config, context);
  Result<void> checked = co_await std::move(checking);
  if (!checked.ok()) {
    log::error(kTarget, "llm.agentic_turn DISABLED — preflight failed: " + checked.error().message());
    co_return std::nullopt;
  }
  log::info(kTarget,
            servable ? "llm.agentic_turn preflight OK — advertising the kind"
                     : "llm.agentic_turn preflight OK — not advertised: this build has no handler for the kind",
            {{"workspace_root", config.workspace_root.string()}, {"claude_bin", config.claude_bin}});
  co_return config;
}

void log_handler_enabled(const AgenticTurnConfig& config) {
  // 600000 is written as "600000ms"; a config without a limit gives "none".
  const std::string timeout = config.turn_timeout ? std::to_string(config.turn_timeout->count()) + "ms" : "none";
  log::info(kTarget, "llm.agentic_turn handler enabled",
            {{"allowed_dirs", describe_dirs(config.allowed_dirs)}, {"turn_timeout", timeout}});
}

}  // namespace vesk::coding_agent
