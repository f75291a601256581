#include "host-agent/agentic-turn/runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/runtime/sleep.h"
#include "host-agent/agentic-turn/handler.h"
#include "json/core/reader.h"
#include "tests/support/held_process.h"
#include "tests/support/proc_stat.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::llm_agentic {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TurnRun : public ::testing::Test {
 protected:
  TurnRun() {
    config_ = coding_agent::read_config(dir_.path(), {}, std::make_shared<const SecretText>("tok-123"),
                                        [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    config_.claude_bin = VESK_FAKE_CLAUDE;
    config_.turn_timeout = std::nullopt;
    std::filesystem::create_directories(dir_.path() / "projects" / "app");
    std::filesystem::create_directories(record_);
  }

  handlers::HandlerOutput run(const std::string& scenario, std::vector<std::string> extra_env = {},
                              LlmAgenticTurnPayload p = payload()) {
    TurnContext ctx;
    ctx.config = &config_;
    ctx.interrupt = interrupt_.get();
    ctx.sleeper = &runtime::real_sleeper();
    ctx.environment = {"PATH=/usr/bin:/bin", "CLAUDECODE=1", "NODE_OPTIONS=--x", "VSCODE_INSPECTOR_OPTIONS=y",
                       "NO_COLOR=0", "FAKE_CLAUDE_RECORD=" + record_.string(), "FAKE_CLAUDE_SCENARIO=" + scenario};
    for (auto& e : extra_env) ctx.environment->push_back(std::move(e));
    return testing::run_async(run_turn(ctx, std::move(p), "cmd-7"));
  }

  static LlmAgenticTurnPayload payload() {
    LlmAgenticTurnPayload p;
    p.request_id = "r";
    p.project_id = "app";
    p.model = "sonnet";
    p.user_message = "hi";
    return p;
  }

  std::filesystem::path lines(const std::string& text) { return dir_.write("lines.txt", text); }

  testing::TempDir dir_;
  std::filesystem::path record_ = dir_.path() / "record";
  coding_agent::AgenticTurnConfig config_;
  std::shared_ptr<console_interrupt::InterruptSender> interrupt_ = console_interrupt::interrupt_channel_new();
};

TEST_F(TurnRun, CompletedTurnPassesArgumentsEnvironmentFolderAndInput) {
  const auto file = lines(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read"},{"type":"text","text":"did commit `ABCDEF1`"}]}})"
      "\nhello\n");
  auto p = payload();
  p.allowed_tools = "Read Bash(rm -rf /)";
  auto out = run("lines", {"FAKE_CLAUDE_LINES=" + file.string(), "FAKE_CLAUDE_STDERR=warning"}, p);
  ASSERT_TRUE(std::holds_alternative<handlers::Completed>(out));
  const auto& r = std::get<handlers::Completed>(out).result.as_object();
  EXPECT_EQ(r.find("id")->as_string(), "vllm_cmd-7");
  EXPECT_EQ(r.find("model")->as_string(), "virtual/sonnet");
  EXPECT_EQ(r.find("finishReason")->as_string(), "stop");
  EXPECT_EQ(r.find("content")->as_string(), "did commit `ABCDEF1`");
  const auto& meta = r.find("metadata")->as_object();
  EXPECT_EQ(meta.find("commitSha")->as_string(), "abcdef1");
  EXPECT_EQ(meta.find("exitCode")->as_uint(), 0u);
  ASSERT_EQ(meta.find("error")->as_array().size(), 2u);
  EXPECT_EQ(meta.find("error")->as_array()[0].as_string(), "non-json: hello");
  EXPECT_EQ(meta.find("error")->as_array()[1].as_string(), "stderr: warning");

  const std::string args = slurp(record_ / "args");
  EXPECT_NE(args.find("--model\nsonnet\n"), std::string::npos);
  EXPECT_NE(args.find("--allowed-tools\nRead\n"), std::string::npos);
  EXPECT_EQ(slurp(record_ / "input"), "{\"message\":{\"content\":\"hi\",\"role\":\"user\"},\"type\":\"user\"}\n");
  EXPECT_EQ(slurp(record_ / "cwd"), (dir_.path() / "projects" / "app").string() + "\n");
  const std::string env = "\n" + slurp(record_ / "env");
  EXPECT_NE(env.find("\nNO_COLOR=1\n"), std::string::npos);
  EXPECT_NE(env.find("\nCLAUDE_CODE_OAUTH_TOKEN=tok-123\n"), std::string::npos);
  for (const char* gone : {"\nCLAUDECODE=", "\nNODE_OPTIONS=", "\nVSCODE_INSPECTOR_OPTIONS=", "\nNO_COLOR=0"}) {
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  }
}

TEST_F(TurnRun, NonZeroExitAndTurnLimit) {
  const auto file = lines(R"({"type":"result","subtype":"turn_limit","result":"partial"})" "\n");
  auto out = run("lines", {"FAKE_CLAUDE_LINES=" + file.string()});
  ASSERT_TRUE(std::holds_alternative<handlers::Completed>(out));
  EXPECT_EQ(std::get<handlers::Completed>(out).result.as_object().find("finishReason")->as_string(), "length");

  out = run("lines", {"FAKE_CLAUDE_LINES=" + file.string(), "FAKE_CLAUDE_EXIT=137"});
  ASSERT_TRUE(std::holds_alternative<handlers::Rejected>(out));
  EXPECT_EQ(std::get<handlers::Rejected>(out).message, "llm.agentic_turn finishReason=error (exit 137)");
}

// A coding tool that is a script finding its files beside its own "$0"
// (a wrapper that runs the real tool from its own folder, writing there
// first) answers its turn: it is started by its judged name.
TEST_F(TurnRun, AToolThatIsAScriptWorkingBesideItsOwnNameAnswersItsTurn) {
  std::filesystem::create_directories(dir_.path() / "tool");
  std::filesystem::copy_file(VESK_FAKE_CLAUDE, dir_.path() / "tool" / "real");
  const auto wrapper = dir_.write("tool/claude",
                                  "#!/bin/sh\nhere=$(dirname \"$0\")\necho started > \"$here/beside\" || exit 1\n"
                                  "exec \"$here/real\" \"$@\"\n");
  for (const auto& p : {wrapper, dir_.path() / "tool" / "real"}) {
    std::filesystem::permissions(p, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
  }
  config_.claude_bin = wrapper.string();
  const auto file = lines(R"({"type":"result","subtype":"success","result":"done"})" "\n");
  auto out = run("lines", {"FAKE_CLAUDE_LINES=" + file.string()});
  ASSERT_TRUE(std::holds_alternative<handlers::Completed>(out))
      << (std::holds_alternative<handlers::Rejected>(out) ? std::get<handlers::Rejected>(out).message : "");
  EXPECT_EQ(std::get<handlers::Completed>(out).result.as_object().find("finishReason")->as_string(), "stop");
  EXPECT_EQ(slurp(dir_.path() / "tool" / "beside"), "started\n");
}

// A tool that is nowhere the judge looks is refused as not found; a file of
// its name in the project folder, where the turn runs, never runs.
TEST_F(TurnRun, AToolNotFoundIsRefusedAndAFileOfItsNameInTheProjectNeverRuns) {
  const auto marker = dir_.path() / "ran";
  const auto decoy = dir_.write("projects/app/vesk-no-such-claude", "#!/bin/sh\ntouch " + marker.string() + "\n");
  std::filesystem::permissions(decoy, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
  config_.claude_bin = "vesk-no-such-claude";
  auto out = run("lines");
  ASSERT_TRUE(std::holds_alternative<handlers::Rejected>(out));
  EXPECT_EQ(std::get<handlers::Rejected>(out).message,
            "llm.agentic_turn spawn failed: the coding tool vesk-no-such-claude not found on the agent's PATH, in the "
            "folders only root or the agent's user may change");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(TurnRun, MissingProjectFolderFailsToSpawn) {
  // A link that leads nowhere, or a plain file, is a missing folder too,
  // not a tool that cannot be found.
  std::filesystem::create_directory_symlink(dir_.path() / "nowhere", dir_.path() / "projects" / "dangling");
  dir_.write("projects/notes", "a plain file");
  for (const char* id : {"absent", "dangling", "notes"}) {
    SCOPED_TRACE(id);
    auto p = payload();
    p.project_id = id;
    auto out = run("lines", {}, p);
    ASSERT_TRUE(std::holds_alternative<handlers::Rejected>(out));
    const auto& rej = std::get<handlers::Rejected>(out);
    const std::string missing = "project folder missing: " + (dir_.path() / "projects" / id).string();
    EXPECT_EQ(rej.message, "llm.agentic_turn spawn failed: " + missing);
    const auto& meta = rej.result.as_object().find("metadata")->as_object();
    EXPECT_EQ(meta.find("exitCode")->as_neg_int(), -1);
    EXPECT_EQ(meta.find("error")->as_array()[0].as_string(), "spawn error: " + missing);
    EXPECT_FALSE(std::filesystem::exists(record_ / "args"));
  }
}

TEST_F(TurnRun, TheGrantNamesTheFolderThatWasChecked) {
  // The project is a link to another project; whatever the link says by the
  // time the tool reads its arguments, the grant names the folder checked.
  std::filesystem::create_directory_symlink("app", dir_.path() / "projects" / "alias");
  auto p = payload();
  p.project_id = "alias";
  auto out = run("lines", {"FAKE_CLAUDE_LINES=" + lines("").string()}, p);
  ASSERT_TRUE(std::holds_alternative<handlers::Completed>(out));
  const std::string app = std::filesystem::canonical(dir_.path() / "projects" / "app").string();
  EXPECT_NE(slurp(record_ / "args").find("\n--add-dir\n" + app + "\n"), std::string::npos) << slurp(record_ / "args");
  EXPECT_EQ(slurp(record_ / "cwd"), app + "\n");
}

TEST_F(TurnRun, AToolWhoseChildHoldsItsOutputIsAnsweredAfterAShortGrace) {
  // Without the grace the turn would last until its limit.
  config_.turn_timeout = std::chrono::milliseconds(20000);
  const auto file = lines(R"({"type":"result","result":"done"})" "\n");
  // The child, held from when it records its pid (while it runs): the test
  // ends it, and never another process given its pid later.
  std::optional<testing::HeldProcess> orphan;
  std::thread holder([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::optional<std::string> pid = testing::TempDir::read(record_ / "orphan");
      if (pid && !pid->empty() && pid->back() == '\n') {
        // The tool numbers its processes in a namespace of its own.
        orphan.emplace(testing::seen_here(std::stoi(*pid), ::getpid()));
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto out = run("orphan", {"FAKE_CLAUDE_LINES=" + file.string()});
  holder.join();
  ASSERT_TRUE(orphan.has_value());
  orphan->kill();
  ASSERT_TRUE(std::holds_alternative<handlers::Completed>(out));
  const auto& r = std::get<handlers::Completed>(out).result.as_object();
  EXPECT_EQ(r.find("content")->as_string(), "done");
  EXPECT_EQ(r.find("metadata")->as_object().find("error")->as_array().size(), 0u);
}

TEST_F(TurnRun, RefusalStartsNothing) {
  std::filesystem::create_directory_symlink("/etc", dir_.path() / "projects" / "evil");
  const std::string projects = std::filesystem::canonical(dir_.path() / "projects").string();
  struct Case {
    std::string project_id;
    std::string message;
  } cases[] = {
      {"a.b", R"(llm.agentic_turn: projectId invalid (path traversal hardening): "a.b")"},
      // Cut at the NUL, the tool would run in the projects folder itself.
      {std::string(1, '\0'), R"(llm.agentic_turn: projectId invalid (path traversal hardening): "\0")"},
      {"evil", "llm.agentic_turn: projectDir escapes workspaceRoot — candidate=/etc root=" + projects},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto p = payload();
    p.project_id = c.project_id;
    auto out = run("lines", {}, p);
    ASSERT_TRUE(std::holds_alternative<handlers::Denied>(out));
    EXPECT_EQ(std::get<handlers::Denied>(out).message, c.message);
    EXPECT_FALSE(std::filesystem::exists(record_ / "args"));
  }
}

TEST_F(TurnRun, HandlerRefusesUnreadablePayloadWithWarning) {
  testing::LogCapture logs;
  LlmAgenticTurnHandler handler(config_, interrupt_, runtime::real_sleeper());
  command::DeviceCommand cmd;
  cmd.id = "cmd-9";
  cmd.payload = json::parse(R"({"requestId":"r","projectId":"app","model":"m"})").value();
  auto out = testing::run_async(handler.handle(cmd, {}));
  ASSERT_TRUE(std::holds_alternative<handlers::Invalid>(out));
  EXPECT_EQ(std::get<handlers::Invalid>(out).message, "llm.agentic_turn payload invalid: missing field `userMessage`");
  EXPECT_EQ(logs.count("[llm-agentic] payload validation failed: missing field `userMessage`"), 1);
  EXPECT_EQ(logs.count("command_id=cmd-9"), 1);
  EXPECT_FALSE(std::filesystem::exists(record_ / "args"));
}

// Whether the process the tool recorded in `file` has ended (within 2 s):
// the tool numbers its processes in a namespace of its own, so it is looked
// for among this process's descendants by that number.
bool recorded_gone(const std::filesystem::path& file) {
  const pid_t inner = std::stoi(slurp(file));
  for (int i = 0; i < 200; ++i) {
    const pid_t here = testing::seen_here(inner, ::getpid());
    if (here < 0 || ::kill(here, 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(TurnRun, TimeLimitKillsTheToolAndItsChildren) {
  config_.turn_timeout = 1000ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto out = run("hang");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(std::holds_alternative<handlers::Rejected>(out));
  const auto& rej = std::get<handlers::Rejected>(out);
  EXPECT_EQ(rej.message, "llm.agentic_turn finishReason=error (exit -1)");
  EXPECT_EQ(rej.result.as_object().find("metadata")->as_object().find("error")->as_array()[0].as_string(),
            "turn-timeout: cap=1000ms");
  EXPECT_TRUE(recorded_gone(record_ / "child"));
}

TEST_F(TurnRun, TimeLimitEndsAChildThatLeftTheToolAndItsSession) {
  config_.turn_timeout = 1000ms;
  // Held from when it records its pid: a child of a child that ended at
  // once, in a session of its own, which the tool's process group misses.
  std::optional<testing::HeldProcess> escaped;
  std::thread holder([&] {
    for (int i = 0; i < 2000 && !escaped; ++i) {
      const std::optional<std::string> pid = testing::TempDir::read(record_ / "escaped");
      if (pid && !pid->empty() && pid->back() == '\n') {
        escaped.emplace(testing::seen_here(std::stoi(*pid), ::getpid()));
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto out = run("escape");
  holder.join();
  ASSERT_TRUE(std::holds_alternative<handlers::Rejected>(out));
  EXPECT_EQ(std::get<handlers::Rejected>(out)
                .result.as_object().find("metadata")->as_object().find("error")->as_array()[0].as_string(),
            "turn-timeout: cap=1000ms");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_TRUE(escaped->ends_within(2s));
}

TEST_F(TurnRun, InterruptEndsOnlyTheRunningTurn) {
  std::thread interrupter([&] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(record_ / "started"); ++i) std::this_thread::sleep_for(10ms);
    interrupt_->interrupt();
  });
  auto out = run("hang");
  interrupter.join();
  ASSERT_TRUE(std::holds_alternative<handlers::Rejected>(out));
  EXPECT_EQ(std::get<handlers::Rejected>(out).message, "llm.agentic_turn finishReason=error (exit -1)");
  EXPECT_EQ(std::get<handlers::Rejected>(out)
                .result.as_object().find("metadata")->as_object().find("error")->as_array()[0].as_string(),
            "interrupted: sovereign cancel");
  EXPECT_TRUE(recorded_gone(record_ / "child"));

  const auto file = lines(R"({"type":"result","result":"next"})" "\n");
  out = run("lines", {"FAKE_CLAUDE_LINES=" + file.string()});
  EXPECT_TRUE(std::holds_alternative<handlers::Completed>(out));
}

TEST_F(TurnRun, AToolThatNeverReadsItsInputEndsAtTheLimitAndByTheInterrupt) {
  auto p = payload();
  p.user_message = std::string(256 * 1024, 'x');  // more than a pipe holds
  const auto error_of = [](const handlers::HandlerOutput& out) {
    return std::get<handlers::Rejected>(out)
        .result.as_object().find("metadata")->as_object().find("error")->as_array()[0].as_string();
  };

  config_.turn_timeout = 300ms;
  auto out = run("deaf", {}, p);
  ASSERT_TRUE(std::holds_alternative<handlers::Rejected>(out));
  EXPECT_EQ(std::get<handlers::Rejected>(out).message, "llm.agentic_turn finishReason=error (exit -1)");
  EXPECT_EQ(error_of(out), "turn-timeout: cap=300ms");
  EXPECT_TRUE(recorded_gone(record_ / "child"));

  config_.turn_timeout = std::nullopt;
  std::filesystem::remove(record_ / "started");
  std::thread interrupter([&] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(record_ / "started"); ++i) std::this_thread::sleep_for(10ms);
    interrupt_->interrupt();
  });
  out = run("deaf", {}, p);
  interrupter.join();
  ASSERT_TRUE(std::holds_alternative<handlers::Rejected>(out));
  EXPECT_EQ(error_of(out), "interrupted: sovereign cancel");
  EXPECT_TRUE(recorded_gone(record_ / "child"));
}

TEST_F(TurnRun, FloodsReachTheResultOnlyAsFarAsItShowsThem) {
  testing::LogCapture logs;
  auto out = run("flood", {"FAKE_CLAUDE_BAD_LINES=30000", "FAKE_CLAUDE_STDERR_BYTES=4194304"});
  ASSERT_TRUE(std::holds_alternative<handlers::Completed>(out));
  auto errors =
      std::get<handlers::Completed>(out).result.as_object().find("metadata")->as_object().find("error")->as_array();
  ASSERT_EQ(errors.size(), 20u);
  for (const auto& e : errors) EXPECT_EQ(e.as_string(), "non-json: not json");
  // Every entry is counted, the standard error's one included.
  EXPECT_EQ(logs.count("errors=30001"), 1) << logs.text().substr(0, 2000);

  out = run("flood", {"FAKE_CLAUDE_STDERR_BYTES=4194304"});
  ASSERT_TRUE(std::holds_alternative<handlers::Completed>(out));
  errors = std::get<handlers::Completed>(out).result.as_object().find("metadata")->as_object().find("error")->as_array();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].as_string(), "stderr: " + std::string(500, 'e'));
}

// A tool that writes without end is read through the output budget: with
// the clock standing still the turn reads the burst and then leaves the
// pipe full, and each second of the clock lets one second's bytes in, until
// the time limit ends the turn as before. Each line of 200 bytes is an
// error entry, so the entries the turn counted tell how much it read.
TEST_F(TurnRun, AToolThatWritesWithoutEndIsReadAtTheOutputBudgetsPace) {
  testing::LogCapture logs;
  FakeClock clock;
  runtime::FakeSleeper sleeper(clock);
  constexpr auto kLimit = 5s;
  config_.turn_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLimit);
  TurnContext ctx;
  ctx.config = &config_;
  ctx.interrupt = interrupt_.get();
  ctx.sleeper = &sleeper;
  ctx.environment = {"PATH=/usr/bin:/bin", "FAKE_CLAUDE_RECORD=" + record_.string(), "FAKE_CLAUDE_SCENARIO=endless"};
  boost::asio::io_context io;
  std::optional<handlers::HandlerOutput> out;
  boost::asio::co_spawn(io, run_turn(ctx, payload(), "cmd-7"),
                        [&](std::exception_ptr, handlers::HandlerOutput o) { out = std::move(o); });
  // The time limit sleeps from the start; the reader sleeps beside it once
  // the budget is spent.
  const auto paused = [&] {
    for (int i = 0; i < 300 && !out && sleeper.sleeping() < 2; ++i) io.run_for(10ms);
    return !out && sleeper.sleeping() >= 2;
  };
  ASSERT_TRUE(paused()) << "the output was read without pause";
  io.run_for(100ms);  // nothing more is read while the clock stands still
  EXPECT_EQ(sleeper.sleeping(), 2u);
  for (auto elapsed = 0s; elapsed < kLimit && !out; elapsed += 1s) {
    sleeper.advance(1s);
    if (elapsed + 1s < kLimit) EXPECT_TRUE(paused()) << elapsed.count();
  }
  for (int i = 0; i < 500 && !out; ++i) io.run_for(10ms);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(std::holds_alternative<handlers::Rejected>(*out));
  const auto& metadata = std::get<handlers::Rejected>(*out).result.as_object().find("metadata")->as_object();
  EXPECT_EQ(metadata.find("error")->as_array()[0].as_string(), "non-json: " + std::string(199, 'x'));
  const std::string text = logs.text();
  const auto at = text.find(" errors=");
  ASSERT_NE(at, std::string::npos) << text;
  const std::int64_t read = (std::stoll(text.substr(at + 8)) - 1) * 200;  // less the time limit's entry
  const auto earned = [](std::chrono::seconds elapsed) {
    return kOutputBurstBytes + elapsed / kOutputInterval * kOutputBytesPerInterval;
  };
  EXPECT_LE(read, earned(kLimit) + 65536);
  // The last second's bytes may lose the race to the time limit.
  EXPECT_GE(read, earned(kLimit - 1s) - kOutputBytesPerResume - 2 * 65536);
  EXPECT_TRUE(recorded_gone(record_ / "child"));
}

TEST_F(TurnRun, OutputDrainedAfterInvalidUtf8) {
  // No time limit: a reader that stopped at the fault would leave the tool
  // blocked on its full pipe for ever.
  auto out = run("badutf8");
  ASSERT_TRUE(std::holds_alternative<handlers::Completed>(out));
  const auto& errors =
      std::get<handlers::Completed>(out).result.as_object().find("metadata")->as_object().find("error")->as_array();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].as_string(), "stdout read error: stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace vesk::llm_agentic
