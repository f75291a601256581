/*
 * Runs the start-up check against real shell scripts that play the coding tool, and compares the
 * exact failure texts and log lines. Workspace makes the folder tree and the scripts; PreflightRun
 * drives the coroutine on a test loop until its result appears. run_preflight joins the two for
 * the plain cases, and check does the same one level up for check_at_start. Time limits are
 * measured by the loop's own sleeper, which a test moves forward by hand, so thirty seconds pass
 * without waiting for them.
 */
#include "host-agent/coding-agent/preflight.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "tests/support/log_capture.h"
#include "tests/support/loop_harness.h"
#include "tests/support/proc_stat.h"
#include "tests/support/temp_dir.h"

namespace vesk::coding_agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The map is moved into the function it returns, so the lookup depends on nothing of the caller's.
// A name set to "" is found and gives "", which is not the same as a name that is missing.
EnvLookup lookup(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// A workspace with its projects folder and a place for fake tools.
struct Workspace {
  testing::TempDir dir;
  Workspace() { std::filesystem::create_directories(dir / "ws/projects"); }

  // Writes an executable shell script and returns its path.
  std::string tool(const std::string& name, const std::string& body) const {
    // Mode 0755 does more than make the script runnable: tool_program refuses a file that group or
    // others may write.
    const auto path = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  // Sets the two fields the check needs and leaves the others at their defaults, so no token is
  // held unless a test adds one.
  AgenticTurnConfig config(std::string claude_bin) const {
    AgenticTurnConfig c;
    c.workspace_root = dir / "ws";
    c.claude_bin = std::move(claude_bin);
    return c;
  }
};

struct PreflightRun {
  testing::LoopHarness bench;
  // Empty until the coroutine has finished; the loop waits on exactly this.
  std::optional<Result<void>> result;

  // Both arguments are captured by reference and used after start has returned, so the caller
  // keeps them alive until finish.
  void start(const AgenticTurnConfig& config, const PreflightContext& context) {
    bench.spawn([this, &config, &context]() -> asio::awaitable<void> {
      auto checking = preflight(config, context);
      result.emplace(co_await std::move(checking));
    });
  }
  Result<void> finish() {
    // The 20 seconds bound a check that hangs. The test is then marked failed and a plain error is
    // returned, so the empty result is never read.
    EXPECT_TRUE(bench.run_until([&] { return result.has_value(); }, 20s));
    return result ? std::move(*result) : Result<void>(Error::plain("preflight never finished"));
  }
};

// The two environments differ: env is what the agent's own settings lookup sees, environment is
// what the tool is started with. The fixed PATH lets the scripts find their commands whatever the
// test machine has set. Neither decides where a bare tool name is searched.
Result<void> run_preflight(const AgenticTurnConfig& config, std::map<std::string, std::string> env = {},
                           std::optional<Strings> environment = Strings{"PATH=/usr/bin:/bin"}) {
  PreflightRun run;
  // The context refers to the sleeper inside run, so run is declared first and outlives it.
  PreflightContext context{lookup(std::move(env)), run.bench.sleeper(), std::move(environment)};
  run.start(config, context);
  return run.finish();
}

// Gives a passed check a text of its own, so an unexpected pass shows up plainly in a comparison.
std::string failure(const Result<void>& r) { return r.ok() ? "(passed)" : r.error().message(); }

// Starts with the ")" that closes the parenthesis opened before the detail, so the expected texts
// are built by putting this straight after the detail.
constexpr const char* kBypassHint = ") — fix the claude install/login or set VESK_VLLM_PREFLIGHT_AUTH=0 to bypass";

TEST(CodingAgentPreflight, VerdictFromTheToolsWordsBeforeItsExitCode) {
  // 16 characters of words and 200 of X make 216. The message keeps 160, so 144 of the X survive,
  // in lower case. The script adds blanks around the text, which must not count towards the 160.
  const std::string long_text = "Upstream ERROR: " + std::string(200, 'X');
  struct Case {
    std::string body;
    std::string want;  // "" = passes; "login" = not logged in
  };
  // The accented row proves two things: the capitals É and À are lowered as well, and the newline
  // between stdout and stderr shows in the message. In the kill row the output is empty, so after
  // trimming nothing follows "None: ".
  const Case cases[] = {
      {"echo 'Not logged in' >&2\nexit 0", "login"},
      {"echo 'Please run /login' >&2\nexit 1", "login"},
      {"echo '{\"is_error\":true,\"result\":\"Invalid API key - please log in: login required\"}'\nexit 1", "login"},
      {"echo '{\"type\":\"result\",\"is_error\":false,\"result\":\"ok\"}'\nexit 0", ""},
      {"echo '{\"is_error\":true,\"result\":\"Rate Limited\"}'\nexit 1",
       "claude auth could not be verified (claude exit Some(1): {\"is_error\":true,\"result\":\"rate limited\"}" +
           std::string(kBypassHint)},
      {"echo '  " + long_text + "  ' >&2\nexit 2",
       "claude auth could not be verified (claude exit Some(2): " +
           ("upstream error: " + std::string(200, 'x')).substr(0, 160) + kBypassHint},
      {"printf 'Caf\\303\\211 ' \nprintf '\\303\\200 bient\\303\\264t' >&2\nexit 3",
       "claude auth could not be verified (claude exit Some(3): caf\xC3\xA9 \n\xC3\xA0 bient\xC3\xB4t" +
           std::string(kBypassHint)},
      {"kill -9 $$", "claude auth could not be verified (claude exit None: )" + std::string(kBypassHint).substr(1)},
      // A stream that is not UTF-8 contributes nothing, not even its valid part.
      {"printf '\\377 Not logged in'\nexit 1", "claude auth could not be verified (claude exit Some(1): " +
                                                    std::string(kBypassHint)},
      {"printf 'OK'\nprintf 'warn \\377' >&2\nexit 2",
       "claude auth could not be verified (claude exit Some(2): ok" + std::string(kBypassHint)},
      {"printf '\\377'\necho 'Not logged in' >&2\nexit 1", "login"},
  };
  Workspace ws;
  int n = 0;
  for (const auto& c : cases) {
    // The scripts are named claude-0, claude-1 and so on, and the login message has to quote the
    // path of the very one that ran.
    const auto bin = ws.tool("claude-" + std::to_string(n++), c.body);
    const auto result = run_preflight(ws.config(bin));
    if (c.want.empty()) {
      EXPECT_TRUE(result.ok()) << c.body << ": " << failure(result);
    } else if (c.want == "login") {
      EXPECT_TRUE(!result.ok() && result.error().is(CodingAgentErrc::NotLoggedIn)) << c.body;
      EXPECT_EQ(failure(result), "claude is not logged in — run `claude login` on this device (bin: " + bin + ")");
    } else {
      EXPECT_TRUE(!result.ok() && result.error().is(CodingAgentErrc::AuthUnverified)) << c.body;
      EXPECT_EQ(failure(result), c.want) << c.body;
    }
  }
}

TEST(CodingAgentPreflight, ProbeGetsFixedArgumentsEmptyInputAndACleanedEnvironmentWithTheToken) {
  Workspace ws;
  const auto rec = ws.dir / "rec";
  // The script records its arguments one per line, its environment and its input. cat comes back
  // because the input is already at its end; with an input left open the probe would hang until
  // its limit.
  const auto bin = ws.tool("claude", "printf '%s\\n' \"$@\" > " + (rec.string() + ".args") + "\nenv > " +
                                         (rec.string() + ".env") + "\ncat > " + (rec.string() + ".stdin") +
                                         "\necho ok\n");
  auto config = ws.config(bin);
  config.oauth_token = std::make_shared<const SecretText>("tok-123");
  // Every kind of entry the probe changes is here once: three to remove, an empty NO_COLOR and an
  // old token to replace, and one ordinary entry that has to survive.
  const auto result = run_preflight(config, {},
                                    Strings{"PATH=/usr/bin:/bin", "CLAUDECODE=1", "NODE_OPTIONS=--inspect",
                                            "VSCODE_INSPECTOR_OPTIONS=x", "NO_COLOR=", "KEEP=me",
                                            "CLAUDE_CODE_OAUTH_TOKEN=stale"});
  ASSERT_TRUE(result.ok()) << failure(result);

  EXPECT_EQ(testing::TempDir::read(rec.string() + ".args"),
            "--print\n--model\nhaiku\n--output-format\njson\npreflight: reply ok\n");
  // The file must exist and be empty: a missing file reads as nothing, which does not equal "".
  EXPECT_EQ(testing::TempDir::read(rec.string() + ".stdin"), "");
  const std::string env = testing::TempDir::read(rec.string() + ".env").value_or("");
  for (const char* line : {"NO_COLOR=1\n", "KEEP=me\n", "CLAUDE_CODE_OAUTH_TOKEN=tok-123\n"}) {
    EXPECT_NE(env.find(line), std::string::npos) << line << " in\n" << env;
  }
  // "NO_COLOR=" with a line end right after it finds the inherited empty entry and not the
  // "NO_COLOR=1" expected above.
  for (const char* gone : {"CLAUDECODE", "NODE_OPTIONS", "VSCODE_INSPECTOR_OPTIONS", "stale", "NO_COLOR=\n"}) {
    EXPECT_EQ(env.find(gone), std::string::npos) << gone << " in\n" << env;
  }
}

TEST(CodingAgentPreflight, ToolIsLookedUpOnThePath) {
  Workspace ws;
  ws.tool("bin/claude", "echo '{\"result\":\"ok\"}'\n");
  // Changes the PATH of the test process itself, since tool_program searches that one and not the
  // environment given to the tool.
  testing::ScopedEnv path("PATH", (ws.dir / "bin").string() + ":/usr/bin:/bin");
  EXPECT_TRUE(run_preflight(ws.config("claude")).ok());

  // A tool that is not there is refused by name, and a file of its name in
  // the working folder is never taken for it.
  ws.tool("claude-not-installed", "touch " + (ws.dir / "ran").string() + "\n");
  const std::filesystem::path before = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back straight after the run and
  // before the result is looked at.
  std::filesystem::current_path(ws.dir.path());
  const auto missing = run_preflight(ws.config("claude-not-installed"));
  std::filesystem::current_path(before);
  EXPECT_EQ(failure(missing),
            "the coding tool claude-not-installed not found on the agent's PATH, in the folders only root or the "
            "agent's user may change");
  // The script would have created this file if the copy in the working folder had been started.
  EXPECT_FALSE(std::filesystem::exists(ws.dir / "ran"));
  EXPECT_FALSE(run_preflight(ws.config("")).ok()) << "an empty tool name starts nothing";
}

TEST(CodingAgentPreflight, HangingToolIsKilledAfterThirtySeconds) {
  Workspace ws;
  const auto pid_file = ws.dir / "pid";
  // exec replaces the shell, so the number written is also that of the sleep that has to be
  // killed.
  const auto bin = ws.tool("claude", "echo $$ > " + pid_file.string() + "\nexec sleep 600\n");
  const auto config = ws.config(bin);
  PreflightRun run;
  PreflightContext context{lookup({}), run.bench.sleeper(), Strings{"PATH=/usr/bin:/bin"}};
  run.start(config, context);
  ASSERT_TRUE(run.bench.run_until([&] {
    const auto pid = testing::TempDir::read(pid_file);
    // The line end shows the number was written in full. One sleeper waiting shows the time limit
    // is running; moving the clock before that would not count towards it.
    return pid && !pid->empty() && pid->back() == '\n' && run.bench.sleeper().sleeping() == 1;
  }));
  // The probe numbers its processes in a namespace of its own.
  const pid_t pid = testing::seen_here(std::stoi(*testing::TempDir::read(pid_file)), ::getpid());
  ASSERT_GT(pid, 0);
  // One millisecond short of the 30 seconds nothing may have happened; the next one brings it to
  // 30000 and ends the probe.
  run.bench.advance(29999ms);
  EXPECT_FALSE(run.result.has_value());
  run.bench.advance(1ms);
  const auto result = run.finish();
  EXPECT_EQ(failure(result), "claude auth could not be verified (auth probe timed out" + std::string(kBypassHint));
  // Signal 0 sends nothing and just asks whether the process exists. ESRCH also means it was
  // reaped, because a dead process not yet waited for would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the probe does not outlive the preflight";
}

TEST(CodingAgentPreflight, ProjectsFolderComesFirstAndOnlyExactlyZeroBypassesTheProbe) {
  Workspace ws;
  const auto marker = ws.dir / "ran";
  // Any run leaves the marker and also fails as not logged in, so a bypass that started the tool
  // would be noticed twice over.
  const auto bin = ws.tool("claude", "touch " + marker.string() + "\necho 'Not logged in'\n");

  auto no_projects = ws.config(bin);
  no_projects.workspace_root = ws.dir / "elsewhere";
  // The bypass is set here as well, so this error proves the folder is checked before the bypass
  // is considered.
  EXPECT_EQ(failure(run_preflight(no_projects, {{"VESK_VLLM_PREFLIGHT_AUTH", "0"}})),
            "workspace projects dir not found: " + (ws.dir / "elsewhere/projects").string() +
                " (set VESK_WORKSPACE_ROOT to a checkout containing projects/<id>)");
  EXPECT_FALSE(std::filesystem::exists(marker));

  EXPECT_TRUE(run_preflight(ws.config(bin), {{"VESK_VLLM_PREFLIGHT_AUTH", "0"}}).ok());
  EXPECT_FALSE(std::filesystem::exists(marker)) << "bypassed: nothing ran";

  for (const char* value : {"false", "00", " 0", "1", ""}) {
    const auto result = run_preflight(ws.config(bin), {{"VESK_VLLM_PREFLIGHT_AUTH", value}});
    EXPECT_TRUE(!result.ok() && result.error().is(CodingAgentErrc::NotLoggedIn)) << "'" << value << "'";
    // remove returns true when there was a file to delete, so this both proves the tool ran and
    // clears the marker for the next value.
    EXPECT_TRUE(std::filesystem::remove(marker)) << "'" << value << "' runs the probe";
  }
}

TEST(CodingAgentStartCheck, WithoutAWorkspaceRootNothingIsReadRunOrLogged) {
  testing::LogCapture logs;
  testing::LoopHarness bench;
  int lookups = 0;
  PreflightContext context{[&](const std::string&) -> std::optional<std::string> {
                             ++lookups;
                             return std::nullopt;
                           },
                           bench.sleeper(), std::nullopt};
  // The outer optional says whether the coroutine has finished, the inner one is its answer; one
  // alone could not tell "not done" from "no settings".
  std::optional<std::optional<AgenticTurnConfig>> got;
  bench.spawn([&]() -> asio::awaitable<void> {
    auto checking = check_at_start(std::nullopt, {"/x"}, nullptr, context);
    got.emplace(co_await std::move(checking));
  });
  ASSERT_TRUE(bench.run_until([&] { return got.has_value(); }));
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(logs.text(), "");
}

// Runs check_at_start to its end with the workspace's own root. The tool comes in through
// CLAUDE_BIN in env, as the settings are really read here, and with no answer in time the result
// is empty and the test fails.
std::optional<AgenticTurnConfig> check(const Workspace& ws, std::map<std::string, std::string> env,
                                       bool servable = true) {
  testing::LoopHarness bench;
  PreflightContext context{lookup(std::move(env)), bench.sleeper(), Strings{"PATH=/usr/bin:/bin"}};
  std::optional<std::optional<AgenticTurnConfig>> got;
  const std::optional<std::filesystem::path> root = ws.dir / "ws";
  bench.spawn([&]() -> asio::awaitable<void> {
    auto checking = check_at_start(root, {"/srv/a"}, nullptr, context, servable);
    got.emplace(co_await std::move(checking));
  });
  EXPECT_TRUE(bench.run_until([&] { return got.has_value(); }, 20s));
  return got ? std::move(*got) : std::nullopt;
}

TEST(CodingAgentStartCheck, NotLoggedInDisablesTheKindWithOneErrorLine) {
  Workspace ws;
  // Exit code 0 on purpose: the words alone must disable the kind.
  const auto bin = ws.tool("claude", "echo 'Not logged in' >&2\nexit 0\n");
  testing::LogCapture logs;
  EXPECT_FALSE(check(ws, {{"CLAUDE_BIN", bin}}).has_value());
  EXPECT_EQ(logs.count(" ERROR vesk_drovane_host_agent_nq: llm.agentic_turn DISABLED — preflight failed: claude is "
                       "not logged in — run `claude login` on this device (bin: " +
                       bin + ")"),
            1)
      << logs.text();
  EXPECT_EQ(logs.count("preflight OK"), 0);
}

TEST(CodingAgentStartCheck, BypassedCheckKeepsTheSettingsAndSaysSo) {
  Workspace ws;
  testing::LogCapture logs;
  // No tool has to exist at /opt/claude: with the bypass on, one that is not found is excused. The
  // "+7" shows that the settings are still read when the probe is skipped.
  const auto config = check(ws, {{"VESK_VLLM_PREFLIGHT_AUTH", "0"}, {"CLAUDE_BIN", "/opt/claude"},
                                 {"VESK_VLLM_MAX_TURNS", "+7"}});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->max_turns, 7u);
  EXPECT_EQ(config->allowed_dirs, (Strings{"/srv/a"}));
  EXPECT_EQ(logs.count(" INFO vesk_drovane_host_agent_nq: llm.agentic_turn preflight OK — advertising the kind "
                       "workspace_root=" +
                       (ws.dir / "ws").string() + " claude_bin=/opt/claude"),
            1)
      << logs.text();

  // A build without the handler never claims to advertise the kind.
  logs.clear();
  ASSERT_TRUE(check(ws, {{"VESK_VLLM_PREFLIGHT_AUTH", "0"}, {"CLAUDE_BIN", "/opt/claude"}}, false).has_value());
  EXPECT_EQ(logs.count("advertising the kind"), 0) << logs.text();
  EXPECT_EQ(logs.count(" INFO vesk_drovane_host_agent_nq: llm.agentic_turn preflight OK — not advertised: this "
                       "build has no handler for the kind workspace_root="),
            1)
      << logs.text();

  logs.clear();
  // The timeout was not set in this run, so the line shows the default of 600000 ms.
  log_handler_enabled(*config);
  EXPECT_EQ(logs.count(" INFO vesk_drovane_host_agent_nq: llm.agentic_turn handler enabled "
                       "allowed_dirs=[\"/srv/a\"] turn_timeout=600000ms"),
            1)
      << logs.text();
}

}  // namespace
}  // namespace vesk::coding_agent
