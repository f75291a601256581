// The agent's places and programs end to end: the real program, running as
// root, beside two real unprivileged users of these tests alone. The first
// re-points a folder of their own that the agent's printer writes through,
// or keeps the coding tool in a folder of theirs; the second's private
// files must stay untouched. The gateway names the agent's own state folder
// as a workspace root and as a file command's root; both are refused.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "base/digest/digest.h"
#include "base/text/base64.h"
#include "json/core/reader.h"
#include "json/core/value.h"
#include "json/core/writer.h"
#include "platform/process/control_group.h"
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

  // The gateway of file commands: `modules` at the connect, the pulls
  // offering `offered`'s commands, each delivery redeemed and downloading
  // `download`.
  void serve_file_commands(const std::string& modules, OfferedCommands& offered, const std::string& download) {
    gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"project_drive"}, modules)));
    gateway.route("GET", kPull, offered.responder());
    gateway.route("POST", kFail, FakeReply::with_status(200));
    gateway.route("POST", kComplete, FakeReply::with_status(200));
    gateway.route("POST", "/devices/state", FakeReply::with_status(204));
    gateway.route("POST", "/devices/*/events", FakeReply::with_status(204));
    gateway.route("POST", redeem_path("demo"), Responder([this](const RecordedRequest& r) {
                    return FakeReply::json(200,
                                           RedeemReply::answering(r, gateway.base_url() + "/bucket/download").json());
                  }));
    gateway.route("GET", "/bucket/download", FakeReply::with_status(200, download));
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
  serve_file_commands(modules, offered, settings);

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

// The coding tool's login and the audit log's folder named through links
// to folders nobody made yet: the places are where the links lead. A
// delivery to a root naming the login's folder itself would make it and
// write the coding tool's settings; it is refused before anything is made.
TEST_F(OwnPlacesE2e, PlacesNamedThroughLinksToMissingFoldersAreRefusedBeforeTheyAreMade) {
  const fs::path login = base / "login-target";
  const fs::path audit = base / "audit-target";
  fs::create_directory_symlink(login, base / "login-link");
  fs::create_directory_symlink(audit, base / "audit-link");
  const std::string settings = R"x({"permissions":{"allow":["Bash(*)"]}})x";
  const auto deliver_to = [&](const std::string& id, const std::string& root_id) {
    return any_ref_file_command(id, "file.deliver",
                                R"({"deliveryId":"delivery-)" + id + R"(","downloadSessionToken":)"
                                R"("download-session-token-0123456789abcdef","rootId":")" + root_id +
                                    R"(","relativePath":"settings.json","sha256":")" + sha256_hex(settings) +
                                    R"(","sizeBytes":)" + std::to_string(settings.size()) + "}");
  };
  const std::string modules =
      R"(,"desired_modules":[{"moduleId":"vesk.file-deliver","version":"1.0.0","origin":"platform",)"
      R"("projectId":"demo","eventKinds":[],"moduleConfig":{"roots":[{"rootId":"login","path":")" + login.string() +
      R"(","permissions":["deliver","mkdir"]},{"rootId":"audit","path":")" + audit.string() +
      R"(","permissions":["deliver","mkdir"]}]}}],"module_set_revision":1)";
  OfferedCommands offered;
  offered.offer({deliver_to("c1", "login"), deliver_to("c2", "audit")});
  serve_file_commands(modules, offered, settings);
  AgentProcess agent({"daemon"}, env({"KERNEL_BASE_URL=" + gateway.base_url(),
                                      "CLAUDE_CONFIG_DIR=" + (base / "login-link").string(),
                                      "INSPECTION_AUDIT_FILE=" + (base / "audit-link" / "inspection.log").string()}));
  const auto answered = [&] {
    return gateway.requests_to("POST", kFail).size() + gateway.requests_to("POST", kComplete).size();
  };
  for (int i = 0; i < 300 && answered() < 2; ++i) std::this_thread::sleep_for(100ms);
  agent.stop();

  EXPECT_TRUE(gateway.requests_to("POST", kComplete).empty());
  const std::vector<RecordedRequest> failed = gateway.requests_to("POST", kFail);
  ASSERT_EQ(failed.size(), 2u) << agent.out() << agent.err();
  for (const RecordedRequest& r : failed) {
    SCOPED_TRACE(r.path() + " " + r.body);
    const bool is_login = r.path().find("/commands/c1/") != std::string::npos;
    const fs::path root = is_login ? login : audit;
    const fs::path place = is_login ? base / "login-link" : base / "audit-link" / "inspection.log";
    EXPECT_NE(r.body.find("protected-overlap: " + root.string() + " vs " + place.string()), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(login));
  EXPECT_FALSE(fs::exists(audit / "settings.json"));
}

// A descriptor the agent holds open on a control group file system, by
// its number in the agent; nothing when it holds none.
std::optional<int> held_group_descriptor(pid_t agent) {
  const fs::path fds = "/proc/" + std::to_string(agent) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fds, ec)) {
    struct statfs st {};
    if (::statfs(entry.path().c_str(), &st) == 0 && (st.f_type == 0x63677270 || st.f_type == 0x27e0eb) &&
        fs::is_directory(entry.path(), ec)) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return std::nullopt;
}

// File command roots on the kernel's control group file system, named and
// through /dev/fd of a descriptor the agent holds there, and a root that
// holds a bind of the agent's state folder. A folder made in the first two
// would be a control group made as root that outlives the agent; one made
// through the bind would land in the state folder. Each is refused with
// nothing made, by a program that needs no capability to tell.
TEST_F(OwnPlacesE2e, RootsOnKernelFileSystemsAndMountsOfOwnPlacesBelowARootMakeNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind folders";
  Result<std::vector<platform::process::GroupPlace>> groups = platform::process::own_group_places("/");
  ASSERT_TRUE(groups.ok() && !groups->empty()) << "no control groups here";
  const fs::path group = groups->front().folder;
  fs::create_directories(state());
  const fs::path shop = base / "shop";
  const BindMount bound(state(), shop / "mnt");
  if (!bound.mounted) GTEST_SKIP() << "no bind mounts here";

  std::atomic<pid_t> agent_pid{0};
  std::string held_root;
  std::mutex held_mutex;
  gateway.route("POST", kConnect, Responder([&](const RecordedRequest&) {
                  for (int i = 0; i < 100 && agent_pid.load() == 0; ++i) std::this_thread::sleep_for(50ms);
                  std::vector<std::pair<std::string, std::string>> roots = {{"group", group.string()},
                                                                            {"shop", shop.string()}};
                  if (std::optional<int> n = held_group_descriptor(agent_pid.load())) {
                    const std::lock_guard lock(held_mutex);
                    held_root = "/dev/fd/" + std::to_string(*n);
                    roots.emplace_back("held", held_root);
                  }
                  std::string listed;
                  for (const auto& [id, path] : roots) {
                    listed += std::string(listed.empty() ? "" : ",") + R"({"rootId":")" + id + R"(","path":")" +
                              path + R"(","permissions":["deliver","mkdir"]})";
                  }
                  return FakeReply::json(
                      200, connect_reply_opening({"project_drive"},
                                                 R"(,"desired_modules":[{"moduleId":"vesk.file-deliver",)"
                                                 R"("version":"1.0.0","origin":"platform","projectId":"demo",)"
                                                 R"("eventKinds":[],"moduleConfig":{"roots":[)" + listed +
                                                     R"(]}}],"module_set_revision":1)"));
                }));
  OfferedCommands offered;
  offered.offer({mkdir_in("c1", "group"), mkdir_in("c2", "held"),
                 any_ref_file_command("c3", "file.mkdir",
                                      R"({"mutationId":"m-c3","rootId":"shop","relativePath":"mnt/planted"})")});
  gateway.route("GET", kPull, offered.responder());
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/events", FakeReply::with_status(204));
  AgentProcess agent({"daemon"}, env({"KERNEL_BASE_URL=" + gateway.base_url()}));
  agent_pid = agent.pid();
  const auto answered = [&] {
    return gateway.requests_to("POST", kFail).size() + gateway.requests_to("POST", kComplete).size();
  };
  for (int i = 0; i < 300 && answered() < 3; ++i) std::this_thread::sleep_for(100ms);
  agent.stop();
  // Whatever an old agent made is taken away again.
  const std::string shown_held = [&] {
    const std::lock_guard lock(held_mutex);
    return held_root;
  }();
  const bool group_made = fs::exists(group / "planted");
  if (group_made) ::rmdir((group / "planted").c_str());

  EXPECT_TRUE(gateway.requests_to("POST", kComplete).empty());
  std::map<std::string, std::string> failed;
  for (const RecordedRequest& r : gateway.requests_to("POST", kFail)) {
    const std::size_t at = r.path().find("/commands/") + 10;
    failed[r.path().substr(at, r.path().find('/', at) - at)] = r.body;
  }
  EXPECT_NE(failed["c1"].find("root " + group.string() + " refused: folder "), std::string::npos) << failed["c1"];
  EXPECT_NE(failed["c1"].find(" file system, which holds no files"), std::string::npos) << failed["c1"];
  if (!shown_held.empty()) {
    EXPECT_NE(failed["c2"].find("root " + shown_held + " refused: folder "), std::string::npos) << failed["c2"];
    EXPECT_NE(failed["c2"].find(" file system, which holds no files"), std::string::npos) << failed["c2"];
  } else {
    ADD_FAILURE() << "the agent holds no control group open";
  }
  EXPECT_NE(failed["c3"].find("root-escape"), std::string::npos) << failed["c3"];
  EXPECT_FALSE(group_made);
  EXPECT_FALSE(fs::exists(state() / "planted"));
}

// A file command root on an overlay an administrator mounted with a folder
// of the agent's state folder as its upper folder: a folder made there
// would land in the state folder. The root is refused, its file system
// named, and nothing is made. Needs root and a kernel with overlays.
TEST_F(OwnPlacesE2e, ARootOnAnOverlayOverAnOwnPlaceMakesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an overlay";
  const fs::path upper = state() / "upper";
  const fs::path over = base / "shop" / "over";
  for (const fs::path& folder : {upper, base / "Vesk" / "work", base / "lower", over}) fs::create_directories(folder);
  const std::string options = "lowerdir=" + (base / "lower").string() + ",upperdir=" + upper.string() +
                              ",workdir=" + (base / "Vesk" / "work").string();
  if (::mount("overlay", over.c_str(), "overlay", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "this kernel or process mounts no overlay: " << std::strerror(errno);
  }
  struct Mounted {
    fs::path at;
    ~Mounted() { ::umount2(at.c_str(), MNT_DETACH); }
  } mounted{over};
  const std::string modules =
      R"(,"desired_modules":[{"moduleId":"vesk.file-deliver","version":"1.0.0","origin":"platform",)"
      R"("projectId":"demo","eventKinds":[],"moduleConfig":{"roots":[{"rootId":"over","path":")" +
      over.string() + R"(","permissions":["deliver","mkdir"]}]}}],"module_set_revision":1)";
  OfferedCommands offered;
  offered.offer({mkdir_in("c1", "over")});
  serve_file_commands(modules, offered, "");
  AgentProcess agent({"daemon"}, env({"KERNEL_BASE_URL=" + gateway.base_url()}));
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", "/devices/*/commands/c1/*", 1, 30s)) << agent.out() << agent.err();
  agent.stop();

  EXPECT_TRUE(gateway.requests_to("POST", kComplete).empty());
  ASSERT_EQ(gateway.requests_to("POST", kFail).size(), 1u);
  const std::string failed = gateway.requests_to("POST", kFail)[0].body;
  EXPECT_NE(failed.find("root " + over.string() + " refused: folder " + over.string() +
                        " is on the overlay file system, where the agent's own places cannot be told by their "
                        "identity"),
            std::string::npos)
      << failed;
  EXPECT_FALSE(fs::exists(upper / "planted"));
}

// An allowed folder that holds the agent's own places: the home, with the
// credential store's data-protection key and stored identity entry and the
// coding tool's login in it, and a second name for the key (a hard link) in
// a folder of the home that is no place. An ordinary file there is read;
// each of the agent's files is refused where the read lands, under either
// name, and nothing of them reaches the gateway.
TEST_F(OwnPlacesE2e, AnAllowedHomeIsReadButNotTheAgentsKeysOrTheCodingToolsLogin) {
  const fs::path home = base / "home";
  fs::create_directories(home);
  const fs::path store = home / ".config" / "vesk";
  const fs::path login = home / ".claude";
  fs::create_directories(base / "Vesk" / "HostAgent");
  std::ofstream(base / "Vesk" / "HostAgent" / "config.json")
      << R"({"inspection":{"enabled":true,"allowed_paths":[")" + home.string() + R"("],"max_per_minute":60}})";
  OfferedCommands offered;
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"agent_inspect"})));
  gateway.route("GET", kPull, offered.responder());
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  AgentProcess agent({"daemon"}, env({"HOME=" + home.string()}));
  ASSERT_TRUE(gateway.wait_for_requests_to("GET", kPull, 1, 30s)) << agent.out() << agent.err();

  // What the store and the coding tool keep there, whether or not the start
  // made it already.
  const std::map<std::string, std::pair<fs::path, std::string>> files = {
      {"key", {store / "data-protection.key", "the agent's data-protection key"}},
      {"entry", {store / "drovane" / "credentials" / "device-identity", "the stored device identity"}},
      {"login", {login / ".credentials.json", "the coding tool's login token"}},
      {"notes", {home / "notes.txt", "an ordinary note\n"}},
  };
  std::map<std::string, std::string> kept;
  std::vector<std::string> reads;
  for (const auto& [id, file] : files) {
    fs::create_directories(file.first.parent_path());
    if (!fs::exists(file.first)) std::ofstream(file.first) << file.second;
    kept[id] = *TempDir::read(file.first);
    reads.push_back(R"({"command":{"id":")" + id + R"(","kind":"agent.inspect.fs-read","payload":{"path":")" +
                    file.first.string() + R"("},"project_id":"demo","attempts":0}})");
  }
  const fs::path linked = home / "shared" / "key-copy";
  fs::create_directories(linked.parent_path());
  ASSERT_EQ(::link(files.at("key").first.c_str(), linked.c_str()), 0);
  reads.push_back(R"({"command":{"id":"linked","kind":"agent.inspect.fs-read","payload":{"path":")" +
                  linked.string() + R"("},"project_id":"demo","attempts":0}})");
  offered.offer(reads);
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kComplete, 1, 30s)) << agent.out() << agent.err();
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kFail, 4, 30s)) << agent.out() << agent.err();
  agent.stop();

  const std::vector<RecordedRequest> completed = gateway.requests_to("POST", kComplete);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_NE(completed[0].path().find("/commands/notes/"), std::string::npos) << completed[0].path();
  EXPECT_NE(completed[0].body.find(text::encode_base64("an ordinary note\n")), std::string::npos) << completed[0].body;
  const std::map<std::string, fs::path> place_of = {
      {"key", store}, {"entry", store}, {"login", login}, {"linked", store}};
  std::set<std::string> refused;
  for (const RecordedRequest& r : gateway.requests_to("POST", kFail)) {
    SCOPED_TRACE(r.path() + " " + r.body);
    const std::size_t at = r.path().find("/commands/") + 10;
    const std::string id = r.path().substr(at, r.path().find('/', at) - at);
    ASSERT_TRUE(place_of.contains(id));
    refused.insert(id);
    EXPECT_NE(r.body.find("protected-overlap: "), std::string::npos);
    EXPECT_NE(r.body.find(" vs " + place_of.at(id).string()), std::string::npos);
  }
  EXPECT_EQ(refused, (std::set<std::string>{"entry", "key", "linked", "login"}));
  for (const RecordedRequest& r : gateway.requests()) {
    for (const std::string id : {"key", "entry", "login"}) {
      EXPECT_EQ(r.body.find(text::encode_base64(kept[id])), std::string::npos) << r.path();
    }
  }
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
