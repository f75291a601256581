#pragma once
// The coding-agent check at start: the workspace must hold a projects
// folder, and the tool must be installed and logged in. It runs once per
// process, inside the daemon's start-up, which waits for it; only when it
// passes is the kind "llm.agentic_turn" advertised and handled and the
// console interrupt listener started. There is no retry: a user who logs the
// tool in restarts the agent. Include only from async code.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/runtime/sleep.h"
#include "base/secret/secret_text.h"
#include "host-agent/coding-agent/config.h"
#include "platform/fd/unique_fd.h"
#include "platform/process/trusted_program.h"

namespace vesk::coding_agent {

// Each error's message is the whole failure text the start-up logs.
// ToolNotFound: no coding tool where the judge looks.
enum class CodingAgentErrc { ProjectsDirMissing, NotLoggedIn, AuthUnverified, ToolNotFound };
constexpr std::string_view error_domain(CodingAgentErrc) { return "coding_agent"; }

// How long the login probe may take, from its start to its exit with both
// output streams read to their end; then it is killed.
inline constexpr std::chrono::seconds kProbeTimeLimit{30};

// Output kept of each of the probe's streams; the rest is read and dropped
// so the tool never blocks on a full pipe.
inline constexpr std::size_t kProbeOutputLimit = 1 << 20;

struct PreflightContext {
  // Reads VESK_VLLM_PREFLIGHT_AUTH (and, in check_at_start, the settings).
  EnvLookup env;
  // Times the probe's limit.
  runtime::Sleeper& sleeper;
  // The tool's environment before the probe's own changes, as "NAME=value"
  // entries; nothing: tool_environment().
  std::optional<std::vector<std::string>> environment;
};

// The environment the tool is started from, at the check and at each turn,
// before their own changes (NO_COLOR, the token): the small one every child
// gets (PATH, LANG, HOME: its login lives in the home), the folder it
// keeps its login in when the agent was told one (CLAUDE_CONFIG_DIR) and the
// proxy the agent goes out through, which the tool needs to reach its
// service. Never the rest of the agent's own: the device's id and bootstrap
// token, the gateway's address, the state paths, its settings.
std::vector<std::string> tool_environment();

// What the tool is started from: CLAUDE_BIN (a path, or a name looked up
// on the agent's PATH), judged as every program the agent starts as its
// own user is (platform/process/trusted_program.h): refused with "the coding
// tool <bin> would run as the agent's user (uid=<n>), but <entry> <why>:
// install it where only root or the agent's user may change it (owned by
// one of them, not writable by group or others, up to /)". Held open: the
// start runs what was judged. A tool that is not there is refused
// (CodingAgentErrc::ToolNotFound): "the
// coding tool <bin> not found" (a bare name: "... not found on the agent's
// PATH, in the folders only root or the agent's user may change"); nothing
// else of that name, in the working folder or anywhere, is started instead.
Result<platform::process::HeldProgram> tool_program(const std::string& claude_bin);

// The check, in order:
// 1. workspace_root/projects must be an existing folder (links followed;
//    a relative root counts from the working folder), else
//    ProjectsDirMissing "workspace projects dir not found: <path> (set
//    VESK_WORKSPACE_ROOT to a checkout containing projects/<id>)".
// 2. The tool judged (tool_program): refused, the check fails with that
//    error. VESK_VLLM_PREFLIGHT_AUTH exactly "0": passes without running
//    anything (a tool not found included: each turn is then refused as not
//    found).
// 3. Runs claude_bin (tool_program: refused there, the check fails with
//    AuthUnverified and the refusal's text) directly, no
//    shell, with "--print --model haiku --output-format json
//    'preflight: reply ok'", empty input, NO_COLOR=1, without CLAUDECODE,
//    NODE_OPTIONS and VSCODE_INSPECTOR_OPTIONS, and with
//    CLAUDE_CODE_OAUTH_TOKEN when a token is held; kProbeTimeLimit.
// 4. Its output "<stdout>\n<stderr>" in lower case saying "not logged in",
//    "please run /login", or both "\"is_error\":true" and "login", fails
//    with NotLoggedIn whatever the exit code; any other trouble (start
//    failure, time-out, non-zero exit) fails with AuthUnverified.
boost::asio::awaitable<Result<void>> preflight(const AgenticTurnConfig& config, const PreflightContext& context);

// The daemon's start-up step. Without a workspace root: nothing is read,
// run or logged, and the result is empty (the kind is neither advertised nor
// registered). Otherwise it reads the settings, awaits the preflight and
// logs (target "vesk_drovane_host_agent_nq") either INFO "llm.agentic_turn
// preflight OK — advertising the kind" (workspace_root, claude_bin) and
// returns the settings, or ERROR "llm.agentic_turn DISABLED — preflight
// failed: <failure text>" and returns nothing. A build that cannot serve the
// kind (`servable` false) says so instead of claiming it advertises it: INFO
// "llm.agentic_turn preflight OK — not advertised: this build has no handler
// for the kind" (same fields).
// The root is taken by value: the check runs after the call has returned,
// when a temporary the caller passed is gone.
boost::asio::awaitable<std::optional<AgenticTurnConfig>> check_at_start(
    std::optional<std::filesystem::path> workspace_root, std::vector<std::string> allowed_dirs,
    SharedSecretText coding_agent_token, const PreflightContext& context, bool servable = true);

// INFO "llm.agentic_turn handler enabled" (allowed_dirs, turn_timeout): the
// line the registration writes right before it registers the handler.
void log_handler_enabled(const AgenticTurnConfig& config);

}  // namespace vesk::coding_agent
