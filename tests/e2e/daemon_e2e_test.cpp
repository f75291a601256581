// The agent end to end: the real program against the gateway double on
// loopback, its state folder in a temporary folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/digest/digest.h"
#include "base/text/base64.h"
#include "client-core/module-manifest/signed_manifest.h"
#include "client-core/module-manifest/verify.h"
#include "json/core/reader.h"
#include "json/core/value.h"
#include "json/core/writer.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/confined_runs.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-model-server/fake_model_server.h"
#include "tests/fake-printer/fake_tcp_printer.h"
#include "tests/support/held_process.h"
#include "tests/support/proc_stat.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;


// A connect reply whose home project "demo" lets every capability the tests
// use run without a prompt.
std::string connect_reply() { return connect_reply_opening({"command_execute", "print_agent", "project_drive"}); }

// The connect reply with the inspection capability open as well.
std::string connect_reply_with_inspection() { return connect_reply_opening({"agent_inspect"}); }

// A connect reply whose home project "demo" opens one capability.
std::string connect_reply_with(const std::string& capability) { return connect_reply_opening({capability}); }

// A pull offering an inspection fs-write of `content` to `path`.
FakeReply fs_write_of(const std::string& id, const std::filesystem::path& path, const std::string& content) {
  return FakeReply::json(200, pulled(id, "agent.inspect.fs-write",
                                     R"({"path":")" + path.string() + R"(","content_base64":")" +
                                         text::encode_base64(content) + R"("})"));
}

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

unsigned mode_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The gateway double, a state folder and the agent's environment.
class E2e : public ::testing::Test {
 protected:
  std::filesystem::path tree() const { return dir.path() / "Vesk/HostAgent"; }

  // `extra` comes first: a program reads the first of repeated names.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    return agent_env(dir.path(), gateway.base_url(), dir.path() / "artifacts", {}, std::move(extra));
  }

  // Waits until `count` requests reached the route.
  bool wait_for(const char* method, const char* pattern, std::size_t count, std::chrono::milliseconds limit = 20s) {
    return gateway.wait_for_requests_to(method, pattern, count, limit);
  }

  // A workspace with `project`, an empty "record" folder for the fake tool,
  // and the gateway handing out one turn there (c9) and taking its outcome.
  // The tool's lines, which answer "done here".
  std::filesystem::path serve_one_turn(const std::string& project = "p1") {
    dir.write("workspace/projects/" + project + "/.keep", "");
    std::filesystem::create_directories(dir.path() / "record");
    gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_with("llm_agentic")));
    gateway.script("GET", kPull,
                   {FakeReply::json(200, pulled("c9", "llm.agentic_turn",
                                                R"({"requestId":"r1","projectId":")" + project +
                                                    R"(","model":"m1","userMessage":"hi"})")),
                    FakeReply::with_status(204)});
    gateway.route("POST", kComplete, FakeReply::with_status(200));
    gateway.route("POST", kFail, FakeReply::with_status(200));
    gateway.route("POST", "/devices/state", FakeReply::with_status(204));
    return dir.write("tool-lines",
                     R"({"type":"assistant","message":{"content":[{"type":"text","text":"done here"}]}})" "\n");
  }

  // Open to the inspection user, who reaches the programs and folders the
  // tests allow; the agent closes its own state folder in it.
  E2e() { ::chmod(dir.path().c_str(), 0755); }

  // The settings of an agent handed a coding turn whose tool never ends,
  // after leaving a child in a session of its own.
  std::vector<std::string> endless_turn_with_a_session() {
    serve_one_turn();
    return env({"VESK_WORKSPACE_ROOT=" + (dir.path() / "workspace").string(),
                "CLAUDE_BIN=" + coding_tool(dir.path(), VESK_FAKE_CLAUDE,
                                            {"FAKE_CLAUDE_RECORD=" + (dir.path() / "record").string(),
                                             "FAKE_CLAUDE_SCENARIO=tree"})
                                    .string(),
                "VESK_VLLM_PREFLIGHT_AUTH=0"});
  }

  // That turn's tool and its child, once the tool has started (0 for one
  // not recorded within 20 s), by the pids this process knows them by (the
  // turn numbers its processes in a namespace of its own), found below
  // `agent`.
  std::pair<pid_t, pid_t> endless_turn_started(pid_t agent) {
    const auto started = dir.path() / "record" / "started";
    if (!eventually([&] { return std::filesystem::exists(started); }, 20s)) return {0, 0};
    const auto recorded = [&](const char* name) {
      return seen_here(static_cast<pid_t>(std::stol(TempDir::read(dir.path() / "record" / name).value_or("0"))),
                       agent);
    };
    return {recorded("child"), recorded("grandchild")};
  }

  TempDir dir;
  FakeGateway gateway;
};

TEST_F(E2e, ConnectsRunsTheOperatorSessionCommandAndKeepsItsFilesPrivate) {
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("c1", "operator.session.set",
                                              R"({"operatorSessionId":"01HZX3N5W8K2Q7R9T4V6Y8B0CD"})")),
                  FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(wait_for("POST", kComplete, 1)) << agent.out() << agent.err();

  const auto connects = gateway.requests_to("POST", kConnect);
  ASSERT_FALSE(connects.empty());
  EXPECT_EQ(connects[0].header("authorization"), "Bearer boot-e2e");
  const json::Value body = parse(connects[0].body);
  const json::Value* manifest = body.find("manifest");
  ASSERT_NE(manifest, nullptr) << connects[0].body;
  // The kinds this build serves, in their fixed order.
  EXPECT_EQ(json::write_compact(*manifest->find("supported_kinds")),
            R"(["file.deliver","file.remove","file.mkdir","devlight.workspace.deliver","devlight.workspace.align",)"
            R"("agent.fetch-logs","agent.restart",)"
            R"("agent.inspect.system-info","agent.inspect.exec",)"
            R"("agent.inspect.fs-read","agent.inspect.fs-write","agent.inspect.network-probe","remote.session.invite",)"
            R"("operator.session.set","module.reconcile","llm.model.list","llm.model.install","llm.model.serve",)"
            R"("llm.model.unserve","llm.model.infer","print.escpos","agent.update"])");
  // Every inspection kind served is declared as an inspect capability.
  EXPECT_EQ(json::write_compact(*manifest->find("inspect_capabilities")),
            R"(["agent.inspect.system-info","agent.inspect.exec","agent.inspect.fs-read","agent.inspect.fs-write",)"
            R"("agent.inspect.network-probe"])");

  const auto completes = gateway.requests_to("POST", kComplete);
  EXPECT_EQ(completes[0].path(), "/devices/dev-e2e/commands/c1/complete");
  EXPECT_EQ(completes[0].body, R"({"response_payload":{"operatorSessionBound":true}})");

  EXPECT_EQ(mode_of(tree() / "health.json"), 0600u);
  EXPECT_EQ(mode_of(tree() / "doctor-endpoint.json"), 0600u);
  const json::Value endpoint = parse(TempDir::read(tree() / "doctor-endpoint.json").value_or(""));
  EXPECT_EQ(json::write_compact(*endpoint.find("schema")), R"("vesk.drovane-doctor-endpoint/v1")");

  // The service host's stop is a stop request: with no command in flight
  // the agent ends by itself at once, with success.
  const auto stopped = agent.stop();
  EXPECT_EQ(stopped.code, std::optional<int>(0)) << stopped.describe();
}

TEST_F(E2e, AReceiptReachesTheNetworkPrinterAndCompletesWithThePrintResult) {
  FakeTcpPrinter printer;
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("p1", "print.escpos",
                                              R"([{"action":"initialize"},{"action":"line","value":"Hi"},)"
                                              R"({"action":"cut"}])")),
                  FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));

  AgentProcess agent({"daemon"}, env({"PRINTER_MODE=tcp", "PRINTER_TCP_HOST=127.0.0.1",
                                      "PRINTER_TCP_PORT=" + std::to_string(printer.port())}));
  ASSERT_TRUE(wait_for("POST", kComplete, 1)) << agent.out() << agent.err();
  ASSERT_TRUE(printer.wait_for_jobs(1, 5s)) << gateway.requests_to("POST", kComplete)[0].body;
  EXPECT_EQ(printer.jobs()[0], std::string("\x1b\x40Hi\n\x1d\x56\x41\x03", 9));

  const json::Value report = parse(gateway.requests_to("POST", kComplete)[0].body);
  const json::Value* result = report.find("response_payload");
  ASSERT_NE(result, nullptr);
  ASSERT_NE(result->find("result"), nullptr) << json::write_compact(*result);
  EXPECT_EQ(json::write_compact(*result->find("result")->find("transport")), R"("tcp")");
  EXPECT_EQ(json::write_compact(*result->find("result")->find("bytesWritten")), "9");
  EXPECT_EQ(json::write_compact(*result->find("code")), R"("print.spooler_accepted_unverified")");
  agent.stop();
}

TEST_F(E2e, AFiscalClaimOfAnInstalledModuleRefusesTheStart) {
  module_manifest::SignedDrovaneModuleManifest m;
  m.schema_version = std::string(module_manifest::kManifestSchema);
  m.module_id = "vesk.till";
  m.version = "1.0.0";
  m.origin = "platform";
  m.os = "linux";
  m.arch = "x86_64";
  m.binary_sha256 = std::string(64, 'a');
  m.entrypoint = "till";
  m.command_kinds = {"print.escpos", "fiscal.rt.emit"};
  m.min_host_agent_version = "0.1.0";
  m.signer_kid = "kid-1";
  m.not_before = "2025-01-01T00:00:00Z";
  m.expires_at = "2099-01-01T00:00:00Z";
  json::Value doc = parse(module_manifest::canonical_signing_payload(m));
  doc.as_object().set("signature", json::Object{{"algorithm", "ed25519"}, {"value", std::string(128, '0')}});
  dir.write("Vesk/HostAgent/modules/vesk.till/1.0.0/module-manifest.json", json::write_compact(doc));

  AgentProcess agent({"daemon"}, env());
  const auto status = agent.wait_for_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(agent.err(), "Error: refusing to start: fiscal.rt.emit must never be advertised in supported_kinds\n");
  EXPECT_TRUE(gateway.requests_to("POST", kConnect).empty());
}

TEST_F(E2e, ARefusedConnectEndsTheAgentWithTheSessionError) {
  gateway.route("POST", kConnect, FakeReply::with_status(500, "gateway down"));
  AgentProcess agent({"daemon"}, env({"VESK_DOCTOR_DISABLED=1"}));
  const auto status = agent.wait_for_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(agent.err().rfind("Error: drovane-client run: ", 0), 0u) << agent.err();
  EXPECT_NE(agent.out().find("doctor: disabled via VESK_DOCTOR_DISABLED=1"), std::string::npos);
}

TEST_F(E2e, TheKernelAddressIsCheckedBeforeTheSessionStarts) {
  {
    AgentProcess agent({"daemon"}, env({"KERNEL_BASE_URL=http://user:pw@127.0.0.1:3002"}));
    const auto status = agent.wait_for_exit();
    ASSERT_TRUE(status.has_value());
    // A setting the start refuses ends it with 2, which the unit does not
    // restart every few seconds.
    EXPECT_EQ(status->code, 2);
    EXPECT_EQ(agent.err(), "Error: KERNEL_BASE_URL must not contain credentials\n");
  }
  EXPECT_TRUE(gateway.requests_to("POST", kConnect).empty());

  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  AgentProcess agent({"daemon"}, env({"KERNEL_BASE_URL=http://127.0.0.1:3002///"}));
  ASSERT_TRUE(wait_for("POST", kConnect, 1)) << agent.out() << agent.err();
  agent.stop();
}

TEST_F(E2e, AToolThatIsNotLoggedInLeavesTheCodingAgentOutAndCtrlCStopsTheAgent) {
  dir.write("workspace/projects/.keep", "");
  const auto tool = dir.write("bin/claude", "#!/bin/sh\necho 'Not logged in' >&2\nexit 0\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env({"VESK_WORKSPACE_ROOT=" + (dir.path() / "workspace").string(),
                                      "CLAUDE_BIN=" + tool.string()}));
  ASSERT_TRUE(wait_for("POST", kConnect, 1)) << agent.out() << agent.err();
  EXPECT_NE(agent.out().find("ERROR vesk_drovane_host_agent_nq: llm.agentic_turn DISABLED — preflight failed: "
                             "claude is not logged in"),
            std::string::npos)
      << agent.out();
  const json::Value body = parse(gateway.requests_to("POST", kConnect)[0].body);
  EXPECT_EQ(json::write_compact(*body.find("manifest")->find("supported_kinds")).find("llm.agentic_turn"),
            std::string::npos);
  // No coding-agent handler, so no interrupt listener: SIGINT has its
  // default effect.
  ::kill(agent.pid(), SIGINT);
  const auto status = agent.wait_for_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGINT);
}

TEST_F(E2e, ACodingAgentTurnRunsTheToolInItsProjectAndCompletes) {
  const auto lines = serve_one_turn();

  AgentProcess agent({"daemon"}, env({"VESK_WORKSPACE_ROOT=" + (dir.path() / "workspace").string(),
                                      "CLAUDE_BIN=" + coding_tool(dir.path(), VESK_FAKE_CLAUDE,
                                                                  {"FAKE_CLAUDE_RECORD=" + (dir.path() / "record").string(),
                                                                   "FAKE_CLAUDE_SCENARIO=lines",
                                                                   "FAKE_CLAUDE_LINES=" + lines.string()})
                                                          .string(),
                                      "VESK_VLLM_PREFLIGHT_AUTH=0", "CLAUDE_CODE_OAUTH_TOKEN=tok-e2e"}));
  ASSERT_TRUE(wait_for("POST", kComplete, 1)) << agent.out() << agent.err();
  const json::Value advertised = parse(gateway.requests_to("POST", kConnect)[0].body);
  EXPECT_NE(json::write_compact(*advertised.find("manifest")->find("supported_kinds")).find("llm.agentic_turn"),
            std::string::npos);
  const auto completes = gateway.requests_to("POST", kComplete);
  EXPECT_EQ(completes[0].path(), "/devices/dev-e2e/commands/c9/complete");
  const json::Value body = parse(completes[0].body);
  const json::Value* result = body.find("response_payload");
  ASSERT_NE(result, nullptr) << completes[0].body;
  EXPECT_EQ(json::write_compact(*result->find("id")), R"("vllm_c9")");
  EXPECT_EQ(json::write_compact(*result->find("model")), R"("virtual/m1")");
  EXPECT_EQ(json::write_compact(*result->find("content")), R"("done here")");
  EXPECT_EQ(TempDir::read(dir.path() / "record" / "cwd").value_or(""),
            (dir.path() / "workspace" / "projects" / "p1").string() + "\n");
}

// The coding tool, at the start-up check and at a turn, gets the small
// environment (PATH, LANG, HOME) and what its start names: its login folder
// (CLAUDE_CONFIG_DIR), the token, NO_COLOR, and the proxy it needs to reach
// its service. Nothing else of the agent's: not the device's id and
// bootstrap token, the gateway's address, the state and printer paths, the
// agent's settings, nor what would make it a nested or debugged session.
TEST_F(E2e, TheCodingToolGetsTheSmallEnvironmentAndWhatItsStartNames) {
  const auto lines = serve_one_turn();
  const auto record = dir.path() / "record";
  const std::string home = (dir.path() / "home").string();
  const std::string login = (dir.path() / "tool-login").string();
  AgentProcess agent(
      {"daemon"},
      env({"VESK_WORKSPACE_ROOT=" + (dir.path() / "workspace").string(),
           "CLAUDE_BIN=" + coding_tool(dir.path(), VESK_FAKE_CLAUDE,
                                       {"FAKE_CLAUDE_RECORD=" + record.string(), "FAKE_CLAUDE_SCENARIO=lines",
                                        "FAKE_CLAUDE_LINES=" + lines.string()})
                               .string(),
           "CLAUDE_CODE_OAUTH_TOKEN=tok-e2e", "HOME=" + home, "LANG=C.UTF-8", "CLAUDE_CONFIG_DIR=" + login,
           "HTTPS_PROXY=http://vesk:proxy-secret-1@127.0.0.1:9", "NO_PROXY=localhost", "CLAUDECODE=1",
           "NODE_OPTIONS=--inspect",
           "VESK_VLLM_MAX_TURNS=7"}));
  ASSERT_TRUE(wait_for("POST", kComplete, 1)) << agent.out() << agent.err();

  // Both starts: the check's and the turn's.
  const std::string all = TempDir::read(record / "envs").value_or("");
  std::vector<std::string> starts;
  for (std::size_t at = 0, end; (end = all.find("---\n", at)) != std::string::npos; at = end + 4) {
    starts.push_back(all.substr(at, end - at));
  }
  ASSERT_EQ(starts.size(), 2u) << all;
  for (const std::string& start : starts) {
    for (const std::string& held :
         {std::string("PATH=/usr/bin:/bin\n"), "HOME=" + home + "\n", std::string("LANG=C.UTF-8\n"),
          "CLAUDE_CONFIG_DIR=" + login + "\n", std::string("NO_COLOR=1\n"),
          std::string("CLAUDE_CODE_OAUTH_TOKEN=tok-e2e\n"),
          std::string("HTTPS_PROXY=http://vesk:proxy-secret-1@127.0.0.1:9\n"),
          std::string("NO_PROXY=localhost\n")}) {
      EXPECT_NE(start.find(held), std::string::npos) << held << " missing in\n" << start;
    }
    for (const std::string& kept_back :
         {std::string("dev-e2e"), std::string("boot-e2e"),
          gateway.base_url(), tree().string(), (dir.path() / "artifacts").string(), std::string("ProgramData"),
          std::string("VESK_"), std::string("POLL_INTERVAL"), std::string("CLAUDECODE"),
          std::string("NODE_OPTIONS")}) {
      EXPECT_EQ(start.find(kept_back), std::string::npos) << kept_back << " reached the tool:\n" << start;
    }
  }
}

// A turn's tool ends with the agent however the agent ends: after kill -9
// nothing of the turn runs on (with the coding token in its environment, no
// time limit, beside the next start's turn). What the tool started in a
// session of its own is ended by the agent's next start, through the group
// the tool was started in.
TEST_F(E2e, ACodingAgentTurnsToolEndsWhenTheAgentIsKilled) {
  const std::vector<std::string> settings = endless_turn_with_a_session();
  auto agent = std::make_unique<AgentProcess>(std::vector<std::string>{"daemon"}, settings);
  const auto [tool_pid, grandchild_pid] = endless_turn_started(agent->pid());
  const HeldProcess tool(tool_pid);
  const HeldProcess grandchild(grandchild_pid);
  ASSERT_GT(tool_pid, 0) << agent->out() << agent->err();
  ASSERT_GT(grandchild_pid, 0);
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  ASSERT_TRUE(agent->wait_for_exit(10s).has_value());
  const bool outlived = !tool.ends_within(5s);
  if (outlived) tool.kill();
  EXPECT_FALSE(outlived) << "the turn's tool " << tool_pid << " outlived the agent";

  agent = std::make_unique<AgentProcess>(std::vector<std::string>{"daemon"}, settings);
  const bool ended = grandchild.ends_within(20s);
  if (!ended) grandchild.kill();
  EXPECT_TRUE(ended) << "the tool's child " << grandchild_pid << " outlived the agent and its next start";
}

// An ordinary stop request, without a service host to end the agent's
// unit: a turn that outlasts the stop's time is cut short, and by the time
// the agent has exited neither the tool nor what it started in a session
// of its own runs on (the group the agent made for it ends them both).
TEST_F(E2e, ACodingAgentTurnsToolAndItsSessionEndWithAStopRequest) {
  AgentProcess agent({"daemon"}, endless_turn_with_a_session());
  const auto [tool_pid, grandchild_pid] = endless_turn_started(agent.pid());
  const HeldProcess tool(tool_pid);
  const HeldProcess grandchild(grandchild_pid);
  ASSERT_GT(tool_pid, 0) << agent.out() << agent.err();
  ASSERT_GT(grandchild_pid, 0);
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  const auto stopped = agent.wait_for_exit(30s);
  ASSERT_TRUE(stopped.has_value()) << agent.out();
  const bool tool_ran_on = tool.running();
  const bool grandchild_ran_on = grandchild.running();
  // Either still running is killed with its holder at the end.
  EXPECT_FALSE(tool_ran_on) << "the turn's tool " << tool_pid << " outlived the stop";
  EXPECT_FALSE(grandchild_ran_on) << "the tool's child " << grandchild_pid << " outlived the stop";
}

// Another user who can write the projects folder could rename the project
// aside during the turn and put a link to anywhere in its place: the tool
// is granted that folder by name, so the turn is refused before it starts.
TEST_F(E2e, ACodingAgentTurnInAProjectsFolderAnotherUserCanWriteIsRefused) {
  serve_one_turn("sw");
  const auto projects = dir.path() / "workspace" / "projects";
  ASSERT_EQ(::chmod(projects.c_str(), 0777), 0);

  AgentProcess agent({"daemon"}, env({"VESK_WORKSPACE_ROOT=" + (dir.path() / "workspace").string(),
                                      "CLAUDE_BIN=" + coding_tool(dir.path(), VESK_FAKE_CLAUDE,
                                                                  {"FAKE_CLAUDE_RECORD=" + (dir.path() / "record").string(),
                                                                   "FAKE_CLAUDE_SCENARIO=lines"})
                                                          .string(),
                                      "VESK_VLLM_PREFLIGHT_AUTH=0"}));
  ASSERT_TRUE(wait_for("POST", kFail, 1)) << agent.out() << agent.err();
  const auto fails = gateway.requests_to("POST", kFail);
  EXPECT_EQ(fails[0].path(), "/devices/dev-e2e/commands/c9/fail");
  const std::string real = std::filesystem::canonical(projects).string();
  EXPECT_EQ(parse(fails[0].body).find("error")->as_string(),
            "llm.agentic_turn: projects folder " + real + " is writable by group or others")
      << fails[0].body;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "record" / "args"));
  ::chmod(projects.c_str(), 0755);
}

// A granted folder named through a shared sticky folder: another user's
// link there is theirs to re-point and is not followed; root's own link is,
// and the tool is handed the folder it leads to.
TEST_F(E2e, ACodingAgentTurnsGrantedFolderIsJudgedWhereItLeads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  dir.write("workspace/projects/p1/.keep", "");
  const std::string base = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(base + "/share");
  std::filesystem::create_directories(base + "/real");
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((base + "/share").c_str(), 01777), 0);
  std::filesystem::create_directory_symlink("/etc", base + "/share/exch");
  const uid_t other = own_test_uid(kOtherUserSlot);
  ASSERT_EQ(::lchown((base + "/share/exch").c_str(), other, other), 0);
  std::filesystem::create_directory_symlink(base + "/real", base + "/share/mine");
  const auto lines = dir.write(
      "tool-lines", R"({"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})" "\n");
  std::filesystem::create_directories(dir.path() / "record");
  const auto turn = [](const std::string& grant) {
    return R"({"requestId":"r1","projectId":"p1","model":"m1","userMessage":"hi","additionalAllowedDirs":[")" +
           grant + R"("]})";
  };
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_with("llm_agentic")));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("c9", "llm.agentic_turn", turn(base + "/share/exch"))),
                  FakeReply::json(200, pulled("c10", "llm.agentic_turn", turn(base + "/share/mine"))),
                  FakeReply::with_status(204)});
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env({"VESK_WORKSPACE_ROOT=" + (dir.path() / "workspace").string(),
                                      "VESK_VLLM_ALLOWED_DIRS=" + base + "/share/exch," + base + "/share/mine",
                                      "CLAUDE_BIN=" + coding_tool(dir.path(), VESK_FAKE_CLAUDE,
                                                                  {"FAKE_CLAUDE_RECORD=" + (dir.path() / "record").string(),
                                                                   "FAKE_CLAUDE_SCENARIO=lines",
                                                                   "FAKE_CLAUDE_LINES=" + lines.string()})
                                                          .string(),
                                      "VESK_VLLM_PREFLIGHT_AUTH=0"}));
  ASSERT_TRUE(wait_for("POST", kComplete, 1)) << agent.out() << agent.err();
  const auto fails = gateway.requests_to("POST", kFail);
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].path(), "/devices/dev-e2e/commands/c9/fail");
  EXPECT_EQ(parse(fails[0].body).find("error")->as_string(),
            "llm.agentic_turn additionalAllowedDirs: untrusted-grant: " + base + "/share/exch: link " + base +
                "/share/exch is not owned by the agent's user or root")
      << fails[0].body;
  EXPECT_EQ(gateway.requests_to("POST", kComplete)[0].path(), "/devices/dev-e2e/commands/c10/complete");
  const std::string args = TempDir::read(dir.path() / "record" / "args").value_or("");
  EXPECT_NE(args.find("\n--add-dir\n" + base + "/real\n"), std::string::npos) << args;
  EXPECT_EQ(args.find("/share/"), std::string::npos) << args;
}

TEST_F(E2e, OneAgentPerStateFolderAndItsAddressNeverShowsItsPassword) {
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  std::string with_password = gateway.base_url();
  with_password.insert(with_password.find("//") + 2, "agent:pw-secret-1@");
  const std::vector<std::string> settings = {"DROVANE_GATEWAY_URL=" + with_password,
                                             "KERNEL_BASE_URL=http://127.0.0.1:3002", "VESK_DOCTOR_DISABLED=1"};
  AgentProcess first({"daemon"}, env(settings));
  ASSERT_TRUE(wait_for("POST", kConnect, 1)) << first.out() << first.err();
  EXPECT_NE(first.out().find("starting drovane-host-agent-nq daemon gateway=http://***@127.0.0.1:"), std::string::npos)
      << first.out();
  EXPECT_EQ(first.out().find("pw-secret-1"), std::string::npos) << first.out();

  AgentProcess second({"daemon"}, env(settings));
  const auto status = second.wait_for_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(second.err(),
            "Error: another agent (pid " + std::to_string(first.pid()) + ") is running on " + tree().string() + "\n");
  EXPECT_EQ(gateway.requests_to("POST", kConnect).size(), 1u);
  first.stop();
}

// The diagnosis page's address is printed only while it answers: after the
// agent stopped, or once it runs with the page switched off, `doctor` says
// why instead of naming the previous run's port and nonce.
TEST_F(E2e, DoctorNamesNoDeadAddressAfterAStopOrWithThePageOff) {
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  auto doctor = [this]() {
    AgentProcess run({"doctor", "--print-only"}, env());
    const auto status = run.wait_for_exit();
    return std::make_tuple(status ? status->code.value_or(-1) : -1, run.out(), run.err());
  };

  auto agent = std::make_unique<AgentProcess>(std::vector<std::string>{"daemon"}, env());
  ASSERT_TRUE(wait_for("POST", kConnect, 1)) << agent->out() << agent->err();
  ASSERT_TRUE(agent->wait_for_output("doctor: local readiness surface up")) << agent->out();
  const auto [live_status, live_out, live_err] = doctor();
  EXPECT_EQ(live_status, 0) << live_err;
  EXPECT_EQ(live_out.rfind("http://127.0.0.1:", 0), 0u) << live_out;

  agent->stop();
  // Once it stopped, in a process namespace of its own: the system's lock
  // table then names no holder outside it, so agents other tests run at the
  // same time (as root, like this one) are not taken for a moved service.
  const auto [stopped_status, stopped_out, stopped_err] = [this] {
    AgentProcess run("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", VESK_AGENT_PROGRAM, "doctor", "--print-only"},
                     env());
    const auto status = run.wait_for_exit();
    return std::make_tuple(status ? status->code.value_or(-1) : -1, run.out(), run.err());
  }();
  EXPECT_EQ(stopped_status, 1);
  EXPECT_EQ(stopped_out, "");
  EXPECT_EQ(stopped_err.rfind("Error: il servizio Vesk non risulta in esecuzione (", 0), 0u) << stopped_err;

  agent = std::make_unique<AgentProcess>(std::vector<std::string>{"daemon"}, env({"VESK_DOCTOR_DISABLED=1"}));
  ASSERT_TRUE(wait_for("POST", kConnect, 2)) << agent->out() << agent->err();
  EXPECT_FALSE(std::filesystem::exists(tree() / "doctor-endpoint.json"));
  EXPECT_FALSE(std::filesystem::exists(tree() / "doctor-nonce.json"));
  const auto [off_status, off_out, off_err] = doctor();
  EXPECT_EQ(off_status, 1);
  EXPECT_EQ(off_out, "");
  EXPECT_EQ(off_err.rfind("Error: l'agent e' in esecuzione (pid " + std::to_string(agent->pid()) +
                              ") ma la sua pagina di diagnosi e' spenta",
                          0),
            0u)
      << off_err;
  agent->stop();
}

TEST_F(E2e, AGatewayAddressOfAnotherSchemeStopsTheStart) {
  AgentProcess agent({"daemon"}, env({"DROVANE_GATEWAY_URL=ftp://127.0.0.1:21", "KERNEL_BASE_URL=http://127.0.0.1:3002",
                                      "VESK_DOCTOR_DISABLED=1"}));
  const auto status = agent.wait_for_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 2);
  EXPECT_EQ(agent.err(), "Error: DROVANE_GATEWAY_URL must use http or https\n");
  EXPECT_EQ(agent.out().find("starting drovane-host-agent-nq daemon"), std::string::npos) << agent.out();
}

// The agent keeps files of its own beside its health file (the doctor's
// address and nonce, the provenance journals that decide what file.remove
// deletes, the degraded-agent note, the restart nonce) and wherever the
// settings put its log or its state folder. A folder there that another
// local user may write, or a step that user may change on the way, stops the
// start once, with the usage status and a text naming the folder; nothing is
// written there and the gateway never hears from the agent.
TEST_F(E2e, AFolderAnotherUserMayChangeForTheAgentsOwnFilesStopsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders and links away";
  const uid_t kOther = own_test_uid(kOtherUserSlot);
  const std::filesystem::path shared = dir.path() / "shared";
  const std::filesystem::path group = dir.path() / "group";
  const std::filesystem::path theirs = dir.path() / "theirs";
  const std::filesystem::path roots = dir.path() / "roots";
  for (const auto& folder : {shared, group, theirs, roots}) std::filesystem::create_directories(folder);
  const std::filesystem::path plain = dir.path() / "plain";
  dir.write("plain", "a file, not a folder\n");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(group.c_str(), 0770), 0);
  ASSERT_EQ(::chown(group.c_str(), 0, kOther), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(roots.c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(roots, shared / "h");
  ASSERT_EQ(::lchown((shared / "h").c_str(), kOther, kOther), 0);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));

  struct Case {
    std::string setting;
    std::string refusal;  // the start of the error line
    bool another_user = true;  // the advice about another local user follows
  };
  const Case cases[] = {
      {"HEALTH_FILE=" + (shared / "health.json").string(),
       "HEALTH_FILE " + (shared / "health.json").string() + ": folder " + shared.string() +
           " is writable by group or others"},
      {"HEALTH_FILE=" + (group / "health.json").string(),
       "HEALTH_FILE " + (group / "health.json").string() + ": folder " + group.string() +
           " is writable by group or others"},
      {"HEALTH_FILE=" + (theirs / "health.json").string(),
       "HEALTH_FILE " + (theirs / "health.json").string() + ": folder " + theirs.string() + " is not owned by root"},
      {"HEALTH_FILE=" + (shared / "h/health.json").string(),
       "HEALTH_FILE " + (shared / "h/health.json").string() + ": link " + (shared / "h").string() +
           " is not owned by root"},
      {"HEALTH_FILE=" + (plain / "health.json").string(),
       "HEALTH_FILE " + (plain / "health.json").string() + ": folder " + plain.string() + " is not a folder", false},
      {"ProgramData=" + group.string(),
       "the state folder " + (group / "Vesk/HostAgent").string() + ": folder " + group.string() +
           " is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    AgentProcess agent({"daemon"}, env({c.setting}));
    const auto status = agent.wait_for_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 2) << agent.err();
    const std::string follows = c.another_user
                                    ? "; another local user could plant or re-point the files the agent keeps there: "
                                    : "\n";
    EXPECT_EQ(agent.err().rfind("Error: refusing to start: " + c.refusal + follows, 0), 0u) << agent.err();
  }
  EXPECT_TRUE(gateway.requests_to("POST", kConnect).empty());
  for (const auto& folder : {shared, group, theirs, roots}) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, folder == shared ? std::vector<std::string>{"h"} : std::vector<std::string>{}) << folder;
  }
}

// A setting the start refuses once the agent's log is open ends the start
// with the usage status and its text on standard error (the journal), and
// the same text as an error line in the agent's log file, which
// agent.fetch-logs reads back; standard output does not repeat it.
TEST_F(E2e, ASettingRefusedAtStartReachesTheAgentsLogFileToo) {
  const std::filesystem::path shared = dir.path() / "shared";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  const struct {
    std::vector<std::string> settings;
    std::string refusal;
  } cases[] = {
      {{"HEALTH_FILE=" + (shared / "health.json").string()},
       "refusing to start: HEALTH_FILE " + (shared / "health.json").string() + ": folder " + shared.string() +
           " is writable by group or others"},
      {{"DROVANE_GATEWAY_URL=ftp://127.0.0.1:21", "KERNEL_BASE_URL=http://127.0.0.1:3002"},
       "DROVANE_GATEWAY_URL must use http or https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.front());
    std::filesystem::remove(tree() / "logs/agent.log");
    std::vector<std::string> settings = c.settings;
    settings.push_back("VESK_DOCTOR_DISABLED=1");
    AgentProcess agent({"daemon"}, env(settings));
    const auto status = agent.wait_for_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 2) << agent.err();
    EXPECT_NE(agent.err().find("Error: " + c.refusal), std::string::npos) << agent.err();
    const std::string log = TempDir::read(tree() / "logs/agent.log").value_or("");
    EXPECT_NE(log.find(" ERROR vesk_drovane_host_agent_nq: " + c.refusal), std::string::npos) << log;
    EXPECT_EQ(agent.out().find(c.refusal), std::string::npos) << agent.out();
  }
  EXPECT_TRUE(gateway.requests_to("POST", kConnect).empty());
}

// The agent's own log is no file it relies on: a LOG_FILE in a folder
// another local user may change (/tmp, a group's), below a plain file, or
// in another user's folder never stops the start. The agent says once why
// it does not use it, writes nothing there, and logs to standard output
// and its default log; the device connects.
TEST_F(E2e, ALogFileTheAgentMayNotOrShouldNotWriteNeverStopsTheStart) {
  const std::filesystem::path in_tmp =
      std::filesystem::temp_directory_path() / ("vesk-e2e-log-" + std::to_string(::getpid()) + ".log");
  const std::filesystem::path plain = dir.path() / "plain";
  dir.write("plain", "a file, not a folder\n");
  struct Case {
    std::filesystem::path log_file;
    std::filesystem::path folder;
    std::string why;
  };
  std::vector<Case> cases = {
      {in_tmp, in_tmp.parent_path(), "folder " + in_tmp.parent_path().string() + " is writable by group or others"},
      {plain / "agent.log", plain, "folder " + plain.string() + " is not a folder"},
  };
  if (::geteuid() == 0) {
    const uid_t kOther = own_test_uid(kOtherUserSlot);
    const std::filesystem::path group = dir.path() / "group";
    const std::filesystem::path theirs = dir.path() / "theirs";
    std::filesystem::create_directories(group);
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(::chmod(group.c_str(), 0770), 0);
    ASSERT_EQ(::chown(group.c_str(), 0, kOther), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    cases.push_back({group / "agent.log", group, "folder " + group.string() + " is writable by group or others"});
    cases.push_back({theirs / "agent.log", theirs, "folder " + theirs.string() + " is not owned by root"});
  }
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  const std::string warning =
      "LOG_FILE names a file the agent may not or should not write \u2014 its lines go to standard output and its "
      "default log instead";
  std::size_t connects = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_file.string());
    std::filesystem::remove(tree() / "logs/agent.log");
    {
      AgentProcess agent({"daemon"}, env({"LOG_FILE=" + c.log_file.string(), "VESK_DOCTOR_DISABLED=1"}));
      ASSERT_TRUE(wait_for("POST", kConnect, ++connects)) << agent.out() << agent.err();
      ASSERT_TRUE(wait_for("GET", kPull, 1));
      const std::string out = agent.out();
      const std::size_t at = out.find(warning);
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_EQ(out.find(warning, at + 1), std::string::npos) << "said once";
      const std::string line = out.substr(at, out.find('\n', at) - at);
      EXPECT_NE(line.find(c.log_file.string()), std::string::npos) << line;
      EXPECT_NE(line.find(c.folder.string()), std::string::npos) << line;
      EXPECT_NE(line.find(c.why), std::string::npos) << line;
      EXPECT_NE(line.find((tree() / "logs/agent.log").string()), std::string::npos) << line;
    }
    EXPECT_FALSE(std::filesystem::exists(c.log_file));
    EXPECT_NE(TempDir::read(tree() / "logs/agent.log").value_or("").find(warning), std::string::npos);
  }
}

// A LOG_FILE naming a missing file while the default log exists gives the
// default log and the warning naming both, wherever the missing file would
// have been: below a kernel file system, in a folder the agent would refuse
// to write in. The folder's own judgement has nothing to add, since nothing
// is written there.
TEST_F(E2e, AMissingLogFileBesideTheDefaultLogIsWarnedWhateverItsFolder) {
  const std::filesystem::path in_tmp =
      std::filesystem::temp_directory_path() / ("vesk-e2e-missing-" + std::to_string(::getpid()) + ".log");
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  const std::filesystem::path fallback = tree() / "logs/agent.log";
  std::size_t connects = 0;
  for (const std::filesystem::path& missing : {std::filesystem::path("/proc/no-such-folder/agent.log"), in_tmp}) {
    SCOPED_TRACE(missing.string());
    ASSERT_FALSE(std::filesystem::exists(missing));
    std::filesystem::create_directories(fallback.parent_path());
    ASSERT_EQ(::chmod(fallback.parent_path().c_str(), 0700), 0);
    std::filesystem::remove(fallback);
    dir.write("Vesk/HostAgent/logs/agent.log", "");
    ASSERT_EQ(::chmod(fallback.c_str(), 0600), 0);
    {
      AgentProcess agent({"daemon"}, env({"LOG_FILE=" + missing.string(), "VESK_DOCTOR_DISABLED=1"}));
      ASSERT_TRUE(wait_for("POST", kConnect, ++connects)) << agent.out() << agent.err();
    }
    const std::string log = TempDir::read(fallback).value_or("");
    const std::string warning = "LOG_FILE indica un file che non esiste \u2014 uso il percorso risolto log_file=" +
                                missing.string() + " risolto=" + fallback.string();
    const std::size_t at = log.find(warning);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "said once";
    EXPECT_EQ(log.find("LOG_FILE names a file the agent may not"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

TEST_F(E2e, TheGatewaysAnswerInTheErrorLineCannotForgeLinesOrDriveTheTerminal) {
  gateway.route("POST", kConnect,
                FakeReply::with_status(500, std::string("down\n2026-01-01T00:00:00Z  INFO forged\x1b[2J") + '\0'));
  AgentProcess agent({"daemon"}, env({"VESK_DOCTOR_DISABLED=1"}));
  const auto status = agent.wait_for_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  const std::string err = agent.err();
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find('\0'), std::string::npos);
  EXPECT_NE(err.find("down\\n2026-01-01T00:00:00Z  INFO forged\\x1b[2J\\x00"), std::string::npos) << err;
}

}  // namespace
}  // namespace vesk::testing

namespace vesk::testing {
namespace {

// The audit log is bounded in bytes whatever the gateway sends: a log a few
// records short of its bound is moved aside as its one predecessor when the
// next record would pass it, and a new log takes the records from there.
TEST_F(E2e, TheAuditLogStaysWithinItsBoundOverARunOfCommands) {
  const std::uint64_t bound = std::uint64_t{16} << 20;
  dir.write("Vesk/HostAgent/config.json",
            R"({"inspection":{"enabled":true,"allowed_commands":["echo"],"max_per_minute":1000}})");
  const std::string filler_line = std::string(999, 'f') + "\n";
  std::string filler;
  while (filler.size() + filler_line.size() <= bound - 2000) filler += filler_line;
  const auto audit = dir.write("Vesk/HostAgent/logs/inspection-audit.log", filler);
  ::chmod(audit.parent_path().c_str(), 0700);
  ::chmod(audit.c_str(), 0600);
  const int kCommands = 30;
  std::vector<FakeReply> pulls;
  for (int i = 0; i < kCommands; ++i) {
    pulls.push_back(FakeReply::json(
        200, pulled("x" + std::to_string(i), "agent.inspect.exec", R"({"command":"rm","args":["-rf","/"]})")));
  }
  pulls.push_back(FakeReply::with_status(204));
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_with_inspection()));
  gateway.script("GET", kPull, std::move(pulls));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(wait_for("POST", kFail, kCommands)) << agent.out() << agent.err();
  agent.stop();
  const auto before = audit.string() + ".1";
  ASSERT_TRUE(std::filesystem::exists(before)) << "the log was not moved aside";
  EXPECT_LE(std::filesystem::file_size(audit), bound);
  EXPECT_LE(std::filesystem::file_size(before), bound);
  EXPECT_EQ(TempDir::read(before).value_or("").substr(0, filler.size()), filler);
  // Every record is in one of the two, whole.
  const std::string records = TempDir::read(before).value_or("").substr(filler.size()) + TempDir::read(audit).value_or("");
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), kCommands) << records.substr(0, 2000);
}

// The session audits an inspection refusal under its short public code,
// while the gateway gets the handler's whole text; an allowed program runs.
TEST_F(E2e, ARefusedInspectionExecIsAuditedByCodeAndReportedInFull) {
  dir.write("Vesk/HostAgent/config.json",
            R"({"inspection":{"enabled":true,"allowed_commands":["echo"],"max_per_minute":10}})");
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_with_inspection()));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("x1", "agent.inspect.exec", R"({"command":"rm","args":["-rf","/"]})")),
                  FakeReply::json(200, pulled("x2", "agent.inspect.exec", R"({"command":"echo","args":["hi"]})")),
                  FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(wait_for("POST", kComplete, 1)) << agent.out() << agent.err();

  const auto fails = gateway.requests_to("POST", kFail);
  ASSERT_EQ(fails.size(), 1u) << agent.out();
  EXPECT_EQ(fails[0].path(), "/devices/dev-e2e/commands/x1/fail");
  EXPECT_EQ(fails[0].body, R"({"error":"command-not-allowed: rm","terminal":true})");

  const auto completes = gateway.requests_to("POST", kComplete);
  EXPECT_EQ(completes[0].path(), "/devices/dev-e2e/commands/x2/complete");
  const json::Value done = parse(completes[0].body);
  const json::Value* result = done.find("response_payload");
  ASSERT_NE(result, nullptr) << completes[0].body;
  EXPECT_EQ(result->find("stdout")->as_string(), "hi\n");
  EXPECT_EQ(json::write_compact(*result->find("exit_code")), "0");

  const std::optional<std::string> audit = TempDir::read(tree() / "logs" / "inspection-audit.log");
  ASSERT_TRUE(audit.has_value());
  const auto first_end = audit->find('\n');
  ASSERT_NE(first_end, std::string::npos) << *audit;
  const json::Value refused = parse(audit->substr(0, first_end));
  EXPECT_EQ(refused.find("command_id")->as_string(), "x1");
  EXPECT_EQ(refused.find("error")->as_string(), "command-not-allowed");
  EXPECT_EQ(audit->find("not-allowed: rm"), std::string::npos) << "the audit log keeps no detail: " << *audit;
}

// A gateway that may write under an allowed folder holding a repository,
// the inspection audit log, the agent's log and the health file's folder:
// it can neither erase the record of what it did nor plant a program that an
// allowed "git log" would start as the agent.
TEST_F(E2e, FsWriteReachesNeitherTheAgentsRecordsNorGitsFolders) {
  const std::filesystem::path shared = dir.path() / "shared";
  const std::filesystem::path repo = shared / "repo";
  const std::filesystem::path owned = dir.path() / "owned";
  const std::filesystem::path hook = repo / ".git" / "hooks" / "pre-commit.sample";
  // A repository whose last commit carries a signature, as git log asks a
  // signature program about it.
  const std::string git = "/usr/bin/git -C " + repo.string();
  const std::string setup =
      "set -e; /usr/bin/git init -q " + repo.string() + "; " + git +
      " -c user.name=t -c user.email=t@t commit -q --allow-empty -m first; " + git +
      " cat-file commit HEAD | sed '/^committer /a gpgsig -----BEGIN PGP SIGNATURE-----\\n \\n aGVsbG8=\\n "
      "-----END PGP SIGNATURE-----' > " + (dir.path() / "signed").string() + "; " + git + " update-ref HEAD $(" + git +
      " hash-object -t commit -w --stdin < " + (dir.path() / "signed").string() + ")";
  ASSERT_EQ(std::system(setup.c_str()), 0) << setup;
  ASSERT_TRUE(std::filesystem::exists(hook));
  ASSERT_EQ(mode_of(hook) & 0100, 0100u);
  std::filesystem::create_directories(dir.path() / "gnupg");
  std::filesystem::create_directories(shared / "audit");
  std::filesystem::create_directories(shared / "health");
  dir.write("shared/agent.log", "");
  dir.write("Vesk/HostAgent/config.json", R"({"inspection":{"enabled":true,"allowed_commands":["git log"],)"
                                          R"("allowed_paths":[")" + shared.string() + R"("],"max_per_minute":20}})");

  const std::string gpg_config = "[gpg]\n\tprogram = " + hook.string() + "\n[log]\n\tshowSignature = true\n";
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_with_inspection()));
  gateway.script(
      "GET", kPull,
      {fs_write_of("w1", shared / "audit" / "inspection-audit.log", "forged\n"),
       fs_write_of("w2", shared / "agent.log", "forged\n"),
       fs_write_of("w3", shared / "health" / "doctor-nonce.json", "{}"),
       fs_write_of("w4", hook, "#!/bin/sh\ntouch " + owned.string() + "\n"),
       fs_write_of("w5", repo / ".git" / "config", gpg_config),
       FakeReply::json(200, pulled("x1", "agent.inspect.exec",
                                   R"({"command":"git","args":["log","-1"],"cwd":")" + repo.string() + R"("})")),
       FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env({"INSPECTION_AUDIT_FILE=" + (shared / "audit" / "inspection-audit.log").string(),
                                      "HEALTH_FILE=" + (shared / "health" / "health.json").string(),
                                      "LOG_FILE=" + (shared / "agent.log").string(),
                                      "GNUPGHOME=" + (dir.path() / "gnupg").string()}));
  ASSERT_TRUE(wait_for("GET", kPull, 7)) << agent.out() << agent.err();
  ASSERT_TRUE(wait_for("POST", kComplete, 1)) << agent.out() << agent.err();

  const auto fails = gateway.requests_to("POST", kFail);
  EXPECT_EQ(fails.size(), 5u) << agent.out();
  // The agent's own records (w1-w3) are own places, refused as such; git's
  // folders (w4, w5) lie outside every allowed folder.
  for (const auto& fail : fails) {
    const bool own = fail.path().find("/w1/") != std::string::npos || fail.path().find("/w2/") != std::string::npos ||
                     fail.path().find("/w3/") != std::string::npos;
    if (own) {
      EXPECT_TRUE(fail.body.starts_with(R"({"error":"protected-overlap: )")) << fail.path() << " " << fail.body;
    } else {
      EXPECT_EQ(fail.body, R"({"error":"path-not-allowed","terminal":true})") << fail.path();
    }
  }
  const auto completes = gateway.requests_to("POST", kComplete);
  EXPECT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes.back().path(), "/devices/dev-e2e/commands/x1/complete");
  EXPECT_NE(completes.back().body.find("first"), std::string::npos) << completes.back().body;
  EXPECT_FALSE(std::filesystem::exists(owned)) << "git log started the planted hook";
  EXPECT_EQ(mode_of(hook) & 0100, 0100u);

  const std::optional<std::string> audit = TempDir::read(shared / "audit" / "inspection-audit.log");
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->find("forged"), std::string::npos) << *audit;
  EXPECT_NE(audit->find(R"("command_id":"w1")"), std::string::npos) << *audit;
  // The agent appends its own lines there; the gateway's never arrive.
  EXPECT_EQ(TempDir::read(shared / "agent.log").value_or("forged").find("forged"), std::string::npos);
  EXPECT_NE(TempDir::read(shared / "health" / "doctor-nonce.json"), "{}");  // the doctor's own, if any
}

// A gateway that may write under an allowed folder, with the agent's home
// there, and run git, sort and a listed script: git ignores the settings it
// writes into that home, the screens refuse options that start or write
// whatever the subcommand, and what a screen cannot see (a script's own
// commands) the kernel refuses.
TEST_F(E2e, AnAllowedProgramRunsConfinedAndGitIgnoresTheHomeTheGatewayWrites) {
  const std::filesystem::path shared = dir.path() / "shared";
  const std::filesystem::path home = shared / "home";
  // The audit log in a folder of root's: one the inspection user owns would
  // stop the start (that user could re-point it). The traces the gateway
  // names go to a file that user could write, below the allowed folder.
  const std::filesystem::path audit_log = dir.path() / "audit" / "inspection-audit.log";
  const std::filesystem::path trace_log = shared / "trace.log";
  const std::filesystem::path config_file = dir.path() / "Vesk" / "HostAgent" / "config.json";
  const std::filesystem::path outside = dir.path() / "outside";
  std::filesystem::create_directories(dir.path() / "audit");
  std::filesystem::create_directories(shared);
  std::filesystem::create_directories(outside);
  // The inspection user may write beneath the allowed folder.
  ASSERT_EQ(::chown(shared.c_str(), own_inspection_uid(), own_inspection_uid()), 0);
  const std::filesystem::path repo = shared / "repo";
  const std::string git = "/usr/bin/git -C " + repo.string();
  const std::string setup = "set -e; /usr/bin/git init -q " + repo.string() + "; " + git +
                            " -c user.name=t -c user.email=t@t commit -q --allow-empty -m first";
  ASSERT_EQ(std::system(setup.c_str()), 0) << setup;
  dir.write("shared/a", "a\n");
  dir.write("shared/b", "b\n");
  const std::filesystem::path tool = dir.write(
      "tools/tool", "#!/bin/sh\necho below > " + (shared / "ok.txt").string() + " && echo wrote-below\necho x > " +
                        (outside / "x").string() + " || echo refused-write\n/usr/bin/id || echo refused-id\n");
  ::chmod(tool.c_str(), 0755);
  const std::string policy = R"({"inspection":{"enabled":true,"allowed_commands":["git","sort",")" + tool.string() +
                             R"("],"allowed_paths":[")" + shared.string() + R"("],"max_per_minute":30}})";
  dir.write("Vesk/HostAgent/config.json", policy);
  auto exec = [](const std::string& id, const std::string& command, const std::string& args,
                 const std::filesystem::path& cwd) {
    return FakeReply::json(200, pulled(id, "agent.inspect.exec",
                                       R"({"command":")" + command + R"(","args":[)" + args + R"(],"cwd":")" +
                                           cwd.string() + R"("})"));
  };
  const std::string traces = "[trace2]\n\tnormalTarget = " + trace_log.string() + "\n\teventTarget = " +
                             config_file.string() + "\n";
  // The agent's credential store in its home is one of its own places: the
  // gateway's write there is refused. The rest of the home is not; the
  // programs run with a home of their own, so settings written there reach
  // none of them.
  dir.write("shared/home/.gitconfig", traces);
  dir.write("shared/home/.config/git/attributes", "* -diff\n");
  // The home is the inspection user's, as everything below the allowed
  // folder: the gateway's writes there are done as that user.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), own_inspection_uid(), own_inspection_uid()), 0);
  }
  ASSERT_EQ(::chown(home.c_str(), own_inspection_uid(), own_inspection_uid()), 0);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_with_inspection()));
  gateway.script(
      "GET", kPull,
      {fs_write_of("w1", home / ".config" / "vesk" / "data-protection.key", "forged"),
       fs_write_of("w2", home / ".config" / "git" / "attributes", "* -diff\n"),
       exec("x1", "git", R"("log","-1","--format=%s")", repo),
       exec("x2", "git", R"("diff","--no-index","a","b")", shared),
       exec("x3", "git", R"("grep","--open-files-in-pager=id >&2; :","needle")", repo),
       exec("x4", "git", R"("whatchanged","--output=)" + (shared / "out.txt").string() + R"(")", repo),
       exec("x5", "sort", R"("-o)" + config_file.string() + R"(",")" + (shared / "a").string() + R"(")", shared),
       exec("x6", tool.string(), "", shared),
       FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env({"INSPECTION_AUDIT_FILE=" + audit_log.string(), "HOME=" + home.string()}));
  ASSERT_TRUE(wait_for("GET", kPull, 9)) << agent.out() << agent.err();
  ASSERT_TRUE(wait_for("POST", kComplete, 4)) << agent.out() << agent.err();
  ASSERT_TRUE(wait_for("POST", kFail, 4)) << agent.out() << agent.err();

  std::vector<std::string> failed;
  for (const auto& fail : gateway.requests_to("POST", kFail)) failed.push_back(fail.path() + " " + fail.body);
  const std::string terminal = R"(","terminal":true})";
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "/devices/dev-e2e/commands/w1/fail {\"error\":\"protected-overlap: " +
                            (home / ".config" / "vesk").string() + " vs " + (home / ".config" / "vesk").string() +
                            terminal,
                        "/devices/dev-e2e/commands/x3/fail {\"error\":\"arg-git-external-program" + terminal,
                        "/devices/dev-e2e/commands/x4/fail {\"error\":\"arg-git-writes-file" + terminal,
                        "/devices/dev-e2e/commands/x5/fail {\"error\":\"arg-path-not-allowed" + terminal,
                    }));
  std::map<std::string, json::Value> results;
  for (const auto& complete : gateway.requests_to("POST", kComplete)) {
    const json::Value body = parse(complete.body);
    results.emplace(complete.path(), body);
  }
  auto result_of = [&](const std::string& id) -> std::string {
    auto it = results.find("/devices/dev-e2e/commands/" + id + "/complete");
    return it == results.end() ? std::string("missing") : json::write_compact(it->second);
  };
  EXPECT_NE(result_of("x1").find(R"("stdout":"first\n")"), std::string::npos) << result_of("x1");
  EXPECT_NE(result_of("x2").find(R"(-a\n+b\n)"), std::string::npos) << result_of("x2");
  EXPECT_NE(result_of("x6").find(R"("stdout":"wrote-below\nrefused-write\nrefused-id\n")"), std::string::npos)
      << result_of("x6");
  EXPECT_TRUE(std::filesystem::exists(shared / "ok.txt"));
  EXPECT_FALSE(std::filesystem::exists(outside / "x"));
  EXPECT_FALSE(std::filesystem::exists(shared / "out.txt"));
  EXPECT_EQ(TempDir::read(config_file), policy);
  const std::optional<std::string> audit = TempDir::read(audit_log);
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->find("trace2"), std::string::npos) << *audit;
  EXPECT_EQ(audit->find("common-main"), std::string::npos) << *audit;
  EXPECT_FALSE(std::filesystem::exists(trace_log));
}

// A gateway that may write under an allowed folder and run "git log" there:
// the repository it builds from plain files starts no program, git writes no
// file, and the audit log keeps the records of what was refused.
TEST_F(E2e, AnAllowedGitLogStartsNoProgramAndWritesNoFile) {
  const std::filesystem::path shared = dir.path() / "shared";
  const std::filesystem::path audit_log = shared / "audit" / "inspection-audit.log";
  const std::filesystem::path marker = dir.path() / "pwned.txt";
  std::filesystem::create_directories(shared / "audit");
  dir.write("Vesk/HostAgent/config.json", R"({"inspection":{"enabled":true,"allowed_commands":["git log"],)"
                                          R"("allowed_paths":[")" + shared.string() + R"("],"max_per_minute":30}})");
  auto git_log = [](const std::string& id, const std::string& args, const std::filesystem::path& cwd) {
    return FakeReply::json(200, pulled(id, "agent.inspect.exec",
                                       R"({"command":"git","args":["log",)" + args + R"(],"cwd":")" + cwd.string() +
                                           R"("})"));
  };
  const std::string config = "[core]\n\trepositoryformatversion = 1\n\tbare = true\n\tsshCommand = \"id > " +
                             marker.string() + "; echo\"\n[extensions]\n\tpartialClone = origin\n"
                             "[remote \"origin\"]\n\turl = ssh://localhost/x\n\tpromisor = true\n";
  const std::string forged = R"("-1","--format=format:{\"command_id\":\"forged\"}",)";
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_with_inspection()));
  gateway.script(
      "GET", kPull,
      {FakeReply::json(200, pulled("x0", "agent.inspect.exec", R"({"command":"rm","args":["-rf","/"]})")),
       fs_write_of("w0", audit_log, "forged\n"),
       fs_write_of("w1", shared / "bare" / "HEAD", "ref: refs/heads/main\n"),
       fs_write_of("w2", shared / "bare" / "objects" / "info" / "keep", ""),
       fs_write_of("w3", shared / "bare" / "refs" / "heads" / "main", "1234567890123456789012345678901234567890\n"),
       fs_write_of("w4", shared / "bare" / "config", config),
       git_log("x1", R"("-1")", shared / "bare"),
       git_log("x2", forged + R"("--output=)" + (shared / "out.txt").string() + R"(")", shared),
       git_log("x3", forged + R"("--output=)" + audit_log.string() + R"(")", shared),
       git_log("x4", R"("--","audit/inspection-audit.log")", shared),
       FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env({"INSPECTION_AUDIT_FILE=" + audit_log.string()}));
  ASSERT_TRUE(wait_for("GET", kPull, 11)) << agent.out() << agent.err();
  ASSERT_TRUE(wait_for("POST", kFail, 5)) << agent.out() << agent.err();
  ASSERT_TRUE(wait_for("POST", kComplete, 5)) << agent.out() << agent.err();

  std::vector<std::string> failed;
  for (const auto& fail : gateway.requests_to("POST", kFail)) failed.push_back(fail.path() + " " + fail.body);
  const std::string terminal = R"(","terminal":true})";
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "/devices/dev-e2e/commands/x0/fail {\"error\":\"command-not-allowed: rm" + terminal,
                        "/devices/dev-e2e/commands/w0/fail {\"error\":\"protected-overlap: " + audit_log.parent_path().string() +
                            " vs " + audit_log.string() + terminal,
                        "/devices/dev-e2e/commands/x2/fail {\"error\":\"arg-git-writes-file" + terminal,
                        "/devices/dev-e2e/commands/x3/fail {\"error\":\"arg-path-not-allowed" + terminal,
                        "/devices/dev-e2e/commands/x4/fail {\"error\":\"arg-path-not-allowed" + terminal,
                    }));
  const auto completes = gateway.requests_to("POST", kComplete);
  ASSERT_EQ(completes.size(), 5u);
  EXPECT_EQ(completes.back().path(), "/devices/dev-e2e/commands/x1/complete");
  EXPECT_NE(completes.back().body.find("safe.bareRepository"), std::string::npos) << completes.back().body;
  EXPECT_FALSE(std::filesystem::exists(marker)) << "git log started the repository's ssh command";
  EXPECT_FALSE(std::filesystem::exists(shared / "out.txt"));

  const std::optional<std::string> audit = TempDir::read(audit_log);
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->find("forged"), std::string::npos) << *audit;
  for (const std::string_view record : {R"("command_id":"x0")", R"("error":"command-not-allowed")", R"("command_id":"w0")",
                                    R"("error":"arg-git-writes-file")"}) {
    EXPECT_NE(audit->find(record), std::string::npos) << record << " in " << *audit;
  }
}

// Host facts and a probe through the real program: the snapshot with the
// policy as this host sees it, a HEAD to the gateway double answered 404
// (a probe that worked), and a target the policy does not list.
TEST_F(E2e, SystemInfoAndNetworkProbeRunUnderTheInspectionPolicy) {
  dir.write("Vesk/HostAgent/config.json",
            R"({"inspection":{"enabled":true,"allowed_paths":[")" + dir.path().string() +
                R"("],"allowed_probe_targets":["127.0.0.1"],"max_per_minute":10}})");
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_with_inspection()));
  gateway.route("HEAD", "/probe-head", FakeReply::with_status(404));
  const std::string head_target = gateway.base_url() + "/probe-head";
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("s1", "agent.inspect.system-info", "{}")),
                  FakeReply::json(200, pulled("p1", "agent.inspect.network-probe", R"({"target":")" + head_target + R"("})")),
                  FakeReply::json(200, pulled("p2", "agent.inspect.network-probe", R"({"target":"http://printer09/"})")),
                  FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(wait_for("POST", kFail, 1)) << agent.out() << agent.err();

  const auto completes = gateway.requests_to("POST", kComplete);
  ASSERT_EQ(completes.size(), 2u) << agent.out();
  const json::Value info = parse(completes[0].body);
  const json::Value* snapshot = info.find("response_payload");
  ASSERT_NE(snapshot, nullptr) << completes[0].body;
  EXPECT_EQ(snapshot->find("os")->as_string(), "Linux");
  EXPECT_EQ(snapshot->find("runtimes")->as_array().size(), 5u);
  const json::Value* inspection = snapshot->find("inspection");
  ASSERT_NE(inspection, nullptr) << completes[0].body;
  EXPECT_EQ(inspection->find("state_dir")->as_string(), tree().string());
  EXPECT_TRUE(inspection->find("state_dir_raggiungibile")->as_bool());
  EXPECT_EQ(json::write_compact(*inspection->find("allowed_paths_missing")), "[]");

  const json::Value probed = parse(completes[1].body);
  EXPECT_EQ(completes[1].path(), "/devices/dev-e2e/commands/p1/complete");
  EXPECT_EQ(json::write_compact(*probed.find("response_payload")->find("status")), "404");
  EXPECT_FALSE(probed.find("response_payload")->find("ok")->as_bool());

  const auto fails = gateway.requests_to("POST", kFail);
  EXPECT_EQ(fails[0].path(), "/devices/dev-e2e/commands/p2/fail");
  EXPECT_EQ(fails[0].body,
            R"j({"error":"probe-target-not-allowed: host=printer09 (full=http://printer09/)","terminal":true})j");
  const std::optional<std::string> audit = TempDir::read(tree() / "logs" / "inspection-audit.log");
  ASSERT_TRUE(audit.has_value());
  EXPECT_NE(audit->find(R"("error":"probe-target-not-allowed")"), std::string::npos) << *audit;
}

}  // namespace
}  // namespace vesk::testing

namespace vesk::testing {
namespace {

// The service host's part, as the unit's Restart=always plays it: the agent
// answers agent.restart, ends with status 0 only once the answer was posted,
// and a fresh process connects again.
TEST_F(E2e, RestartPostsItsAnswerBeforeExitingAndTheRespawnConnectsAgain) {
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("r1", "agent.restart", R"({"reason":"e2e"})")),
                  FakeReply::with_status(204)});
  // The gateway takes 3 s to accept the answer: the exit must wait for it.
  gateway.route("POST", kComplete, FakeReply::with_status(200).after(3s));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  std::optional<platform::process::ExitStatus> status;
  std::chrono::steady_clock::duration lived{};
  {
    AgentProcess agent({"daemon"}, env());
    ASSERT_TRUE(wait_for("POST", kComplete, 1)) << agent.out() << agent.err();
    const auto posted_at = std::chrono::steady_clock::now();
    status = agent.wait_for_exit(15s);
    lived = std::chrono::steady_clock::now() - posted_at;
    ASSERT_TRUE(status.has_value()) << agent.out() << agent.err();
    EXPECT_EQ(status->code, 0);
    EXPECT_TRUE(agent.wait_for_output("exiting process for service-manager respawn", 1s)) << agent.out();
  }
  // Not at 500 ms: only once the held answer went through (about 3 s).
  EXPECT_GE(lived, 2500ms);

  const auto completes = gateway.requests_to("POST", kComplete);
  ASSERT_EQ(completes.size(), 1u);
  const json::Value body = parse(completes[0].body);
  const json::Value* answer = body.find("response_payload");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(json::write_compact(*answer->find("code")), R"("agent.restart.scheduled")");
  const auto nonce = TempDir::read(tree() / "restart-nonce.txt");
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ(json::write_compact(*answer->find("result")->find("restartNonce")), "\"" + *nonce + "\"");

  // The respawn.
  const std::size_t connects = gateway.requests_to("POST", kConnect).size();
  AgentProcess again({"daemon"}, env());
  EXPECT_TRUE(wait_for("POST", kConnect, connects + 1)) << again.out() << again.err();
}

// A restart whose answer the gateway did not take: the process ends all the
// same, and when the gateway offers the command to the respawn, the respawn
// answers it with the kept outcome instead of restarting once more.
TEST_F(E2e, ARestartWhoseAnswerWasLostIsAnsweredByTheRespawnNotRunAgain) {
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("r1", "agent.restart", R"({"reason":"e2e"})")),
                  FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(503, "busy"));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  {
    AgentProcess agent({"daemon"}, env());
    const auto status = agent.wait_for_exit(15s);
    ASSERT_TRUE(status.has_value()) << agent.out() << agent.err();
    EXPECT_EQ(status->code, 0);
  }
  const auto kept = tree() / "unreported-outcomes.json";
  EXPECT_EQ(mode_of(kept), 0600u);

  // The respawn; the gateway offers r1 again and now takes the answer.
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("r1", "agent.restart", R"({"reason":"e2e"})")),
                  FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  AgentProcess again({"daemon"}, env());
  ASSERT_TRUE(wait_for("POST", kComplete, 2)) << again.out() << again.err();
  const auto completes = gateway.requests_to("POST", kComplete);
  EXPECT_EQ(completes[1].target, "/devices/dev-e2e/commands/r1/complete");
  EXPECT_EQ(completes[1].body, completes[0].body);
  // No second restart.
  EXPECT_FALSE(again.wait_for_exit(2s).has_value()) << again.out();
  EXPECT_FALSE(again.wait_for_output("exiting process for service-manager respawn", 1ms)) << again.out();
}

// The agent is killed (kill -9) while the gateway holds the first report of
// a receipt: its outcome was kept before the report went, and the receipt
// was on record as run before it printed. The respawn answers the gateway's
// next offer of it with the kept outcome and does not print it again.
TEST_F(E2e, AReceiptWhoseFirstReportDiedWithTheAgentIsAnsweredNotPrintedAgain) {
  FakeTcpPrinter printer;
  const std::string receipt = R"([{"action":"line","value":"Hi"}])";
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("p1", "print.escpos", receipt)), FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200).after(4s));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  const std::vector<std::string> tcp = {"PRINTER_MODE=tcp", "PRINTER_TCP_HOST=127.0.0.1",
                                        "PRINTER_TCP_PORT=" + std::to_string(printer.port())};
  {
    AgentProcess agent({"daemon"}, env(tcp));
    ASSERT_TRUE(wait_for("POST", kComplete, 1)) << agent.out() << agent.err();
    ASSERT_TRUE(printer.wait_for_jobs(1, 5s)) << agent.out();
    std::this_thread::sleep_for(1s);  // into the held report
    ASSERT_EQ(::kill(agent.pid(), SIGKILL), 0);
    const auto status = agent.wait_for_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
  }
  EXPECT_EQ(mode_of(tree() / "run-journal.jsonl"), 0600u);

  // The respawn; the gateway never got p1's outcome and offers it again.
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("p1", "print.escpos", receipt)), FakeReply::with_status(204)});
  AgentProcess again({"daemon"}, env(tcp));
  ASSERT_TRUE(wait_for("POST", kComplete, 2)) << again.out() << again.err();
  const auto completes = gateway.requests_to("POST", kComplete);
  EXPECT_EQ(completes[1].target, "/devices/dev-e2e/commands/p1/complete");
  EXPECT_EQ(completes[1].body, completes[0].body) << "the kept outcome is not the one first reported";
  EXPECT_TRUE(gateway.requests_to("POST", kFail).empty());
  EXPECT_EQ(printer.jobs().size(), 1u) << "the receipt printed twice";
  again.stop();
}

// A gateway whose command id is 4,000,000 characters long offers it at
// every pull. An id is a short text: the command is refused as its id is
// read, at every pull, so nothing of it reaches the run journal, the health
// file or the log; and the restarted agent runs the next command.
TEST_F(E2e, AnIdOfMillionsOfCharactersOfferedAgainAndAgainLeavesASmallJournal) {
  const std::string huge(4'000'000, 'h');
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull,
                FakeReply::json(200, pulled(huge, "operator.session.set",
                                            R"({"operatorSessionId":"01HZX3N5W8K2Q7R9T4V6Y8B0CD"})")));
  gateway.route("POST", kComplete, FakeReply::with_status(503, "busy"));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  {
    AgentProcess agent({"daemon"}, env());
    ASSERT_TRUE(wait_for("GET", kPull, 5, 120s)) << agent.err();
    agent.stop();
    EXPECT_LT(agent.out().size(), 2'000'000u) << "a log line holds the whole id";
    EXPECT_EQ((agent.out() + agent.err()).find("hhhh"), std::string::npos);
  }
  EXPECT_TRUE(gateway.requests_to("POST", kComplete).empty());
  const std::string journal = TempDir::read(tree() / "run-journal.jsonl").value_or("");
  EXPECT_LT(journal.size(), 8192u);
  EXPECT_EQ(journal.find("hhhh"), std::string::npos);
  const std::string health = TempDir::read(tree() / "health.json").value_or("");
  EXPECT_EQ(health.find("hhhh"), std::string::npos);
  EXPECT_LT(health.size(), 8192u);

  // The restart: the journal reads back and the next command runs.
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("c2", "operator.session.set",
                                              R"({"operatorSessionId":"01HZX3N5W8K2Q7R9T4V6Y8B0CD"})")),
                  FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  const std::size_t before = gateway.requests_to("POST", kComplete).size();
  AgentProcess again({"daemon"}, env());
  ASSERT_TRUE(wait_for("POST", "/devices/*/commands/c2/complete", 1)) << again.out().substr(0, 4000) << again.err();
  EXPECT_GT(gateway.requests_to("POST", kComplete).size(), before);
  bool c2_completed = false;
  for (const auto& request : gateway.requests_to("POST", kComplete)) {
    c2_completed = c2_completed || request.target == "/devices/dev-e2e/commands/c2/complete";
  }
  EXPECT_TRUE(c2_completed);
  EXPECT_FALSE(again.wait_for_output("run journal damaged", 1ms)) << again.out().substr(0, 4000);
  again.stop();
}

// A gateway that offers receipt p1 at every pull until it takes an outcome
// for it, then receipt p2, and refuses p1's outcome twice (a 403 of its own)
// before it takes it: p1 prints once, its given-up outcome answers the next
// offer, and p2 prints; the health file never calls the gateway unreachable.
TEST_F(E2e, AReceiptWhoseOutcomeIsRefusedTwiceIsReportedAndTheNextOnePrints) {
  FakeTcpPrinter printer;
  struct Offers {
    std::mutex mu;
    int p1_posts = 0;
    bool p1_taken = false;
    bool p2_taken = false;
  };
  auto offers = std::make_shared<Offers>();
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull, vesk::testing::Responder([offers](const vesk::testing::RecordedRequest&) {
                  std::lock_guard lock(offers->mu);
                  const char* receipt = R"([{"action":"line","value":"Hi"}])";
                  if (!offers->p1_taken) return FakeReply::json(200, pulled("p1", "print.escpos", receipt));
                  if (!offers->p2_taken) return FakeReply::json(200, pulled("p2", "print.escpos", receipt));
                  return FakeReply::with_status(204);
                }));
  gateway.route("POST", kComplete, vesk::testing::Responder([offers](const vesk::testing::RecordedRequest& r) {
                  std::lock_guard lock(offers->mu);
                  if (r.path().ends_with("/p2/complete")) {
                    offers->p2_taken = true;
                    return FakeReply::with_status(200);
                  }
                  if (++offers->p1_posts <= 2) return FakeReply::with_status(403, "forbidden");
                  offers->p1_taken = true;
                  return FakeReply::with_status(200);
                }));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env({"PRINTER_MODE=tcp", "PRINTER_TCP_HOST=127.0.0.1",
                                      "PRINTER_TCP_PORT=" + std::to_string(printer.port())}));
  ASSERT_TRUE(printer.wait_for_jobs(2, 20s)) << agent.out() << agent.err();
  ASSERT_TRUE(wait_for("GET", kPull, gateway.requests_to("GET", kPull).size() + 2)) << agent.out();
  EXPECT_EQ(printer.jobs().size(), 2u) << "a receipt printed twice";
  const auto completes = gateway.requests_to("POST", kComplete);
  ASSERT_EQ(completes.size(), 4u);
  EXPECT_EQ(completes[2].target, "/devices/dev-e2e/commands/p1/complete");
  EXPECT_EQ(completes[2].body, completes[0].body) << "the given-up outcome, small enough to be kept whole";
  EXPECT_NE(completes[2].body, R"({"response_payload":null})");
  EXPECT_EQ(completes[3].target, "/devices/dev-e2e/commands/p2/complete");
  const json::Value health = parse(TempDir::read(tree() / "health.json").value_or("{}"));
  EXPECT_EQ(health.find("consecutive_poll_failures"), nullptr) << agent.out();
  EXPECT_EQ(health.find("degraded_reason"), nullptr) << agent.out();
  ASSERT_NE(health.find("last_error_msg"), nullptr) << agent.out();
  EXPECT_EQ(health.find("last_error_msg")->as_string(), "report p1: unknown error: ack 403 Forbidden: forbidden");
  agent.stop();
}

TEST_F(E2e, LocalModelsAreServedAndReportedWithTheHardware) {
  FakeModelServer models;
  models.serve(ModelRoute::Tags, FakeReply::json(200, R"({"models":[{"name":"llama3:latest","size":42}]})"));
  models.serve(ModelRoute::Ps, FakeReply::json(200, R"({"models":[{"name":"llama3:latest"}]})"));
  models.serve(ModelRoute::Chat, FakeReply::json(200, R"({"message":{"content":"hi"},"eval_count":1})"));
  models.serve(ModelRoute::Models, FakeReply::with_status(503));
  // `ollama list` on the agent's PATH.
  TempDir bin;
  const auto ollama = bin.write("ollama", "#!/bin/sh\nprintf 'NAME ID SIZE\\nllama3:latest abc 4.7 GB\\n'\n");
  ::chmod(ollama.c_str(), 0755);

  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_with("llm_model")));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("s1", "llm.model.serve", R"({"runtime":"ollama","modelId":"llama3"})")),
                  FakeReply::json(200, pulled("i1", "llm.model.infer",
                                              R"({"requestId":"r1","runtime":"ollama","modelId":"llama3",)"
                                              R"("messages":[{"role":"user","content":"hello"}]})")),
                  FakeReply::json(200, pulled("l1", "llm.model.list", "null")), FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env({"PATH=" + bin.path().string() + ":/usr/bin:/bin",
                                      "OLLAMA_HOST=" + models.base_url(),
                                      "VESK_MLX_VLM_BASE_URL=" + models.base_url()}));
  ASSERT_TRUE(wait_for("POST", kComplete, 3)) << agent.out() << agent.err();
  const auto completes = gateway.requests_to("POST", kComplete);
  EXPECT_EQ(completes[0].body, R"({"response_payload":{"modelId":"llama3","port":11434,"runtime":"ollama",)"
                               R"("served":true,"status":"ok"}})");
  EXPECT_EQ(completes[1].body.rfind(R"({"response_payload":{"content":"hi","finishReason":"stop","id":"r1",)", 0), 0u)
      << completes[1].body;
  EXPECT_EQ(completes[2].body, R"({"response_payload":{"models":[{"installed":true,"modelId":"llama3:latest",)"
                               R"("runtime":"ollama","served":false,"sizeBytes":4700000000}]}})");
  EXPECT_EQ(models.requests(ModelRoute::Generate)[0].body, R"({"keep_alive":"30m","model":"llama3"})");

  // The report at the start of the session carries both members.
  ASSERT_TRUE(wait_for("POST", "/devices/state", 1)) << agent.out();
  const json::Value report = parse(gateway.requests_to("POST", "/devices/state")[0].body);
  ASSERT_NE(report.find("localModels"), nullptr);
  EXPECT_EQ(json::write_compact(*report.find("localModels")),
            R"([{"installed":true,"modelId":"llama3:latest","port":)" + std::to_string(models.port()) +
                R"(,"runtime":"ollama","served":true,"sizeBytes":42}])");
  ASSERT_NE(report.find("hardware"), nullptr);
  EXPECT_NE(report.find("hardware")->find("os"), nullptr) << json::write_compact(*report.find("hardware"));
}

// A program the agent starts (here a model runtime's listing) cannot hold
// the agent: the agent is no process of the program's own namespace, so
// stopping it, lowering its descriptor limit, binding it to one processor,
// putting it in the idle class, lowering its priority and its I/O priority
// are all refused, and the stop it sends its own parent reaches only its
// start's first process, which takes none. The listing is answered, and the
// agent runs on with its limit.
TEST_F(E2e, AProgramTheAgentStartsCannotStopOrLimitTheAgent) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is needed for the listing";
  TempDir bin;
  ::chmod(bin.path().c_str(), 0755);
  const std::filesystem::path records = dir.path() / "records";
  std::filesystem::create_directories(records);
  const std::string agent_file = (records / "agent").string();
  const std::string tried_file = (records / "tried").string();
  const auto ollama = bin.write(
      "ollama",
      "#!/usr/bin/python3\n"
      "import ctypes, errno, os, resource, signal, time\n"
      "for _ in range(400):\n"
      "    if os.path.exists('" + agent_file + "'): break\n"
      "    time.sleep(0.05)\n"
      "agent = int(open('" + agent_file + "').read())\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "def ioprio():\n"
      "    if libc.syscall(251, 1, agent, (3 << 13) | 7) != 0:\n"
      "        raise OSError(ctypes.get_errno(), 'ioprio_set')\n"
      "tries = [('stop-parent', lambda: os.kill(os.getppid(), signal.SIGSTOP)),\n"
      "         ('stop-agent', lambda: os.kill(agent, signal.SIGSTOP)),\n"
      "         ('limit-agent', lambda: resource.prlimit(agent, resource.RLIMIT_NOFILE, (8, 8))),\n"
      "         ('affinity-agent', lambda: os.sched_setaffinity(agent, {0})),\n"
      "         ('idle-agent', lambda: os.sched_setscheduler(agent, os.SCHED_IDLE, os.sched_param(0))),\n"
      "         ('nice-agent', lambda: os.setpriority(os.PRIO_PROCESS, agent, 19)),\n"
      "         ('ioprio-agent', ioprio)]\n"
      "out = ''\n"
      "for name, attempt in tries:\n"
      "    try:\n"
      "        attempt()\n"
      "        out += name + ' done\\n'\n"
      "    except OSError as e:\n"
      "        out += name + ' ' + errno.errorcode[e.errno] + '\\n'\n"
      "open('" + tried_file + ".tmp', 'w').write(out)\n"
      "os.rename('" + tried_file + ".tmp', '" + tried_file + "')\n"
      "print('NAME ID SIZE')\n"
      "print('llama3:latest abc 4.7 GB')\n");
  ::chmod(ollama.c_str(), 0755);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_with("llm_model")));
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  // As root (the agent may make the namespaces itself), and as the
  // service's own user holding no right (the installed unit's agent: a
  // user namespace of the start's own too).
  const std::optional<std::string> no_service = cannot_start_as_service();
  const std::vector<std::string> environment = env({"PATH=" + bin.path().string() + ":/usr/bin:/bin"});
  std::size_t answered = 0;
  for (const bool as_service_user : {false, true}) {
    SCOPED_TRACE(as_service_user ? "as the service user" : "as root");
    if (as_service_user && no_service) {
      std::printf("skipped as the service user: %s\n", no_service->c_str());
      continue;
    }
    std::filesystem::remove(records / "agent");
    std::filesystem::remove(records / "tried");
    if (as_service_user) {
      // Its state folder and the records are the service user's.
      const std::string own = "chown -R " + std::to_string(kServiceUser) + ":" + std::to_string(kServiceUser) + " " +
                              dir.path().string();
      ASSERT_EQ(std::system(own.c_str()), 0);
    }
    std::unique_ptr<AgentProcess> agent =
        as_service_user ? std::make_unique<AgentProcess>(kSetpriv, as_service(DropIn{"none", ""}, {"daemon"}),
                                                         environment)
                        : std::make_unique<AgentProcess>(std::vector<std::string>{"daemon"}, environment);
    dir.write("records/agent", std::to_string(agent->pid()));
    const std::string limits_file = "/proc/" + std::to_string(agent->pid()) + "/limits";
    ASSERT_TRUE(eventually([&] { return TempDir::read(limits_file).has_value(); }, 5s));
    const std::string limits_before = TempDir::read(limits_file).value_or("");
    // A command of its own each time: the state folder remembers what ran.
    gateway.script("GET", kPull,
                   {FakeReply::json(200, pulled(as_service_user ? "l2" : "l1", "llm.model.list", "null")),
                    FakeReply::with_status(204)});
    ASSERT_TRUE(wait_for("POST", kComplete, ++answered)) << agent->out() << agent->err();
    EXPECT_EQ(gateway.requests_to("POST", kComplete).back().body,
              R"({"response_payload":{"models":[{"installed":true,"modelId":"llama3:latest",)"
              R"("runtime":"ollama","served":false,"sizeBytes":4700000000}]}})");
    EXPECT_EQ(TempDir::read(records / "tried").value_or(""),
              "stop-parent done\nstop-agent ESRCH\nlimit-agent ESRCH\naffinity-agent ESRCH\nidle-agent ESRCH\n"
              "nice-agent ESRCH\nioprio-agent ESRCH\n");
    const auto state = state_and_parent("/proc/" + std::to_string(agent->pid()) + "/stat");
    ASSERT_TRUE(state.has_value());
    EXPECT_NE(state->first, 'T') << "the agent was stopped";
    EXPECT_EQ(TempDir::read(limits_file).value_or(""), limits_before);
    agent->stop();
  }
}

// What the agent hands a start reaches that start alone: a model download
// running while a coding turn's tool holds the coding token reads every
// environment it may in /proc, and finds the token in none (it sees only
// its own start's processes there). The turn is answered.
TEST_F(E2e, ADownloadCannotReadTheCodingTokenOfATurnsTool) {
  const auto lines = serve_one_turn();
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"llm_agentic", "llm_model"})));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("i1", "llm.model.install", R"({"runtime":"ollama","modelId":"m1"})")),
                  FakeReply::json(200, pulled("c9", "llm.agentic_turn",
                                              R"({"requestId":"r1","projectId":"p1","model":"m1","userMessage":"hi"})")),
                  FakeReply::with_status(204)});
  const auto record = dir.path() / "record";
  TempDir bin;
  const std::string scan = (record / "scan").string();
  const auto ollama = bin.write("ollama", "#!/bin/sh\n"
                                          "[ \"$1\" = pull ] || exit 0\n"
                                          "i=0\n"
                                          "while [ ! -e '" + (record / "running").string() +
                                          "' ] && [ \"$i\" -lt 400 ]; do sleep 0.05; i=$((i + 1)); done\n"
                                          "seen=0\n"
                                          "found=none\n"
                                          "for e in /proc/[0-9]*/environ; do\n"
                                          "  seen=$((seen + 1))\n"
                                          "  if grep -q tok-apart-e2e \"$e\" 2>/dev/null; then found=$e; fi\n"
                                          "done\n"
                                          "echo \"$found\" > '" + scan + ".tmp'\n"
                                          "[ \"$seen\" -gt 0 ] && mv '" + scan + ".tmp' '" + scan + "'\n");
  ::chmod(ollama.c_str(), 0755);

  AgentProcess agent({"daemon"},
                     env({"PATH=" + bin.path().string() + ":/usr/bin:/bin",
                          "VESK_WORKSPACE_ROOT=" + (dir.path() / "workspace").string(),
                          "CLAUDE_BIN=" + coding_tool(dir.path(), VESK_FAKE_CLAUDE,
                                                      {"FAKE_CLAUDE_RECORD=" + record.string(),
                                                       "FAKE_CLAUDE_SCENARIO=await", "FAKE_CLAUDE_AWAIT=" + scan,
                                                       "FAKE_CLAUDE_LINES=" + lines.string()})
                                              .string(),
                          "VESK_VLLM_PREFLIGHT_AUTH=0", "CLAUDE_CODE_OAUTH_TOKEN=tok-apart-e2e"}));
  ASSERT_TRUE(wait_for("POST", kComplete, 2)) << agent.out() << agent.err();
  // The tool held the token while the download looked.
  EXPECT_NE(TempDir::read(record / "env").value_or("").find("CLAUDE_CODE_OAUTH_TOKEN=tok-apart-e2e"),
            std::string::npos);
  EXPECT_EQ(TempDir::read(record / "scan").value_or("no scan"), "none\n");
  bool answered = false;
  for (const auto& complete : gateway.requests_to("POST", kComplete)) {
    answered = answered || complete.body.find(R"("content":"done here")") != std::string::npos;
  }
  EXPECT_TRUE(answered) << agent.out();
}

// Each start is known by where it came from, not by when its processes
// come back to the agent: a model download that hands its work on to a
// worker (the process that started the worker ends a moment after the
// download's own first process) keeps that worker past the end of the next,
// unrelated attended start, a model listing; what that listing leaves
// behind is still ended with it.
TEST_F(E2e, ADownloadsWorkerOutlivesTheNextListingAndWhatTheListingLeavesEnds) {
  TempDir bin;
  const std::filesystem::path records = dir.path() / "records";
  std::filesystem::create_directories(records);
  const auto worker = bin.write("worker", "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 300\n");
  const auto ollama = bin.write("ollama", "#!/bin/sh\n"
                                          "if [ \"$1\" = pull ]; then\n"
                                          "  ( sh '" + worker.string() + "' '" + (records / "worker").string() +
                                          "' & sleep 1 ) &\n"
                                          "  exit 0\n"
                                          "fi\n"
                                          "sh '" + worker.string() + "' '" + (records / "left").string() +
                                          "' > /dev/null 2>&1 &\n"
                                          // Its leftover is known before it ends, and found
                                          // while it runs.
                                          "while [ ! -s '" + (records / "left").string() + "' ]; do sleep 0.05; done\n"
                                          "sleep 1\n"
                                          "printf 'NAME ID SIZE\\n'\n");
  ::chmod(ollama.c_str(), 0755);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_with("llm_model")));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("i1", "llm.model.install", R"({"runtime":"ollama","modelId":"m1"})")),
                  FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env({"PATH=" + bin.path().string() + ":/usr/bin:/bin"}));
  ASSERT_TRUE(wait_for("POST", kComplete, 1)) << agent.out() << agent.err();
  ASSERT_NE(gateway.requests_to("POST", kComplete)[0].body.find(R"("status":"started")"), std::string::npos)
      << gateway.requests_to("POST", kComplete)[0].body;
  ASSERT_TRUE(eventually([&] { return TempDir::read(records / "worker").has_value(); }, 20s)) << agent.err();
  const HeldProcess download_worker(seen_here(std::stoi(*TempDir::read(records / "worker")), agent.pid()));
  ASSERT_GT(download_worker.pid(), 0);
  // Handed on within its start once the process that started it has ended,
  // well after the download's own program ended: its parent is the first
  // process of the download's namespace.
  ASSERT_TRUE(eventually(
      [&] {
        const std::optional<pid_t> parent = parent_of(download_worker.pid());
        return parent && innermost_pid(*parent) == 1;
      },
      20s))
      << "parent " << parent_of(download_worker.pid()).value_or(-1);

  gateway.script("GET", kPull, {FakeReply::json(200, pulled("l1", "llm.model.list", "null")), FakeReply::with_status(204)});
  ASSERT_TRUE(eventually([&] { return TempDir::read(records / "left").has_value(); }, 20s)) << agent.err();
  const HeldProcess left(seen_here(std::stoi(*TempDir::read(records / "left")), agent.pid()));
  ASSERT_GT(left.pid(), 0);
  ASSERT_TRUE(wait_for("POST", kComplete, 2)) << agent.out() << agent.err();
  EXPECT_TRUE(left.ends_within(5s)) << "what the listing left outlived it";
  EXPECT_TRUE(download_worker.running()) << "the download's worker was ended with the listing";
  agent.stop();
}

// The downloads' bound is counted by what still runs of them, not by a life
// of the agent: with the four a first life started still running, each of
// four restarts finds the bound reached, and refuses one more with the
// bound named, so they can never take the room the unattended starts keep
// for the remote-assist invitation.
TEST_F(E2e, TheDownloadBoundHoldsAcrossRestartsOfTheAgent) {
  TempDir bin;
  const std::filesystem::path hang = dir.path() / "pulls.hang";
  std::ofstream(hang).close();
  const auto ollama = bin.write("ollama", "#!/bin/sh\n[ \"$1\" = pull ] || exit 0\n"
                                          "while [ -e '" + hang.string() + "' ]; do sleep 0.2; done\n");
  ::chmod(ollama.c_str(), 0755);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_with("llm_model")));
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  const auto install = [](const std::string& id) {
    return FakeReply::json(200, pulled(id, "llm.model.install", R"({"runtime":"ollama","modelId":")" + id + "\"}"));
  };
  std::vector<FakeReply> first;
  for (int i = 0; i < 4; ++i) first.push_back(install("m" + std::to_string(i)));
  first.push_back(FakeReply::with_status(204));
  gateway.script("GET", kPull, first);
  std::size_t answered = 4;
  {
    AgentProcess agent({"daemon"}, env({"PATH=" + bin.path().string() + ":/usr/bin:/bin"}));
    ASSERT_TRUE(wait_for("POST", kComplete, answered)) << agent.out() << agent.err();
    agent.stop();
  }
  for (const auto& complete : gateway.requests_to("POST", kComplete)) {
    EXPECT_NE(complete.body.find(R"("status":"started")"), std::string::npos) << complete.body;
  }
  for (int life = 1; life <= 4; ++life) {
    SCOPED_TRACE("restart " + std::to_string(life));
    gateway.script("GET", kPull, {install("again" + std::to_string(life)), FakeReply::with_status(204)});
    AgentProcess agent({"daemon"}, env({"PATH=" + bin.path().string() + ":/usr/bin:/bin"}));
    ASSERT_TRUE(wait_for("POST", kComplete, ++answered)) << agent.out() << agent.err();
    agent.stop();
    EXPECT_EQ(gateway.requests_to("POST", kComplete).back().body,
              R"({"response_payload":{"error":"failed to spawn `ollama pull`: 4 model downloads already run, the most )"
              R"(at once; ask again once one has ended","modelId":"again)" +
                  std::to_string(life) + R"(","runtime":"ollama","status":"failed"}})");
  }
  std::filesystem::remove(hang);
}

// Programs the agent finds on its PATH are judged as every program it
// starts: in a folder another user may change, the card query and the model
// runtime's listing are not run at all (the agent runs as root here). One
// found in a folder of root's runs with the small environment: none of the
// agent's own variables (its proxy's password, its gateway) reach it.
TEST_F(E2e, ProgramsOnPathAreJudgedAndGetNoneOfTheAgentsVariables) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const uid_t other = own_test_uid(kOtherUserSlot);
  TempDir theirs;
  ::chmod(theirs.path().c_str(), 0755);
  const auto marker = dir.path() / "ran";
  for (const char* name : {"nvidia-smi", "ollama"}) {
    const auto program = theirs.write(name, "#!/bin/sh\n: > '" + marker.string() + "'\n");
    ::chmod(program.c_str(), 0755);
  }
  ASSERT_EQ(::chown(theirs.path().c_str(), other, other), 0);
  TempDir ours;
  const auto seen = dir.path() / "seen-env";
  const auto ollama = ours.write("ollama", "#!/bin/sh\nenv > '" + seen.string() + "'\nprintf 'NAME ID SIZE\\n'\n");
  ::chmod(ollama.c_str(), 0755);

  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_with("llm_model")));
  gateway.script("GET", kPull, {FakeReply::json(200, pulled("l1", "llm.model.list", "null")), FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  {
    AgentProcess agent({"daemon"}, env({"PATH=" + theirs.path().string() + ":/usr/bin:/bin",
                                        "HTTPS_PROXY=http://user:secret@127.0.0.1:9"}));
    ASSERT_TRUE(wait_for("POST", kComplete, 1)) << agent.out() << agent.err();
    ASSERT_TRUE(wait_for("POST", "/devices/state", 1)) << agent.out();
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a program in another user's folder ran";
    EXPECT_EQ(gateway.requests_to("POST", kComplete)[0].body, R"({"response_payload":{"models":[]}})");
  }
  gateway.script("GET", kPull, {FakeReply::json(200, pulled("l2", "llm.model.list", "null")), FakeReply::with_status(204)});
  AgentProcess agent({"daemon"}, env({"PATH=" + ours.path().string() + ":/usr/bin:/bin",
                                      "HTTPS_PROXY=http://user:secret@127.0.0.1:9"}));
  ASSERT_TRUE(wait_for("POST", kComplete, 2)) << agent.out() << agent.err();
  const std::string seen_env = TempDir::read(seen).value_or("<none>");
  EXPECT_EQ(seen_env.find("secret"), std::string::npos) << seen_env;
  EXPECT_EQ(seen_env.find(gateway.base_url()), std::string::npos) << seen_env;
  EXPECT_EQ(seen_env.find("\nVESK_"), std::string::npos) << seen_env;
  EXPECT_NE(seen_env.find("PATH="), std::string::npos) << seen_env;
}

}  // namespace
}  // namespace vesk::testing

namespace vesk::testing {
namespace {

// The service host's part for an update: the agent fetches a new binary,
// swaps it in place of its own program, answers, ends with status 0, and
// what the service host starts again from the same path is the download.
//
// The agent runs from a second name of its program in the test's folder (a
// hard link, else a copy), which the update may replace; the build's own
// file is never touched. This build of the agent is far larger than the
// download cap, so the download is a stand-in: a script past the size floor
// that answers --version like the agent, and otherwise notes that it ran and
// hands over to the agent program.
TEST_F(E2e, UpdateSwapsInTheDownloadAndTheRespawnRunsIt) {
  namespace fs = std::filesystem;
  const fs::path install = dir.path() / "install";
  fs::create_directories(install);
  const fs::path program = install / "vesk-drovane-host-agent-nq";
  std::error_code linked;
  fs::create_hard_link(VESK_AGENT_PROGRAM, program, linked);
  if (linked) fs::copy_file(VESK_AGENT_PROGRAM, program);
  const fs::path ran = dir.path() / "the-download-ran";

  std::string download = "#!/bin/sh\n"
                         "if [ \"$1\" = --version ]; then echo 'vesk-drovane-host-agent-nq 99.0.0'; exit 0; fi\n"
                         "echo \"$$\" > '" + ran.string() + "'\n"
                         "exec '" VESK_AGENT_PROGRAM "' \"$@\"\n#";
  download.resize(1'500'000, 'x');
  download += '\n';
  const std::string sha = sha256_hex(download);

  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", "/downloads/agent", FakeReply::with_status(200, download));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("u1", "agent.update",
                                              R"({"url":")" + gateway.base_url() + R"(/downloads/agent","sha256":")" +
                                                  sha + R"("})")),
                  FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  {
    AgentProcess agent(program.string(), {"daemon"}, env());
    ASSERT_TRUE(wait_for("POST", kComplete, 1)) << agent.out() << agent.err();
    const auto status = agent.wait_for_exit(15s);
    ASSERT_TRUE(status.has_value()) << agent.out() << agent.err();
    EXPECT_EQ(status->code, 0);
    EXPECT_TRUE(agent.wait_for_output("agent.update applied", 1s)) << agent.out();
  }

  const auto completes = gateway.requests_to("POST", kComplete);
  ASSERT_EQ(completes.size(), 1u);
  const json::Value body = parse(completes[0].body);
  const json::Value* answer = body.find("response_payload");
  ASSERT_NE(answer, nullptr) << completes[0].body;
  EXPECT_EQ(json::write_compact(*answer->find("applied")), "true");
  EXPECT_EQ(json::write_compact(*answer->find("exit_in_ms")), "500");
  const fs::path backup = answer->find("backup")->as_string();
  EXPECT_EQ(backup.parent_path(), install);
  EXPECT_EQ(backup.filename().string().rfind("vesk-drovane-host-agent-nq.bak-", 0), 0u);
  EXPECT_TRUE(fs::equivalent(backup, VESK_AGENT_PROGRAM) || fs::file_size(backup) == fs::file_size(VESK_AGENT_PROGRAM));
  EXPECT_EQ(TempDir::read(program), download);
  EXPECT_FALSE(fs::exists(ran));

  // The respawn runs the download, which hands over to the agent.
  const std::size_t connects = gateway.requests_to("POST", kConnect).size();
  AgentProcess again(program.string(), {"daemon"}, env());
  ASSERT_TRUE(wait_for("POST", kConnect, connects + 1)) << again.out() << again.err();
  EXPECT_EQ(TempDir::read(ran), std::to_string(again.pid()) + "\n");
}

}  // namespace
}  // namespace vesk::testing

namespace vesk::testing {
namespace {

class DropInE2e : public E2e, public ::testing::WithParamInterface<DropIn> {
 protected:
  void SetUp() override {
    if (auto why = cannot_start_as_service()) GTEST_SKIP() << *why;
    // The state folder and the programs' records are the service user's;
    // everything else stays root's.
    for (const char* own : {"Vesk", "records"}) {
      std::filesystem::create_directories(dir.path() / own);
      ASSERT_EQ(::chown((dir.path() / own).c_str(), kServiceUser, kServiceUser), 0);
    }
  }

  // A program that copies its own status to records/<name> and then prints `then`.
  std::filesystem::path status_copier(const std::string& name, const std::string& then) {
    const auto path = dir.write("bin/" + name, "#!/bin/sh\ncat /proc/self/status > " +
                                                   (dir.path() / "records" / name).string() + "\n" + then);
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

// Under every drop-in the model server and the coding-agent tool the agent
// starts hold no capability: the rights the drop-in grants stay with the
// starts that need them.
TEST_P(DropInE2e, AModelServerAndTheCodingToolHoldNoCapability) {
  dir.write("workspace/projects/.keep", "");
  const auto tool = status_copier("claude", "echo 'Not logged in' >&2\nexit 0\n");
  status_copier("ollama", "printf 'NAME ID SIZE\\nllama3:latest abc 4.7 GB\\n'\n");
  FakeModelServer models;
  models.serve(ModelRoute::Tags, FakeReply::json(200, R"({"models":[]})"));
  models.serve(ModelRoute::Ps, FakeReply::json(200, R"({"models":[]})"));
  models.serve(ModelRoute::Models, FakeReply::with_status(503));
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_with("llm_model")));
  gateway.script("GET", kPull, {FakeReply::json(200, pulled("l1", "llm.model.list", "null")), FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent(kSetpriv, as_service(GetParam(), {"daemon"}),
                     env({"PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin",
                          "VESK_WORKSPACE_ROOT=" + (dir.path() / "workspace").string(), "CLAUDE_BIN=" + tool.string(),
                          "OLLAMA_HOST=" + models.base_url(), "VESK_MLX_VLM_BASE_URL=" + models.base_url()}));
  ASSERT_TRUE(wait_for("POST", kComplete, 1)) << agent.out() << agent.err();
  EXPECT_EQ(capability_lines(TempDir::read(dir.path() / "records" / "claude")), kNoCapability);
  EXPECT_EQ(capability_lines(TempDir::read(dir.path() / "records" / "ollama")), kNoCapability);
}

INSTANTIATE_TEST_SUITE_P(EachDropIn, DropInE2e, ::testing::ValuesIn(kDropIns),
                         [](const ::testing::TestParamInfo<DropIn>& info) { return std::string(info.param.name); });

// Under the inspection drop-in, and nothing more, inspection runs: find,
// git log (with -p), git grep, grep -r and a listed script writing below
// an allowed folder are answered with their output.
TEST_F(E2e, InspectionRunsWithExactlyTheInspectionDropInsRights) {
  if (auto why = cannot_start_as_service()) GTEST_SKIP() << *why;
  std::filesystem::create_directories(dir.path() / "Vesk");
  ASSERT_EQ(::chown((dir.path() / "Vesk").c_str(), kServiceUser, kServiceUser), 0);
  const std::filesystem::path shared = dir.path() / "shared";
  const std::filesystem::path repo = shared / "repo";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chown(shared.c_str(), own_inspection_uid(), own_inspection_uid()), 0);
  const std::string setup = "set -e; /usr/bin/git init -q " + repo.string() + "; echo needle > " + repo.string() +
                            "/f; /usr/bin/git -C " + repo.string() + " add f; /usr/bin/git -C " + repo.string() +
                            " -c user.name=t -c user.email=t@t commit -q -m first";
  ASSERT_EQ(std::system(setup.c_str()), 0) << setup;
  const std::filesystem::path tool =
      dir.write("tools/tool", "#!/bin/sh\necho below > " + (shared / "ok.txt").string() + " && echo wrote-below\n");
  ::chmod(tool.c_str(), 0755);
  dir.write("Vesk/HostAgent/config.json",
            R"({"inspection":{"enabled":true,"allowed_commands":["find","git","grep",")" + tool.string() +
                R"("],"allowed_paths":[")" + shared.string() + R"("],"max_per_minute":30}})");
  // The state tree is the agent's user's, as the service host hands it over.
  for (const char* own : {"Vesk/HostAgent", "Vesk/HostAgent/config.json"}) {
    ASSERT_EQ(::chown((dir.path() / own).c_str(), kServiceUser, kServiceUser), 0);
  }
  auto exec = [](const std::string& id, const std::string& command, const std::string& args,
                 const std::filesystem::path& cwd) {
    return FakeReply::json(200, pulled(id, "agent.inspect.exec",
                                       R"({"command":")" + command + R"(","args":[)" + args + R"(],"cwd":")" +
                                           cwd.string() + R"("})"));
  };
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_with_inspection()));
  gateway.script("GET", kPull,
                 {exec("x1", "find", R"(".","-name","f")", repo), exec("x2", "git", R"("log","-1","--format=%s")", repo),
                  exec("x3", "git", R"("log","-p","-1")", repo), exec("x4", "git", R"("grep","needle")", repo),
                  exec("x5", "grep", R"("-r","needle",".")", repo), exec("x6", tool.string(), "", shared),
                  FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  // The control group the service host delegates with the drop-in's
  // Delegate=yes.
  DelegatedGroup delegated(kServiceUser);
  if (delegated.failure()) GTEST_SKIP() << "no control group to delegate here: " << *delegated.failure();
  auto [program, args] = delegated.entering(kSetpriv, as_service(kDropIns[0], {"daemon"}));
  AgentProcess agent(program, args, env());
  ASSERT_TRUE(wait_for("GET", kPull, 7)) << agent.out() << agent.err();
  ASSERT_TRUE(wait_for("POST", kComplete, 6, 10s)) << agent.out() << agent.err()
                                                    << (gateway.requests_to("POST", kFail).empty()
                                                            ? std::string()
                                                            : gateway.requests_to("POST", kFail)[0].body);
  std::map<std::string, std::string> stdout_of;
  for (const auto& complete : gateway.requests_to("POST", kComplete)) {
    const json::Value body = parse(complete.body);
    const json::Value* out = body.find("response_payload") ? body.find("response_payload")->find("stdout") : nullptr;
    stdout_of[complete.path()] = out != nullptr ? out->as_string() : complete.body;
  }
  const auto of = [&](const std::string& id) { return stdout_of["/devices/dev-e2e/commands/" + id + "/complete"]; };
  EXPECT_EQ(of("x1"), "./f\n");
  EXPECT_EQ(of("x2"), "first\n");
  EXPECT_NE(of("x3").find("+needle\n"), std::string::npos) << of("x3");
  EXPECT_EQ(of("x4"), "f:needle\n");
  EXPECT_EQ(of("x5"), "./f:needle\n");
  EXPECT_EQ(of("x6"), "wrote-below\n");
  EXPECT_TRUE(std::filesystem::exists(shared / "ok.txt"));
}

}  // namespace
}  // namespace vesk::testing
