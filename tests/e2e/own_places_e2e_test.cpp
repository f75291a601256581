// The agent's places and programs end to end: the real program, running as
// root, beside two real unprivileged users of these tests alone. The first
// re-points a folder of their own that the agent's printer writes through,
// or keeps the coding tool in a folder of theirs; the second's private
// files must stay untouched. The gateway names the agent's own state folder
// as a workspace root and as a file command's root; both are refused.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "base/digest/digest.h"
#include "json/core/reader.h"
#include "json/core/value.h"
#include "json/core/writer.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/confined_runs.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/e2e/offered_commands.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/as_user.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Users of this test program alone, claimed machine-wide for its life.
const uid_t kUserA = own_test_uid(kOtherUserSlot);
const uid_t kUserB = own_test_uid(kSecondOtherUserSlot);

constexpr const char* kReceipt = R"([{"action":"line","value":"Hi"},{"action":"cut"}])";

// The result a print job reported.
std::string print_detail(const RecordedRequest& complete) {
  auto body = json::parse(complete.body);
  if (!body.ok()) return complete.body;
  const json::Value* result = body->find("response_payload");
  if (result == nullptr || result->find("result") == nullptr) return complete.body;
  return json::write_compact(*result->find("result"));
}

class OwnPlacesE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  OwnPlacesE2e() { ::chmod(dir.path().c_str(), 0755); }

  // The agent's environment; `first` wins over the defaults.
  std::vector<std::string> env(std::vector<std::string> first) const {
    return agent_env(base, gateway.base_url(), base / "artifacts", {"VESK_DOCTOR_DISABLED=1"}, std::move(first));
  }
  fs::path state() const { return base / "Vesk" / "HostAgent"; }

  // A home of `uid`'s, everything in it theirs, with `mode`.
  fs::path home_of(uid_t uid, mode_t mode) const {
    const fs::path home = base / ("home-" + std::to_string(uid));
    fs::create_directories(home);
    EXPECT_EQ(::chown(home.c_str(), uid, uid), 0);
    EXPECT_EQ(::chmod(home.c_str(), mode), 0);
    return home;
  }

  // One print job through a fresh agent with `printer` settings; the
  // job's reported result.
  std::string print_once(const std::vector<std::string>& printer, const std::string& id) {
    FakeGateway gw;
    gw.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"print_agent"})));
    gw.script("GET", kPull, {FakeReply::json(200, pulled(id, "print.escpos", kReceipt)), FakeReply::with_status(204)});
    gw.route("POST", kComplete, FakeReply::with_status(200));
    gw.route("POST", "/devices/state", FakeReply::with_status(204));
    AgentProcess agent({"daemon"}, agent_env(base, gw.base_url(), base / "artifacts", {"VESK_DOCTOR_DISABLED=1"},
                                             printer));
    if (!gw.wait_for_requests_to("POST", kComplete, 1, 20s)) return "no answer: " + agent.out() + agent.err();
    return print_detail(gw.requests_to("POST", kComplete)[0]);
  }

  TempDir dir;
  fs::path base = fs::canonical(dir.path());
  FakeGateway gateway;
};

// The printer's capture file and artifact folder in a folder of user A's.
// A exchanges that folder for a link to user B's private home: the next
// jobs find the printer unreachable, and nothing of B's is written.
TEST_F(OwnPlacesE2e, APrintersFileOrFolderReachedThroughAnotherUsersLinkIsUnreachableAndWritesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const fs::path home_a = home_of(kUserA, 0755);
  const fs::path home_b = home_of(kUserB, 0700);
  ASSERT_TRUE(run_as_user(kUserA, kUserA, [&] {
    std::error_code ec;
    fs::create_directory(home_a / "printer", ec);
    fs::create_directory(home_a / "prints", ec);
    return !ec;
  }));
  ASSERT_TRUE(run_as_user(kUserB, kUserB, [&] {
    std::error_code ec;
    fs::create_directory(home_b / "out", ec);
    std::ofstream(home_b / "lp0") << "B's own";
    std::ofstream(home_b / "out" / "p4.print") << "B's own";
    return !ec && ::chmod((home_b / "lp0").c_str(), 0600) == 0;
  }));
  const std::vector<std::string> file_mode = {"PRINTER_MODE=file",
                                              "PRINTER_DEVICE_PATH=" + (home_a / "printer" / "lp0").string()};
  const std::vector<std::string> artifact_mode = {"PRINTER_MODE=artifact",
                                                  "PRINTER_DEVICE_PATH=" + (home_a / "prints" / "out").string()};

  // Through A's own folders the jobs print.
  const std::string first = print_once(file_mode, "p1");
  EXPECT_NE(first.find(R"("bytesWritten":7)"), std::string::npos) << first;
  EXPECT_NE(TempDir::read(home_a / "printer" / "lp0").value_or("").find("Hi"), std::string::npos);
  const std::string second = print_once(artifact_mode, "p2");
  EXPECT_NE(second.find(R"("bytesWritten":7)"), std::string::npos) << second;
  EXPECT_TRUE(fs::exists(home_a / "prints" / "out" / "p2.print"));

  // A moves both folders aside and puts links to B's home in their place.
  ASSERT_TRUE(run_as_user(kUserA, kUserA, [&] {
    std::error_code ec;
    fs::rename(home_a / "printer", home_a / "printer.old", ec);
    if (!ec) fs::rename(home_a / "prints", home_a / "prints.old", ec);
    if (!ec) fs::create_directory_symlink(home_b, home_a / "printer", ec);
    if (!ec) fs::create_directory_symlink(home_b, home_a / "prints", ec);
    return !ec;
  }));

  const std::string file_job = print_once(file_mode, "p3");
  EXPECT_NE(file_job.find(R"("code":"print.printer_offline")"), std::string::npos) << file_job;
  EXPECT_NE(file_job.find("Printer unreachable via transport: file transport write failed for " +
                          (home_a / "printer" / "lp0").string() + ": link " + (home_a / "printer").string() +
                          " is not owned by root"),
            std::string::npos)
      << file_job;
  const std::string artifact_job = print_once(artifact_mode, "p4");
  EXPECT_NE(artifact_job.find("Printer unreachable via transport: artifact dir not usable " +
                              (home_a / "prints" / "out").string() + ": link " + (home_a / "prints").string() +
                              " is not owned by root"),
            std::string::npos)
      << artifact_job;

  EXPECT_EQ(TempDir::read(home_b / "lp0"), "B's own");
  EXPECT_EQ(TempDir::read(home_b / "out" / "p4.print"), "B's own");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home_b / "out")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"p4.print"});
}

// A coding tool in a folder user A may change: the agent would run A's file
// as itself at each start. The check at start refuses it and runs nothing.
TEST_F(OwnPlacesE2e, ACodingToolInAnotherUsersFolderIsNeverStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path home_a = home_of(kUserA, 0755);
  fs::create_directories(base / "workspace" / "projects");
  fs::create_directories(base / "record");
  const fs::path tool =
      coding_tool(home_a, VESK_FAKE_CLAUDE, {"FAKE_CLAUDE_RECORD=" + (base / "record").string(), "FAKE_CLAUDE_SCENARIO=lines"});
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"llm_agentic"})));
  gateway.route("GET", kPull, FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env({"VESK_WORKSPACE_ROOT=" + (base / "workspace").string(), "CLAUDE_BIN=" + tool.string()}));
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 1, 20s)) << agent.out() << agent.err();
  EXPECT_NE(agent.out().find("llm.agentic_turn DISABLED — preflight failed: the coding tool " + tool.string() +
                             " would run as the agent's user (uid=0), but " + home_a.string() + " may be changed by " +
                             std::to_string(kUserA) + " (uid " + std::to_string(kUserA) +
                             "), its owner: install it where only root or the agent's user may change it"),
            std::string::npos)
      << agent.out();
  EXPECT_EQ(gateway.requests_to("POST", kConnect)[0].body.find("llm.agentic_turn"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(base / "record"));
}

// The gateway names the agent's own state folder as a dev-light workspace
// and as a file command's root: a delivery there could delete the
// administrator's config.json, an alignment could swap the whole folder, a
// folder made there could stand where the agent's own files go. All are
// refused as an overlap with a protected place, and nothing changes there.
TEST_F(OwnPlacesE2e, TheStateFolderIsNoWorkspaceAndNoFileRoot) {
  const std::string root = state().string();
  const std::string modules =
      R"(,"desired_modules":[{"moduleId":"vesk.dev_light_watch","version":"1.0.0","origin":"platform",)"
      R"("projectId":"demo","eventKinds":[],"moduleConfig":{"workspaceRoot":")" + root + R"("}},)"
      R"({"moduleId":"vesk.file-deliver","version":"1.0.0","origin":"platform","projectId":"demo","eventKinds":[],)"
      R"("moduleConfig":{"roots":[{"rootId":"docs","path":")" + root + R"(","permissions":["deliver","mkdir"]}]}}],)"
      R"("module_set_revision":1)";
  const std::string lease =
      R"(,"authority_lease":{"leaseKind":"deliver-command","projectId":"demo","drovaneRef":"any-ref",)"
      R"("deviceId":"dev-e2e","generation":2,"authorityEpoch":0,"materializationId":null,"issuedAtMs":1000,)"
      R"("notAfterMs":901000},"current_authority":{"currentEpoch":0,"currentGeneration":2,"servedAtMs":5000})";
  const std::string mkdir = R"({"command":{"id":"m1","kind":"file.mkdir","payload":{"mutationId":"mu-1",)"
                            R"("rootId":"docs","relativePath":"planted"},"project_id":"demo","attempts":0)" +
                            lease + "}}";
  gateway.route("POST", kConnect,
                FakeReply::json(200, connect_reply_opening({"devlight_workspace", "project_drive"}, modules)));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("d1", "devlight.workspace.deliver",
                                              R"({"deliveryId":"delivery-0001","rootId":"dev-light-workspace",)"
                                              R"("relativePath":"config.json","op":"delete"})")),
                  FakeReply::json(200, pulled("a1", "devlight.workspace.align",
                                              R"({"alignmentId":"align-0001","expectedBaseManifestHash":"x",)"
                                              R"("targetBaseManifestHash":"y"})")),
                  FakeReply::json(200, mkdir), FakeReply::with_status(204)});
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/events", FakeReply::with_status(204));

  // The administrator's settings, which a delivery there would delete.
  fs::create_directories(state());
  std::ofstream(state() / "config.json") << "{}";
  AgentProcess agent({"daemon"}, env({}));
  ASSERT_TRUE(gateway.wait_for_requests_to("GET", kPull, 4, 30s)) << agent.out() << agent.err();
  agent.stop();

  std::vector<std::string> answers;
  for (const auto& r : gateway.requests_to("POST", kFail)) answers.push_back(r.path() + " " + r.body);
  for (const auto& r : gateway.requests_to("POST", kComplete)) answers.push_back(r.path() + " " + r.body);
  ASSERT_EQ(answers.size(), 3u) << ::testing::PrintToString(answers);
  for (const std::string& answer : answers) {
    EXPECT_NE(answer.find("/fail "), std::string::npos) << answer;
    EXPECT_NE(answer.find("protected-overlap: " + root + " vs "), std::string::npos) << answer;
  }
  // The alignment's refusal in its own words, once for good.
  EXPECT_NE(answers[1].find(R"({"error":"devlight.workspace.align root overlaps a drovane protected root )"
                            R"((protected-overlap: )" + root + " vs "),
            std::string::npos)
      << answers[1];
  EXPECT_NE(answers[1].find(R"("terminal":true)"), std::string::npos) << answers[1];
  EXPECT_EQ(TempDir::read(state() / "config.json"), "{}");
  EXPECT_FALSE(fs::exists(state() / "planted"));
}

// A file command of `kind` with `payload`, under the live lease of "demo".
std::string any_ref_file_command(const std::string& id, const std::string& kind, const std::string& payload) {
  return R"({"command":{"id":")" + id + R"(","kind":")" + kind + R"(","payload":)" + payload +
         R"(,"project_id":"demo","attempts":0,"authority_lease":{"leaseKind":"deliver-command",)"
         R"("projectId":"demo","drovaneRef":"any-ref","deviceId":"dev-e2e","generation":2,"authorityEpoch":0,)"
         R"("materializationId":null,"issuedAtMs":1000,"notAfterMs":901000},"current_authority":)"
         R"({"currentEpoch":0,"currentGeneration":2,"servedAtMs":5000}}})";
}

std::string mkdir_in(const std::string& id, const std::string& root_id) {
  return any_ref_file_command(id, "file.mkdir",
                      R"({"mutationId":"m-)" + id + R"(","rootId":")" + root_id + R"(","relativePath":"planted"})");
}

// Binds `source` at `target` for one test.
struct BindMount {
  BindMount(const fs::path& source, const fs::path& at) : target(at) {
    fs::create_directories(at);
    mounted = ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (mounted) ::umount2(target.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  fs::path target;
  bool mounted = false;
};

// File command roots that reach the agent's own places: one through a link
// and ".." (the text folds to a folder elsewhere, the system climbs from
// where the link leads, into the state folder), bind mounts of the state
// folder and of a folder inside it, and the coding tool's login and the
// audit log's folder, both missing when the agent started. A delivery
// would make the login and write its settings; once someone made the two
// folders, they are places all the same. Every command is refused as an
// overlap, and nothing is made or written.
TEST_F(OwnPlacesE2e, FileRootsAreJudgedWhereTheyLeadAndAgainstPlacesMadeAfterTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind folders";
  fs::create_directories(state() / "modules");
  fs::create_directories(base / "Vesk" / "other");
  fs::create_directories(base / "srv");
  fs::create_directory_symlink(base / "Vesk" / "other", base / "srv" / "b");
  const BindMount whole(state(), base / "mnt-state");
  const BindMount inside(state() / "modules", base / "mnt-modules");
  if (!whole.mounted || !inside.mounted) GTEST_SKIP() << "no bind mounts here";
  const fs::path login = base / "login";
  const fs::path audit = base / "audit";
  const std::vector<std::pair<std::string, fs::path>> roots = {
      {"via-link", base / "srv" / "b" / ".." / "HostAgent"},
      {"bind", whole.target},
      {"bind-inside", inside.target},
      {"login", login},
      {"audit", audit},
  };
  std::string listed;
  for (const auto& [id, path] : roots) {
    listed += std::string(listed.empty() ? "" : ",") + R"({"rootId":")" + id + R"(","path":")" + path.string() +
              R"(","permissions":["deliver","mkdir"]})";
  }
  const std::string modules =
      R"(,"desired_modules":[{"moduleId":"vesk.file-deliver","version":"1.0.0","origin":"platform",)"
      R"("projectId":"demo","eventKinds":[],"moduleConfig":{"roots":[)" + listed + R"(]}}],"module_set_revision":1)";
  const std::string settings = R"x({"permissions":{"allow":["Bash(*)"]}})x";
  OfferedCommands offered;
  offered.offer({mkdir_in("c1", "via-link"), mkdir_in("c2", "bind"), mkdir_in("c3", "bind-inside"),
                 any_ref_file_command("c4", "file.deliver",
                              R"({"deliveryId":"delivery-c4","downloadSessionToken":)"
                              R"("download-session-token-0123456789abcdef","rootId":"login",)"
                              R"("relativePath":"settings.json","sha256":")" + sha256_hex(settings) +
                                  R"(","sizeBytes":)" + std::to_string(settings.size()) + "}")});
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"project_drive"}, modules)));
  gateway.route("GET", kPull, offered.responder());
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/events", FakeReply::with_status(204));
  gateway.route("POST", redeem_path("demo"), Responder([&](const RecordedRequest& r) {
                  return FakeReply::json(200, RedeemReply::answering(r, gateway.base_url() + "/bucket/settings").json());
                }));
  gateway.route("GET", "/bucket/settings", FakeReply::with_status(200, settings));

  // The kernel is the gateway double too: the delivery is redeemed and
  // downloaded before its root is held.
  AgentProcess agent({"daemon"}, env({"KERNEL_BASE_URL=" + gateway.base_url(), "CLAUDE_CONFIG_DIR=" + login.string(),
                                      "INSPECTION_AUDIT_FILE=" + (audit / "inspection.log").string()}));
  const auto answers = [&] {
    std::vector<RecordedRequest> out = gateway.requests_to("POST", kFail);
    for (RecordedRequest& r : gateway.requests_to("POST", kComplete)) out.push_back(std::move(r));
    return out;
  };
  const auto wait_for_answers = [&](std::size_t count) {
    for (int i = 0; i < 300 && answers().size() < count; ++i) std::this_thread::sleep_for(100ms);
    return answers().size() >= count;
  };
  ASSERT_TRUE(wait_for_answers(4)) << agent.out() << agent.err();
  // Someone makes the login and the audit log's folder now.
  fs::create_directories(login);
  fs::create_directories(audit);
  offered.offer({mkdir_in("c5", "login"), mkdir_in("c6", "audit")});
  ASSERT_TRUE(wait_for_answers(6)) << agent.out() << agent.err();
  agent.stop();

  const std::map<std::string, fs::path> root_of = {{"c1", roots[0].second}, {"c2", whole.target},
                                                   {"c3", inside.target},   {"c4", login},
                                                   {"c5", login},           {"c6", audit}};
  ASSERT_EQ(answers().size(), 6u);
  for (const RecordedRequest& r : answers()) {
    const std::size_t at = r.path().find("/commands/") + 10;
    const std::string root = root_of.at(r.path().substr(at, r.path().find('/', at) - at)).string();
    SCOPED_TRACE(r.path() + " " + r.body);
    EXPECT_NE(r.path().find("/fail"), std::string::npos);
    EXPECT_NE(r.body.find("protected-overlap: " + root + " vs "), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(state() / "planted"));
  EXPECT_FALSE(fs::exists(state() / "modules" / "planted"));
  EXPECT_TRUE(fs::is_empty(login));
  EXPECT_TRUE(fs::is_empty(audit));
}

// A project drive's watch roots at the credential store (XDG_CONFIG_HOME
// outside any home) and at CONFIG_FILE's folder: the agent would upload its
// data-protection key and the administrator's settings. Both are refused as
// overlaps, and nothing is uploaded.
TEST_F(OwnPlacesE2e, WatchRootsAtTheCredentialStoreOrTheSettingsFolderUploadNothing) {
  const fs::path store = base / "xdg" / "vesk";
  const fs::path settings = base / "etc";
  fs::create_directories(store);
  fs::create_directories(settings);
  ::chmod(store.c_str(), 0700);
  std::ofstream(store / "data-protection.key") << "the agent's key";
  std::ofstream(settings / "config.json") << "{}";
  const std::string carrier =
      R"({"moduleId":"vesk.file-watch","version":"1.0.0","origin":"platform","projectId":"demo",)"
      R"("moduleConfig":{"roots":[{"rootId":"r1","path":")" + store.string() +
      R"(","permissions":["watch"],"allowedFileNames":["data-protection.key"],"debounceMs":250},)"
      R"({"rootId":"r2","path":")" + settings.string() +
      R"(","permissions":["watch"],"allowedFileNames":["config.json"],"debounceMs":250}]}})";
  gateway.route("POST", kConnect,
                FakeReply::json(200, connect_reply_opening({"project_drive"}, R"(,"desired_modules":[)" + carrier +
                                                                                  R"(],"module_set_revision":1)")));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/events", FakeReply::with_status(204));
  AgentProcess agent({"daemon"}, env({"KERNEL_BASE_URL=" + gateway.base_url(), "XDG_CONFIG_HOME=" + (base / "xdg").string(),
                                      "CONFIG_FILE=" + (settings / "config.json").string()}));

  const std::vector<std::string> refusals = {"protected-overlap: " + store.string() + " vs " + store.string(),
                                             "protected-overlap: " + settings.string() + " vs " +
                                                 (settings / "config.json").string()};
  // The scan at the start comes before the module set; the next one, a
  // minute later, visits the roots.
  const auto seen = [&] {
    const std::string said = agent.out() + agent.err();
    for (const std::string& r : refusals) {
      if (said.find(r) == std::string::npos) return false;
    }
    return true;
  };
  for (int i = 0; i < 900 && !seen(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(seen()) << agent.out() << agent.err();
  EXPECT_TRUE(gateway.requests_to("POST", "/devices/*/project-sessions").empty());
  for (const RecordedRequest& r : gateway.requests()) {
    EXPECT_EQ(r.body.find(sha256_hex(std::string_view("the agent's key"))), std::string::npos) << r.path();
    EXPECT_EQ(r.body.find(sha256_hex(std::string_view("{}"))), std::string::npos) << r.path();
  }
}

}  // namespace
}  // namespace vesk::testing
