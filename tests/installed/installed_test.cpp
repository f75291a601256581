// The agent as the packaging installs it: the shipped unit's user, groups,
// capabilities, no_new_privs, namespace restriction, system-call filter and
// output arrangement put in front of the real program by a stand-in for the
// service host, against the gateway double on loopback. The unit file is
// read from the packaging folder, so what is tested is what ships.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/core/reader.h"
#include "json/core/value.h"
#include "json/core/writer.h"
#include "platform/process/process.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/confined_runs.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-printer/fake_tcp_printer.h"
#include "tests/installed/installed.h"
#include "tests/support/held_process.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

// The drop-in that packaging/README.md shows for inspection.
std::string inspection_drop_in() {
  const std::string readme = read_file(kReadme);
  std::size_t at = 0;
  while ((at = readme.find("```ini", at)) != std::string::npos) {
    const std::size_t end = readme.find("```", at + 6);
    if (end == std::string::npos) break;
    const std::string block = readme.substr(at + 6, end - at - 6);
    if (block.find("RestrictNamespaces") != std::string::npos) return block;
    at = end + 3;
  }
  return "";
}

// A print, an inspection command the unit leaves unconfined, and the log
// read back: the filter ends nothing, the refusal is the documented one and
// the log the gateway reads is the one the agent writes.
TEST_F(Installed, UnderTheShippedUnitAnInspectionCommandIsRefusedAndPrintsAndLogsStillWork) {
  FakeTcpPrinter printer;
  serve_inspection(R"(["echo"])",
                   {FakeReply::json(200, pulled("p1", "print.escpos",
                                                R"([{"action":"initialize"},{"action":"line","value":"Hi"},)"
                                                R"({"action":"cut"}])")),
                    FakeReply::json(200, pulled("x1", "agent.inspect.exec", R"({"command":"echo","args":["hi"]})")),
                    FakeReply::json(200, pulled("l1", "agent.fetch-logs", R"({"lines":50})")),
                    FakeReply::with_status(204)});

  auto agent = start("", {"PRINTER_MODE=tcp", "PRINTER_TCP_HOST=127.0.0.1",
                          "PRINTER_TCP_PORT=" + std::to_string(printer.port())});
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kComplete, 2, 30s)) << output(*agent);
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kFail, 1, 5s)) << output(*agent);
  EXPECT_FALSE(agent->wait_for_exit(200ms).has_value()) << "the agent ended: " << output(*agent);

  ASSERT_TRUE(printer.wait_for_jobs(1, 5s));
  const auto fails = gateway.requests_to("POST", kFail);
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].path(), "/devices/dev-unit/commands/x1/fail");
  const json::Value refused = parse(fails[0].body);
  ASSERT_NE(refused.find("error"), nullptr) << fails[0].body;
  // The refusal packaging/README.md documents for the shipped unit: the
  // rights the agent lacks, and where they went, the namespaces its
  // RestrictNamespaces= refuses (a network namespace too on a kernel before
  // 6.12), then in the same text the control group the unit does not hand
  // over (where the service host here keeps the tree closed to it).
  const std::string error = refused.find("error")->as_string();
  const bool own_network = platform::process::landlock_abi() < platform::process::kScopeAbi;
  const std::string rights = "exec-unconfined: the agent (uid " + std::to_string(kAgentUid) +
                             ") lacks the rights a confined start takes: CAP_SETGID, CAP_SETUID, CAP_SETPCAP and "
                             "CAP_SYS_ADMIN, removed from its bounding set (the unit's `CapabilityBoundingSet=`); "
                             "cannot give the program " +
                             (own_network ? "process, IPC and network" : "process and IPC") +
                             " namespaces of its own: Operation not permitted (the service needs "
                             "RestrictNamespaces= to allow " +
                             (own_network ? "pid ipc net" : "pid ipc") + ")";
  const std::string end = "; nothing was started";
  ASSERT_EQ(error.rfind(rights, 0), 0u) << error;
  ASSERT_TRUE(error.ends_with(end)) << error;
  const std::string rest = error.substr(rights.size(), error.size() - rights.size() - end.size());
  EXPECT_TRUE(rest.empty() || rest.starts_with("; no control group can bound the run as a whole: ")) << error;
  EXPECT_EQ(json::write_compact(*refused.find("terminal")), "true");

  const auto completes = gateway.requests_to("POST", kComplete);
  ASSERT_EQ(completes.size(), 2u);
  EXPECT_EQ(completes[1].path(), "/devices/dev-unit/commands/l1/complete") << output(*agent);
  const json::Value logs = parse(completes[1].body);
  const json::Value* payload = logs.find("response_payload");
  ASSERT_NE(payload, nullptr) << completes[1].body;
  ASSERT_NE(payload->find("tail"), nullptr) << completes[1].body;
  // The log read back is the agent's own, in its state folder, and holds the
  // refusal just reported.
  EXPECT_EQ(payload->find("log_path")->as_string(), tree_file("logs/agent.log"));
  EXPECT_NE(payload->find("tail")->as_string().find("command failed command_id=x1 kind=agent.inspect.exec"),
            std::string::npos)
      << completes[1].body;
  struct stat st {};
  ASSERT_EQ(::stat(tree_file("logs/agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAgentUid);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  agent->stop();
}

// A log file the agent may not write (root's, named by LOG_FILE) is set
// aside with one warning that names it and why: the start goes on, the lines
// go to the default log in the state folder, and that is the log the gateway
// reads back. Root's file is left as it was.
TEST_F(Installed, ALogTheAgentMayNotWriteIsSetAsideAndTheDefaultLogServed) {
  const std::filesystem::path log = dir.write("root-only/agent.log", "root's\n");
  ::chmod(log.c_str(), 0600);
  ::chmod(log.parent_path().c_str(), 0755);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.script("GET", kPull, {FakeReply::json(200, pulled("l1", "agent.fetch-logs", "{}")), FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  auto agent = start("", {"LOG_FILE=" + log.string()});
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kComplete, 1, 30s)) << output(*agent);
  const json::Value logs = parse(gateway.requests_to("POST", kComplete)[0].body);
  const json::Value* payload = logs.find("response_payload");
  ASSERT_NE(payload, nullptr);
  ASSERT_NE(payload->find("log_path"), nullptr);
  EXPECT_EQ(payload->find("log_path")->as_string(), tree_file("logs/agent.log"));
  EXPECT_NE(output(*agent).find("LOG_FILE names a file the agent may not or should not write"), std::string::npos)
      << output(*agent);
  EXPECT_FALSE(agent->wait_for_exit(200ms).has_value()) << output(*agent);
  agent->stop();
  EXPECT_EQ(TempDir::read(log).value_or(""), "root's\n");
}

// With the README's inspection drop-in the same command runs, confined, as
// the inspection user.
TEST_F(Installed, WithTheInspectionDropInTheCommandRuns) {
  const std::string drop_in = inspection_drop_in();
  ASSERT_NE(drop_in.find("[Service]"), std::string::npos) << "no inspection drop-in in " << kReadme;
  serve_inspection(R"(["echo"])",
                   {FakeReply::json(200, pulled("x1", "agent.inspect.exec", R"({"command":"echo","args":["hi"]})")),
                    FakeReply::with_status(204)});

  auto agent = start(drop_in);
  if (delegated && delegated->failure()) GTEST_SKIP() << "no control group to delegate here: " << *delegated->failure();
  const bool done = gateway.wait_for_requests_to("POST", kComplete, 1, 30s);
  const auto fails = gateway.requests_to("POST", kFail);
  ASSERT_TRUE(done) << (fails.empty() ? std::string() : fails[0].body) << output(*agent);
  const json::Value result = parse(gateway.requests_to("POST", kComplete)[0].body);
  ASSERT_NE(result.find("response_payload"), nullptr);
  EXPECT_EQ(result.find("response_payload")->find("stdout")->as_string(), "hi\n");
  EXPECT_FALSE(agent->wait_for_exit(200ms).has_value()) << output(*agent);
  agent->stop();
}

// Under the inspection drop-in alone the agent holds no right to signal
// another user's process, yet a run that outlasts its time limit (its
// processes the inspection user's) still ends at that limit, is answered,
// and leaves nothing running; the next run is answered too; and a run in
// progress ends with the agent when the agent is killed outright.
TEST_F(Installed, UnderTheInspectionDropInARunEndsAtItsTimeLimitAndWithTheAgent) {
  const std::string drop_in = inspection_drop_in();
  ASSERT_NE(drop_in.find("[Service]"), std::string::npos) << "no inspection drop-in in " << kReadme;
  ASSERT_EQ(drop_in.find("CAP_KILL"), std::string::npos) << "the inspection drop-in grants CAP_KILL now";
  serve_inspection(R"(["sleep","echo"])",
                   {FakeReply::json(200, pulled("t1", "agent.inspect.exec",
                                                R"({"command":"sleep","args":["30"],"timeout_ms":300})")),
                    FakeReply::json(200, pulled("e1", "agent.inspect.exec", R"({"command":"echo","args":["next"]})")),
                    FakeReply::json(200, pulled("k1", "agent.inspect.exec", R"({"command":"sleep","args":["31"]})")),
                    FakeReply::with_status(204)});

  const uid_t inspect_uid = own_inspection_uid();
  auto agent = start(drop_in);
  if (delegated && delegated->failure()) GTEST_SKIP() << "no control group to delegate here: " << *delegated->failure();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kFail, 1, 20s)) << output(*agent);
  const auto answered_after = std::chrono::steady_clock::now() - asked;
  const auto fails = gateway.requests_to("POST", kFail);
  EXPECT_EQ(fails[0].path(), "/devices/dev-unit/commands/t1/fail");
  EXPECT_EQ(fails[0].body, R"({"error":"exec-timed-out: cap=300ms","terminal":false})");
  EXPECT_LT(answered_after, 10s) << "the run was answered only when it ended by itself";
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kComplete, 1, 20s)) << output(*agent);

  // The third run sleeps past any answer; the agent is killed meanwhile.
  const auto running = [&] {
    for (int i = 0; i < 200; ++i) {
      if (!processes_of(inspect_uid).empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(running()) << output(*agent);
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  ASSERT_TRUE(agent->wait_for_exit(10s).has_value());
  for (int i = 0; i < 60 && !processes_of(inspect_uid).empty(); ++i) std::this_thread::sleep_for(50ms);
  const std::vector<pid_t> left = processes_of(inspect_uid);
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the run outlived the agent";
}

// The inspection drop-in without its two control-group lines: the agent's
// own group is not its to write, so every run is refused with the text the
// README gives, and nothing starts.
TEST_F(Installed, WithoutADelegatedGroupEveryRunIsRefusedAsTheReadmeSays) {
  std::string drop_in = inspection_drop_in();
  ASSERT_NE(drop_in.find("Delegate=yes\n"), std::string::npos) << "no inspection drop-in in " << kReadme;
  drop_in.erase(drop_in.find("Delegate=yes\n"), std::string("Delegate=yes\n").size());
  serve_inspection(R"(["echo"])",
                   {FakeReply::json(200, pulled("x1", "agent.inspect.exec", R"({"command":"echo","args":["hi"]})")),
                    FakeReply::with_status(204)});

  auto agent = start(drop_in);
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kFail, 1, 30s)) << output(*agent);
  const std::string refused = gateway.requests_to("POST", kFail)[0].body;
  EXPECT_EQ(refused.rfind(R"({"error":"exec-unconfined: no control group can bound the run as a whole: )", 0), 0u)
      << refused;
  EXPECT_NE(refused.find("(the service needs Delegate=yes and ProtectControlGroups=no); nothing was started"),
            std::string::npos)
      << refused;
  EXPECT_TRUE(processes_of(own_inspection_uid()).empty());
  agent->stop();
}

// An inspection user that is the agent's own (VESK_INSPECT_USER naming the
// unit's user): the start ends none of the agent's processes, itself
// included, and every run is refused, since a run as that user would read
// all the agent's files.
TEST_F(Installed, TheAgentsOwnUserAsInspectionUserIsRefusedAndEndsNothing) {
  const std::string drop_in = inspection_drop_in();
  ASSERT_NE(drop_in.find("[Service]"), std::string::npos) << "no inspection drop-in in " << kReadme;
  serve_inspection(R"(["echo"])",
                   {FakeReply::json(200, pulled("x1", "agent.inspect.exec", R"({"command":"echo","args":["hi"]})")),
                    FakeReply::with_status(204)});

  const std::string own = std::to_string(kAgentUid) + ":" + std::to_string(kAgentUid);
  auto agent = start(drop_in, {"VESK_INSPECT_USER=" + own});
  if (delegated && delegated->failure()) GTEST_SKIP() << "no control group to delegate here: " << *delegated->failure();
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kFail, 1, 30s)) << output(*agent);
  EXPECT_EQ(gateway.requests_to("POST", kFail)[0].body,
            R"({"error":"exec-unconfined: the inspection user )" + own + " is the agent's own (uid " +
                std::to_string(kAgentUid) + R"(); nothing was started","terminal":true})");
  EXPECT_FALSE(agent->wait_for_exit(200ms).has_value()) << output(*agent);
  agent->stop();
}

// ---- Rights in effect only around their calls, and what a missing one says.

// The ```ini drop-in packaging/README.md shows that holds `marker`.
std::string readme_drop_in_with(const std::string& marker) {
  const std::string readme = read_file(kReadme);
  for (std::size_t at = 0; (at = readme.find("```ini", at)) != std::string::npos;) {
    const std::size_t end = readme.find("```", at + 6);
    if (end == std::string::npos) break;
    const std::string block = readme.substr(at + 6, end - at - 6);
    if (block.find(marker) != std::string::npos) return block;
    at = end + 3;
  }
  return "";
}

// The CapEff line of every thread of process `pid`, by thread id.
std::map<std::string, std::string> effective_rights_by_thread(pid_t pid) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::stringstream status(read_file(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("CapEff:", 0) == 0) out[task.path().filename().string()] = trim(line.substr(7));
    }
  }
  return out;
}

// A copy of the agent's program, and the remote-assist sidecar it looks for
// beside it (a stand-in that waits to be ended, under the sidecar's name,
// which the supersede step checks), in a folder of the build tree that only root may write, like every
// folder above it.
class ProgramFolder {
 public:
  ProgramFolder() {
    std::string pattern = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "programs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
    std::error_code ec;
    std::filesystem::create_hard_link(VESK_AGENT_PROGRAM, agent(), ec);
    if (ec) std::filesystem::copy_file(VESK_AGENT_PROGRAM, agent(), ec);
    std::filesystem::copy_file(VESK_FAKE_SIDECAR, sidecar(), ec);
  }
  ~ProgramFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  std::filesystem::path agent() const { return path_ / "vesk-drovane-host-agent-nq"; }
  std::filesystem::path sidecar() const { return path_ / "vesk-drovane-remote-assist-nq"; }

 private:
  std::filesystem::path path_;
};

// The user at the console in these tests: an account of the test's own,
// which the agents it starts look up and only this test program sees. Made
// at namespace scope, before the program starts a thread.
constexpr unsigned kConsoleUserSlot = 3;
const OwnTestAccount kConsole = own_test_account(kConsoleUserSlot);
const uid_t kConsoleUid = kConsole.uid;

class InstalledRights : public Installed {
 protected:
  void SetUp() override {
    Installed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!kConsole.made()) GTEST_SKIP() << "no account of the test's own for the console user: " << kConsole.unavailable;
  }

  // The agent started from `programs` as the unit with `drop_in` starts it,
  // as `uid` (the unit's user, or 0 for User=root, whose state folders are
  // then root's), with kConsoleUid the active user of seat0: in a mount
  // namespace of its own, over a /run of its own (a memory file system, as
  // the machine's is) holding root's folder of the main process's record,
  // which the unit's start makes and the sidecar's record lies in, and a
  // seats folder of the test's bound over the machine's.
  std::unique_ptr<AgentProcess> start_at_a_console(const ProgramFolder& programs, const std::string& drop_in,
                                                   uid_t uid = kAgentUid) {
    dir.write("seats/seat0", "ACTIVE=c1\nACTIVE_UID=" + std::to_string(kConsoleUid) + "\n");
    Assignments a = unit;
    for (auto& kv : service_section(drop_in)) a.push_back(kv);
    make_state_directories(a);
    if (uid == 0) {
      for (const std::string& name : joined(a, "StateDirectory")) {
        const std::filesystem::path folder = dir.path() / name;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
          EXPECT_EQ(::lchown(entry.path().c_str(), 0, 0), 0) << entry.path();
        }
        EXPECT_EQ(::chown(folder.c_str(), 0, 0), 0);
      }
    }
    std::vector<std::string> host = host_args(a);
    for (std::size_t i = 0; i + 1 < host.size(); ++i) {
      if (host[i] == "--uid" || host[i] == "--gid") host[i + 1] = std::to_string(uid);
    }
    host.back() = "daemon";
    host[host.size() - 2] = programs.agent().string();
    std::vector<std::string> args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                     "mount -t tmpfs -o mode=0755 run /run && mkdir -p /run/systemd/seats /run/vesk-drovane-host-agent-nq && "
                                     "mount --bind \"$1\" /run/systemd/seats && shift && exec \"$@\"",
                                     "sh",
                                     (dir.path() / "seats").string(), VESK_SERVICE_HOST};
    args.insert(args.end(), host.begin(), host.end());
    return std::make_unique<AgentProcess>("/usr/bin/unshare", args, agent_env(a));
  }

  std::string invite(const std::string& id = "i1") const {
    return pulled(id, "remote.session.invite",
                  R"({"session_id":"s1","invite_token":"tok","signaling_url":"https://sig.example/x/s1"})");
  }
};

struct DropInCase {
  const char* name;
  std::string (*drop_in)();
};
const DropInCase kDropInCases[] = {
    {"inspection", [] { return inspection_drop_in(); }},
    {"devlight",
     [] {
       return std::string("[Service]\nCapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_CHOWN\n"
                          "AmbientCapabilities=CAP_SETUID CAP_SETGID CAP_CHOWN\n");
     }},
    {"remoteassist", [] { return readme_drop_in_with("CAP_SYS_PTRACE"); }},
};

void PrintTo(const DropInCase& c, std::ostream* out) { *out << c.name; }

class InstalledUnderEachDropIn : public Installed, public ::testing::WithParamInterface<DropInCase> {};

// Whatever a drop-in grants, no thread of the agent holds a right in effect
// while it waits, and a read for the gateway runs with the agent's user's
// rights alone: a root process's memory map stays closed to it.
TEST_P(InstalledUnderEachDropIn, NoThreadHoldsARightInEffectAndARootProcessesMapStaysClosed) {
  const std::string drop_in = GetParam().drop_in();
  ASSERT_NE(drop_in.find("CapabilityBoundingSet="), std::string::npos) << "no such drop-in in " << kReadme;
  dir.write("Vesk/HostAgent/config.json",
            R"({"inspection":{"enabled":true,"allowed_paths":["/proc"],"max_per_minute":10}})");
  const std::string maps = "/proc/" + std::to_string(::getpid()) + "/maps";
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("r1", "agent.inspect.fs-read", R"({"path":")" + maps + R"("})")),
                  FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  auto agent = start(drop_in);
  ASSERT_TRUE(gateway.wait_for_requests_to("GET", kPull, 3, 30s)) << output(*agent);
  EXPECT_TRUE(gateway.requests_to("POST", kComplete).empty())
      << "the map of a root process was read: " << gateway.requests_to("POST", kComplete)[0].body.substr(0, 200);
  ASSERT_EQ(gateway.requests_to("POST", kFail).size(), 1u) << output(*agent);
  EXPECT_EQ(gateway.requests_to("POST", kFail)[0].path(), "/devices/dev-unit/commands/r1/fail");

  const std::map<std::string, std::string> threads = effective_rights_by_thread(agent->pid());
  EXPECT_GT(threads.size(), 1u);
  for (const auto& [thread, effective] : threads) EXPECT_EQ(effective, "0000000000000000") << "thread " << thread;
  EXPECT_FALSE(agent->wait_for_exit(200ms).has_value()) << output(*agent);
  agent->stop();
}

INSTANTIATE_TEST_SUITE_P(EachDropIn, InstalledUnderEachDropIn, ::testing::ValuesIn(kDropInCases),
                         [](const ::testing::TestParamInfo<DropInCase>& info) { return std::string(info.param.name); });

// Under the remote-assist drop-in an invitation still ends the earlier
// sidecar the agent started, which runs as the console user, and starts the
// next as that user; a program of the sidecar's name the agent did not
// start, though the console user's too, runs on.
TEST_F(InstalledRights, UnderTheRemoteAssistDropInAnInvitationEndsTheEarlierSidecarAndStartsTheNext) {
  const std::string drop_in = readme_drop_in_with("CAP_SYS_PTRACE");
  ASSERT_NE(drop_in.find("CAP_KILL"), std::string::npos) << "no remote-assist drop-in in " << kReadme;
  ProgramFolder programs;
  platform::process::SpawnOptions bystander_options(platform::process::StartKind::Attended);
  bystander_options.program = programs.sidecar().string();
  bystander_options.run_as = platform::process::RunAs{kConsoleUid, kConsoleUid, {}};
  Result<platform::process::Child> bystander = platform::process::spawn(bystander_options);
  ASSERT_TRUE(bystander.ok()) << bystander.error().message();
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"remote_assist"})));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, invite("i1")), FakeReply::json(200, invite("i2")), FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  auto agent = start_at_a_console(programs, drop_in);
  const bool answered = gateway.wait_for_requests_to("POST", kComplete, 2, 30s);
  const auto fails = gateway.requests_to("POST", kFail);
  ASSERT_TRUE(answered) << (fails.empty() ? std::string() : fails[0].body) << output(*agent);
  std::vector<pid_t> started;
  for (const auto& done : gateway.requests_to("POST", kComplete)) {
    const json::Value answer = parse(done.body);
    ASSERT_NE(answer.find("response_payload"), nullptr) << done.body;
    EXPECT_EQ(answer.find("response_payload")->find("binary")->as_string(), programs.sidecar().string());
    started.push_back(static_cast<pid_t>(answer.find("response_payload")->find("pid")->as_uint()));
  }
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(output(*agent).find("superseded prior remote-assist sidecar(s)"), std::string::npos) << output(*agent);
  // Each held by its pidfd from here: whether it runs, and the kill at the
  // end, name that process and never another given its pid later. The
  // first sidecar is the agent's child, which the agent reaps.
  const HeldProcess first(started[0]);
  const HeldProcess second(started[1]);
  EXPECT_TRUE(first.ends_within(10s)) << "the earlier sidecar was not ended";
  EXPECT_TRUE(second.running()) << "the sidecar just started is gone";
  Result<std::optional<platform::process::ExitStatus>> still = bystander->try_wait();
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(still->has_value()) << "a program the agent never started was ended: " << (*still)->describe();
  for (const auto& [thread, effective] : effective_rights_by_thread(agent->pid())) {
    EXPECT_EQ(effective, "0000000000000000") << "thread " << thread << " after the invitation";
  }
  agent->stop();
  ::kill(bystander->pid(), SIGKILL);
  (void)bystander->wait();
  second.kill();
}

// The unit run as root (User=root) and nothing else loosened: root holds no
// capability, and the refusal says which it lacks and that the unit's
// bounding set took them, never that the agent needs root.
TEST_F(InstalledRights, UnderUserRootTheInvitationsRefusalNamesTheBoundingSet) {
  ProgramFolder programs;
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"remote_assist"})));
  gateway.script("GET", kPull, {FakeReply::json(200, invite()), FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  auto agent = start_at_a_console(programs, "[Service]\nUser=root\nGroup=root\n", 0);
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kFail, 1, 30s)) << output(*agent);
  const json::Value refused = parse(gateway.requests_to("POST", kFail)[0].body);
  ASSERT_NE(refused.find("error"), nullptr);
  EXPECT_EQ(refused.find("error")->as_string(),
            "spawn " + programs.sidecar().string() + " failed: the agent (uid=0) cannot start a program as the console "
            "user (uid=" + std::to_string(kConsoleUid) + "): it lacks CAP_SETGID and CAP_SETUID, removed from its "
            "bounding set (the unit's `CapabilityBoundingSet=`)");
  EXPECT_FALSE(agent->wait_for_exit(200ms).has_value()) << output(*agent);
  agent->stop();
}

// An earlier installation left its tree, root's, with the configuration in
// it: the packaged start hands it to the agent's user and the agent connects
// from it.
TEST_F(Installed, OverAnEarlierTreeThePackagedAgentConnects) {
  dir.write("Vesk/PrintAgent/config.json", "{}");
  dir.write("Vesk/PrintAgent/health.json", "{}");
  ::chmod((dir.path() / "Vesk/PrintAgent").c_str(), 0755);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  auto agent = start("");
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 1, 30s)) << output(*agent);
  // The log lives in the tree the state lives in, and the earlier files are
  // the agent's alone now. The reply is logged once the agent has taken it,
  // a moment after the gateway answered.
  const std::filesystem::path log = dir.path() / "Vesk/PrintAgent/logs/agent.log";
  for (int i = 0; i < 300 && TempDir::read(log).value_or("").find("connected") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(agent->wait_for_exit(200ms).has_value()) << output(*agent);
  agent->stop();
  EXPECT_NE(TempDir::read(log).value_or("").find("connected"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "Vesk/PrintAgent/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The same earlier tree where nothing handed it over: one stop with the
// status the unit does not restart, and a text that says what to do.
TEST_F(Installed, AnEarlierTreeTheAgentMayNotWriteStopsItOnceWithStatusTwo) {
  dir.write("Vesk/PrintAgent/config.json", "{}");
  ::chmod((dir.path() / "Vesk/PrintAgent").c_str(), 0755);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  Assignments only_current = unit;
  only_current.emplace_back("StateDirectory", "");
  only_current.emplace_back("StateDirectory", "Vesk/HostAgent Vesk/HostAgent/logs");
  make_state_directories(only_current);
  AgentProcess agent(VESK_SERVICE_HOST, host_args(only_current), agent_env(only_current));
  const auto status = agent.wait_for_exit(30s);
  ASSERT_TRUE(status.has_value()) << output(agent);
  EXPECT_EQ(status->code, 2) << output(agent);
  const std::string restart_prevented = last(unit, "RestartPreventExitStatus");
  EXPECT_NE(words(restart_prevented).end(),
            std::find(words(restart_prevented).begin(), words(restart_prevented).end(), "2"));
  const std::string text = output(agent);
  const std::string folder = (dir.path() / "Vesk/PrintAgent").string();
  EXPECT_NE(text.find(folder), std::string::npos) << text;
  EXPECT_NE(text.find("is owned by root (uid 0), not by " + std::to_string(kAgentUid)), std::string::npos) << text;
  EXPECT_NE(text.find("chown -R " + std::to_string(kAgentUid) + ": " + folder), std::string::npos) << text;
  EXPECT_EQ(text.find("Error: "), text.rfind("Error: ")) << "one stop, one text: " << text;
  EXPECT_TRUE(gateway.connects().empty());
}

// The earlier version of the unit had the service host write the log, as
// root's, in a folder that is the agent's already: the agent may not append
// to it, so it moves it aside, starts a new one, says so once, and connects.
TEST_F(Installed, AnEarlierUnitsRootLogIsMovedAsideAndTheAgentStarts) {
  // The folders as the earlier start left them: the agent's already.
  make_state_directories(unit);
  const std::filesystem::path log = dir.write("Vesk/HostAgent/logs/agent.log", "root's\n");
  ::chmod(log.c_str(), 0600);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  auto agent = start("");
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 1, 30s)) << output(*agent);
  EXPECT_FALSE(agent->wait_for_exit(200ms).has_value()) << output(*agent);
  agent->stop();
  const std::filesystem::path aside = log.string() + ".moved-aside";
  EXPECT_EQ(TempDir::read(aside), "root's\n");
  const std::string warning = "a state file root owns, which this agent may not append to, was moved aside; a new one "
                              "is started file=" + log.string() + " moved_to=" + aside.string();
  EXPECT_NE(output(*agent).find(warning), std::string::npos) << output(*agent);
  // The new log is the agent's, and holds that line too.
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAgentUid);
  EXPECT_NE(TempDir::read(log).value_or("").find(warning), std::string::npos);
}

}  // namespace
}  // namespace vesk::testing
