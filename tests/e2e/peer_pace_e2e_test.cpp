// What a local peer's requests cost the agent, end to end: the real program
// with the diagnosis page under a flood of connections, and the coding tool
// writing a byte at a time, with the agent's processor time watched from
// outside. The bounds are wide: the agent's own work is a few percent of a
// core, what it was before a core or more.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/core/reader.h"
#include "json/core/value.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-model-server/fake_model_server.h"
#include "tests/fake-module/fake_module.h"
#include "tests/support/as_user.h"
#include "tests/support/held_process.h"
#include "tests/support/own_uid.h"
#include "tests/support/page_peers.h"
#include "tests/support/proc_stat.h"
#include "tests/support/process_cost.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

// The user at the console in the console tests: an account of the test's
// own whose shell is nologin, in a copy of /etc/passwd that only this test
// program and the agents it starts see. Made at namespace scope, before the
// program starts a thread.
const OwnTestAccount kKioskConsole = own_test_account(kFurtherUserSlot);

// The tool's child, held from when the tool records its pid (while it
// runs): the test ends that process and never another given its pid later.
// Holds nothing when no pid is recorded within 20 s. The tool numbers its
// processes in a namespace of its own: found below `agent`.
HeldProcess held_child(const std::filesystem::path& record, pid_t agent) {
  pid_t pid = -1;
  for (int i = 0; i < 400 && pid < 0; ++i) {
    const std::optional<std::string> text = TempDir::read(record);
    if (text && !text->empty() && text->back() == '\n') {
      pid = seen_here(static_cast<pid_t>(std::stol(*text)), agent);
      if (pid < 0) return HeldProcess(-1);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  return HeldProcess(pid);
}

class PeerPace : public ::testing::Test {
 protected:
  std::filesystem::path tree() const { return dir.path() / "Vesk/HostAgent"; }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    return agent_env(dir.path(), gateway.base_url(), dir.path() / "artifacts", {}, std::move(extra));
  }

  // The agent started with its diagnosis page, `port` the page's once it is
  // up: what every test of the page begins with.
  void start_with_page() {
    gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"project_drive"})));
    gateway.route("GET", kPull, FakeReply::with_status(204));
    agent.emplace(std::vector<std::string>{"daemon"}, env());
    ASSERT_TRUE(agent->wait_for_output("doctor: local readiness surface up")) << agent->out() << agent->err();
    const std::optional<std::uint16_t> found = page_port_in(tree());
    ASSERT_TRUE(found) << agent->out();
    port = *found;
  }

  // The agent started with its diagnosis page, as start_with_page, with
  // `console` the uid of the session active on seat0: in a mount namespace
  // of the agent's own, a seats folder of the test's is bound over the
  // machine's.
  void start_with_page_at_console(uid_t console) {
    dir.write("seats/seat0", "ACTIVE=c1\nACTIVE_UID=" + std::to_string(console) + "\n");
    gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"project_drive"})));
    gateway.route("GET", kPull, FakeReply::with_status(204));
    agent.emplace("/usr/bin/unshare",
                  std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c",
                                           "mount --bind \"$1\" /run/systemd/seats && shift && exec \"$@\"", "sh",
                                           (dir.path() / "seats").string(), VESK_AGENT_PROGRAM, "daemon"},
                  env());
    ASSERT_TRUE(agent->wait_for_output("doctor: local readiness surface up")) << agent->out() << agent->err();
    const std::optional<std::uint16_t> found = page_port_in(tree());
    ASSERT_TRUE(found) << agent->out();
    port = *found;
  }

  // The agent started with the fake coding tool playing `scenario` (its
  // further settings in `tool_env`, the agent's in `agent_extra`) for a
  // project p1, the tool's child recording its pid in record/child.
  void start_with_tool(const std::string& scenario, std::vector<std::string> tool_env,
                       std::vector<std::string> agent_extra) {
    dir.write("workspace/projects/p1/.keep", "");
    std::filesystem::create_directories(record());
    gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"llm_agentic"})));
    gateway.route("GET", kPull, FakeReply::with_status(204));
    gateway.route("POST", "/devices/state", FakeReply::with_status(204));
    tool_env.push_back("FAKE_CLAUDE_RECORD=" + record().string());
    tool_env.push_back("FAKE_CLAUDE_SCENARIO=" + scenario);
    agent_extra.push_back("VESK_WORKSPACE_ROOT=" + (dir.path() / "workspace").string());
    agent_extra.push_back("CLAUDE_BIN=" + coding_tool(dir.path(), VESK_FAKE_CLAUDE, tool_env).string());
    agent_extra.push_back("VESK_DOCTOR_DISABLED=1");
    agent_extra.push_back("CLAUDE_CODE_OAUTH_TOKEN=tok-e2e");
    agent.emplace(std::vector<std::string>{"daemon"}, env(std::move(agent_extra)));
  }
  std::filesystem::path record() const { return dir.path() / "record"; }

  // The operator's `doctor`, its browser a stand-in that opens nothing: it
  // goes on handing its own port's connections to the agent through the
  // agent's door, and `door_port` is that port once it says so.
  void start_doctor() { start_doctor(doctor, door_port); }
  // The same, into `into`, its port in `into_port`.
  void start_doctor(std::optional<AgentProcess>& into, std::uint16_t& into_port) {
    const std::filesystem::path bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(dir.path() / "run");
    ASSERT_EQ(::chmod((dir.path() / "run").c_str(), 0700), 0);
    dir.write("bin/xdg-open", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod((bin / "xdg-open").c_str(), 0755), 0);
    // The first of repeated names is read: this PATH, not the test's own.
    into.emplace(std::vector<std::string>{"doctor"},
                 env({"PATH=" + bin.string() + ":/usr/bin:/bin", "XDG_RUNTIME_DIR=" + (dir.path() / "run").string()}));
    constexpr std::string_view kOpened = "Diagnosi aperta nel browser: http://127.0.0.1:";
    ASSERT_TRUE(into->wait_for_output(std::string(kOpened))) << into->out() << into->err();
    const std::string out = into->out();
    const std::size_t at = out.find(kOpened) + kOpened.size();
    into_port = static_cast<std::uint16_t>(std::stoul(out.substr(at, out.find('/', at) - at)));
  }

  TempDir dir;
  FakeGateway gateway;
  // Declared after the gateway and the folder: the agent ends before them.
  std::optional<AgentProcess> agent;
  std::uint16_t port = 0;
  // Declared after the agent: it ends first.
  std::optional<AgentProcess> doctor;
  std::uint16_t door_port = 0;
};

// Any local user's small client: six threads, each opening a connection,
// asking for the page and closing, again and again. The listener takes
// connections at its own pace, so the agent spends a few percent of a core
// on them (it spent well over a core), and the operator's own load of the
// page, queued behind the flood, is still answered.
TEST_F(PeerPace, AConnectionFloodCostsAFewPercentAndThePageStillAnswers) {
  ASSERT_NO_FATAL_FAILURE(start_with_page());
  // What the agent spends on its own (its polls of the gateway), to judge
  // the flood's cost beside.
  const double idle = core_share(agent->pid(), 4s);

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> answered{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 6; ++i) {
    flood.emplace_back([&] {
      while (!stop) {
        if (one_page_request(port, "/doctor", 5s) == 200) ++answered;
      }
    });
  }
  std::this_thread::sleep_for(3s);  // past the listener's burst
  const double share = core_share(agent->pid(), 8s);
  const int operator_status = one_page_request(port, "/doctor", 20s);
  stop = true;
  for (auto& t : flood) t.join();

  std::printf("the agent under the flood: %.1f%% of a core, idle %.1f%%; %llu pages answered\n", share * 100,
              idle * 100, static_cast<unsigned long long>(answered.load()));
  EXPECT_LT(share - idle, 0.25);
  EXPECT_EQ(operator_status, 200);
  EXPECT_GT(answered.load(), 0u);
}

// A coding tool that writes its output and its errors a byte at a time, a
// little slower than the agent reads them, so that every read brings one
// byte: each read is charged at least a floor, so past the burst the agent
// reads some tens of times a second, not once per byte, and between its
// reads the tool's writes wake nothing in it. It spends a few percent of a
// core on the tool, where it spent a sixth or more.
TEST_F(PeerPace, ACodingToolWritingAByteAtATimeCostsAFewPercent) {
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  start_with_tool("bytewise",
                  {"FAKE_TRICKLE_PROGRAM=" + fake_module_program().string(), "FAKE_MODULE_TRICKLE=20"},
                  {"VESK_VLLM_PREFLIGHT_AUTH=0"});
  ASSERT_TRUE(gateway.wait_for_requests_to("GET", kPull, 1, 20s)) << agent->out() << agent->err();
  // What the agent spends on its own (its polls of the gateway), to judge
  // the tool's cost beside.
  const double idle = core_share(agent->pid(), 4s);
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("c9", "llm.agentic_turn",
                                              R"({"requestId":"r1","projectId":"p1","model":"m1","userMessage":"hi"})")),
                  FakeReply::with_status(204)});
  const HeldProcess tool = held_child(record() / "child", agent->pid());
  ASSERT_TRUE(tool.running()) << agent->out() << agent->err();

  std::this_thread::sleep_for(5s);  // past the output's burst
  const double share = core_share(agent->pid(), 8s);
  std::printf("the agent reading the tool: %.1f%% of a core, idle %.1f%%\n", share * 100, idle * 100);
  EXPECT_LT(share - idle, 0.08);

  // The tool ends with the turn the stopping agent abandons; if it is
  // left, it is ended here.
  agent.reset();
  tool.kill();
}

// The agent's open descriptors, from /proc.
std::size_t descriptors_of(pid_t pid) {
  std::error_code error;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++n;
  }
  return n;
}

// One operator load of the page, with how long it took.
std::pair<int, std::chrono::milliseconds> timed_load(std::uint16_t port) {
  const auto asked = std::chrono::steady_clock::now();
  const int status = one_page_request(port, "/doctor", 15s);
  return {status, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)};
}

// One load of the page made as `uid`, with how long it took.
std::pair<int, std::chrono::milliseconds> timed_load_as(uid_t uid, std::uint16_t port) {
  const auto asked = std::chrono::steady_clock::now();
  const std::vector<int> statuses = page_requests_as(uid, port, "/doctor", 1);
  return {statuses.empty() ? 0 : statuses.front(),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)};
}

// Another local user's program connecting to the page as fast as it can
// (most of a core): connections are taken from the kernel's queue at the
// listener's pace and the rest wait there, so the agent spends a few
// percent of a core on the flood (it spent two thirds of one taking every
// connection as it came). While the flood goes on, the operator's own loads
// of the page are let ahead of it and answered within a few seconds. On a
// machine of two cores the flood, the agent and another test share them:
// the bound is 10 s, well short of never.
TEST_F(PeerPace, AnotherUsersConnectFloodCostsAFewPercentAndLeavesTheOperatorsPageAnswering) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_NO_FATAL_FAILURE(start_with_page());
  ASSERT_EQ(one_page_request(port, "/doctor", 5s), 200);
  const double idle = core_share(agent->pid(), 3s);

  ConnectFlood flood(own_test_uid(0), port);
  std::this_thread::sleep_for(2s);  // the flood under way
  const double share = core_share(agent->pid(), 8s);
  std::printf("the agent under another user's connect flood: %.1f%% of a core, idle %.1f%%\n", share * 100,
              idle * 100);
  EXPECT_LT(share - idle, 0.10);
  for (int load = 0; load < 3; ++load) {
    const auto [status, took] = timed_load(port);
    EXPECT_EQ(status, 200) << "load " << load << " after " << took.count() << " ms";
    EXPECT_LT(took, 10s) << "load " << load;
    std::printf("load %d answered in %lld ms\n", load, static_cast<long long>(took.count()));
  }
}

// Another local user's programs holding 100,000 connects behind the page's
// full queue (each under its own descriptor limit, a loopback address of
// its own): the agent takes connections at its pace and its look for the
// operator's connects stops at a few thousand records, so it spends a few
// percent of a core, and the operator's loads through `doctor` and the
// agent's door are answered within a few seconds. Before, the listener
// listed every one of those connects twice a second looking for the
// operator's: a sixth to a third of a core, and the page often timed out.
TEST_F(PeerPace, AnotherUsersHundredThousandHeldConnectsCostAFewPercentAndTheDoorAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_NO_FATAL_FAILURE(start_with_page());
  ASSERT_EQ(one_page_request(port, "/doctor", 5s), 200);
  const double idle = core_share(agent->pid(), 3s);

  constexpr std::size_t kConnects = 100000;
  HeldConnects flood(own_test_uid(0), port, kConnects);
  for (int i = 0; i < 300 && flood.held() < kConnects * 9 / 10; ++i) std::this_thread::sleep_for(100ms);
  const std::size_t held = flood.held();
  std::this_thread::sleep_for(2s);  // the kernel sending them again, the agent serving what it takes
  const double share = core_share(agent->pid(), 8s);
  std::printf("the agent beside %zu held connects: %.1f%% of a core, idle %.1f%%\n", held, share * 100, idle * 100);
  EXPECT_GE(held, kConnects * 9 / 10);
  // Serving what it takes at its pace and the bounded looks cost the test
  // build 4-10% of a core above idle; the whole listing cost 35%.
  EXPECT_LT(share - idle, 0.15);

  ASSERT_NO_FATAL_FAILURE(start_doctor());
  for (int load = 0; load < 3; ++load) {
    const auto [status, took] = timed_load(door_port);
    std::printf("load %d through the door: %d in %lld ms\n", load, status, static_cast<long long>(took.count()));
    EXPECT_EQ(status, 200) << "load " << load << " after " << took.count() << " ms\n" << doctor->err();
    EXPECT_LT(took, 3s) << "load " << load;
  }
}

// The operator running `doctor` again and again, each run still handing its
// browser's connections over for minutes after: its newest run's page is
// answered through the door however many earlier runs hold theirs open.
// Before, the agent kept four doors at once and closed a fifth at once, so
// the fifth run's page never loaded.
TEST_F(PeerPace, TheOperatorsNewestDoctorIsAnsweredBesideItsEarlierRuns) {
  ASSERT_NO_FATAL_FAILURE(start_with_page());
  std::optional<AgentProcess> runs[6];
  for (std::size_t run = 0; run < std::size(runs); ++run) {
    std::uint16_t run_port = 0;
    ASSERT_NO_FATAL_FAILURE(start_doctor(runs[run], run_port));
    const auto [status, took] = timed_load(run_port);
    EXPECT_EQ(status, 200) << "run " << run << " after " << took.count() << " ms\n" << runs[run]->err();
  }
}

// The user at the console is the operator whatever its account: a kiosk
// account whose shell is nologin, and a uid /etc/passwd does not list (a
// directory's user, a home of its own), are each answered within a few
// seconds while another user floods the page with connects, their
// connections let ahead of the flood as root's are. Before, both fell into
// the share of the uids without a login account and were locked out behind
// the flood (every load timed out).
TEST_F(PeerPace, TheConsoleUserWhateverItsAccountIsAnsweredUnderAnotherUsersFlood) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  if (!kKioskConsole.made()) GTEST_SKIP() << "no account of the test's own: " << kKioskConsole.unavailable;
  if (!std::filesystem::is_directory("/run/systemd/seats")) {
    GTEST_SKIP() << "no seats folder to bind the test's console session over";
  }
  const struct {
    const char* name;
    uid_t uid;
  } consoles[] = {
      {"a kiosk account whose shell is nologin", kKioskConsole.uid},
      {"a uid /etc/passwd does not list", own_test_uid(1)},
  };
  for (const auto& console : consoles) {
    SCOPED_TRACE(console.name);
    ASSERT_NO_FATAL_FAILURE(start_with_page_at_console(console.uid));
    const double idle = core_share(agent->pid(), 3s);
    {
      ConnectFlood flood(own_test_uid(0), port);
      std::this_thread::sleep_for(2s);  // the flood under way
      const double share = core_share(agent->pid(), 6s);
      std::printf("%s: the agent under another user's connect flood: %.1f%% of a core, idle %.1f%%\n", console.name,
                  share * 100, idle * 100);
      EXPECT_LT(share - idle, 0.10);
      for (int load = 0; load < 3; ++load) {
        const auto [status, took] = timed_load_as(console.uid, port);
        std::printf("%s: load %d: %d in %lld ms\n", console.name, load, status, static_cast<long long>(took.count()));
        EXPECT_EQ(status, 200) << "load " << load << " after " << took.count() << " ms";
        EXPECT_LT(took, 8s) << "load " << load;
      }
    }
    agent.reset();
  }
}

// Twenty local uids (as many accounts acting together, or one account's
// subordinate uids) each holding 64 connections open, and taking a new one
// whenever the agent closes one: the listener holds a bounded number in all
// (the other users a share of it, the operator's room kept), so the agent
// stays well within the descriptors a service starts with, alive, and the
// operator's loads of the page are answered within a few seconds. Before,
// it held every connection it could take (64 per uid), 1,280 and more.
TEST_F(PeerPace, TwentyUsersHoldingConnectionsLeaveTheAgentWithinItsDescriptors) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  ASSERT_NO_FATAL_FAILURE(start_with_page());
  const std::size_t at_rest = descriptors_of(agent->pid());
  std::vector<std::unique_ptr<HeldConnections>> holders;
  for (unsigned user = 0; user < 20; ++user) {
    holders.push_back(std::make_unique<HeldConnections>(own_test_uid(user), port, 64));
  }
  std::this_thread::sleep_for(5s);  // every holder under way
  std::size_t most = 0;
  for (int load = 0; load < 3; ++load) {
    most = std::max(most, descriptors_of(agent->pid()));
    const auto [status, took] = timed_load(port);
    std::printf("load %d: %d in %lld ms, the agent holding %zu descriptors (%zu at rest)\n", load, status,
                static_cast<long long>(took.count()), descriptors_of(agent->pid()), at_rest);
    EXPECT_EQ(status, 200) << "load " << load;
    EXPECT_LT(took, 8s) << "load " << load;
    std::this_thread::sleep_for(1s);
  }
  most = std::max(most, descriptors_of(agent->pid()));
  holders.clear();
  EXPECT_LT(most, at_rest + 400) << "descriptors held under the holders";
  EXPECT_EQ(::kill(agent->pid(), 0), 0) << agent->err();
  EXPECT_EQ(one_page_request(port, "/doctor", 10s), 200);
}

// Twenty local uids loading the page together, each as fast as it is
// answered: connections are taken from the kernel at one pace for all, so
// the agent spends a few percent of a core on them, however many users
// there are (it spent an eighth of one or more, each user paced apart).
TEST_F(PeerPace, TwentyUsersLoadingPagesTogetherCostAFewPercent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  ASSERT_NO_FATAL_FAILURE(start_with_page());
  const double idle = core_share(agent->pid(), 3s);
  std::vector<std::unique_ptr<PageLoads>> loads;
  for (unsigned user = 0; user < 20; ++user) loads.push_back(std::make_unique<PageLoads>(own_test_uid(user), port));
  std::this_thread::sleep_for(3s);  // past the listener's burst
  const double share = core_share(agent->pid(), 8s);
  loads.clear();
  std::printf("the agent under twenty users' page loads: %.1f%% of a core, idle %.1f%%\n", share * 100, idle * 100);
  EXPECT_LT(share - idle, 0.10);
}

// Another local user refreshing the report past its window's bound: the
// window is each user's own, so the operator's refreshes and report are
// still answered (before, 14 to 17 of 26 were refused with 429).
TEST_F(PeerPace, AnotherUsersRefreshesNeverRefuseTheOperators) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_NO_FATAL_FAILURE(start_with_page());
  const std::vector<int> theirs = page_requests_as(own_test_uid(0), port, "/selftest?refresh=1", 64);
  ASSERT_EQ(theirs.size(), 64u);
  EXPECT_GT(std::count(theirs.begin(), theirs.end(), 429), 50) << "their window is bounded";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(one_page_request(port, "/selftest?refresh=1", 30s), 200) << i;
  EXPECT_EQ(one_page_request(port, "/selftest", 30s), 200);
}

// Sixty connections sending their heads a byte per packet, some two hundred
// packets a second each: a connection's socket is watched only while its
// reader waits on it, and each read is charged at least a floor, so the
// agent reads each a few times a second and the packets between wake
// nothing. It spends a few percent of a core, where it spent a third or
// more waking for every packet.
TEST_F(PeerPace, SixtyPageHeadsSentAByteAPacketCostAFewPercent) {
  ASSERT_NO_FATAL_FAILURE(start_with_page());
  const std::uint64_t idle_wake_ups = wake_ups_of(agent->pid());
  const double idle = core_share(agent->pid(), 3s);
  const double idle_rate = static_cast<double>(wake_ups_of(agent->pid()) - idle_wake_ups) / 3;

  // A head that never ends within the head deadline: its padding is longer
  // than ten seconds of bytes. A connection the agent cut is opened again.
  const std::string head = "GET /doctor HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nX-Pad: " + std::string(6000, 'p') + "\r\n\r\n";
  const TrickledHeads trickled(port, head);
  std::this_thread::sleep_for(2s);  // past each connection's burst
  const std::uint64_t wake_ups_before = wake_ups_of(agent->pid());
  const double share = core_share(agent->pid(), 8s);
  const double rate = static_cast<double>(wake_ups_of(agent->pid()) - wake_ups_before) / 8;
  std::printf("the agent reading sixty heads a byte per packet: %.1f%% of a core, idle %.1f%%; "
              "%.0f wake-ups a second, idle %.0f\n",
              share * 100, idle * 100, rate, idle_rate);
  // The wake-ups tell a reader that waits for its floor (some 400 a second
  // here) from one woken by every packet (some 10,000); the processor
  // share, which a loaded machine stretches, only guards against a reader
  // that spins.
  EXPECT_LT(rate - idle_rate, 2500) << "wake-ups a second above idle";
  EXPECT_LT(share - idle, 0.25);
}

// The operator's own uid (root here) sending sixty heads a byte per packet:
// its connections' reads are charged to its own budget, yet a fresh
// connection's first read never waits on them, so the operator's loads of
// the page are answered within a second (they waited three to four seconds
// and more behind its trickling connections).
TEST_F(PeerPace, TheOperatorsLoadsNeverWaitOnItsOwnTricklingHeads) {
  ASSERT_NO_FATAL_FAILURE(start_with_page());
  const std::string head = "GET /doctor HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nX-Pad: " + std::string(6000, 'p') + "\r\n\r\n";
  const TrickledHeads trickled(port, head);
  std::this_thread::sleep_for(3s);  // past the burst of the operator's budget
  for (int load = 0; load < 5; ++load) {
    const auto [status, took] = timed_load(port);
    std::printf("load %d beside the operator's own trickled heads: %d in %lld ms\n", load, status,
                static_cast<long long>(took.count()));
    EXPECT_EQ(status, 200) << "load " << load;
    EXPECT_LT(took, 1500ms) << "load " << load;
    std::this_thread::sleep_for(300ms);
  }
}

// Sixty connections sending short heads a byte per packet and opening a new
// connection once a head is sent: a user's connections are read within one
// budget for that user, so a connection opened again brings no fresh
// allowance, and the agent spends a few percent of a core (it spent an
// eighth of one, each new connection read at every packet).
TEST_F(PeerPace, HeadsAByteAPacketOverReopenedConnectionsCostAFewPercent) {
  ASSERT_NO_FATAL_FAILURE(start_with_page());
  const double idle = core_share(agent->pid(), 3s);
  // Never a whole head: each connection is closed and opened again after
  // some half a second of packets.
  const TrickledHeads trickled(port, "GET /doctor HTTP/1.1\r\nX-Pad: " + std::string(80, 'p') + "\r\n");
  std::this_thread::sleep_for(2s);
  const double share = core_share(agent->pid(), 8s);
  std::printf("the agent reading short heads a byte per packet on reopened connections: %.1f%% of a core, idle "
              "%.1f%%\n",
              share * 100, idle * 100);
  EXPECT_LT(share - idle, 0.10);
}

// Answers that trickle in a byte per packet, ten thousand packets a second:
// a local model server's listing (any local user may hold its port while the
// real server is down), and the gateway's pull answers, their bodies or
// their heads. Each answer, head and body, is read at the HTTP client's
// answer pace, a read that brings less than a buffer
// charged what it fell short by, so the agent reads each some sixteen times
// a second and spends a few percent of a core, where it spent a third to a
// half of one.
TEST_F(PeerPace, TrickledAnswersCostAFewPercent) {
  struct Case {
    const char* name;
    bool model_listing;
    bool head = false;  // the answer's head is trickled too, padded to a few seconds of packets
  };
  for (const Case c : {Case{"a model server's listing", true}, Case{"the gateway's pull answers", false},
                       Case{"the gateway's pull answers, their heads first", false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir state;
    FakeGateway gw;
    FakeModelServer models;
    // Some 60 KB: six seconds of packets, past the listing's time bound.
    std::string listing = R"({"models":[)";
    for (int i = 0; listing.size() < 60'000; ++i) {
      listing += (i == 0 ? "" : ",") + std::string(R"({"name":"m)") + std::to_string(i) + R"("})";
    }
    listing += "]}";
    models.serve(ModelRoute::Tags,
                 FakeReply::json(200, c.model_listing ? listing : R"({"models":[]})").trickled(100us));
    models.serve(ModelRoute::Ps, FakeReply::json(200, R"({"models":[]})"));
    models.serve(ModelRoute::Models, FakeReply::json(200, R"({"data":[]})"));
    gw.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"command_execute"})));
    gw.route("POST", "/devices/state", FakeReply::with_status(204));
    gw.route("POST", kComplete, FakeReply::with_status(200));
    gw.route("POST", kFail, FakeReply::with_status(200));
    if (c.model_listing) {
      gw.route("GET", kPull, FakeReply::with_status(204));
    } else {
      // Four seconds of packets each.
      const std::string padded = pulled("t1", "operator.session.set",
                                        R"({"operatorSessionId":"01HZX3N5W8K2Q7R9T4V6Y8B0CD","x":")" +
                                            std::string(40'000, 'x') + R"("})");
      if (c.head) {
        // Four seconds of packets in the head alone: a header line of 40 KB.
        gw.route("GET", kPull,
                 FakeReply::json(200, padded).header("X-Padding", std::string(40'000, 'p')).head_trickled(100us));
      } else {
        gw.route("GET", kPull, FakeReply::json(200, padded).trickled(100us));
      }
    }
    AgentProcess daemon({"daemon"}, agent_env(state.path(), gw.base_url(), state.path() / "artifacts",
                                              {"VESK_DOCTOR_DISABLED=1", "OLLAMA_HOST=" + models.base_url(),
                                               "VESK_MLX_VLM_BASE_URL=" + models.base_url()}));
    if (c.model_listing) {
      for (int i = 0; i < 400 && models.requests(ModelRoute::Tags).empty(); ++i) std::this_thread::sleep_for(50ms);
      ASSERT_FALSE(models.requests(ModelRoute::Tags).empty()) << daemon.out().substr(0, 4000);
    } else {
      ASSERT_TRUE(gw.wait_for_requests_to("GET", kPull, 1, 30s)) << daemon.out().substr(0, 4000);
    }
    std::this_thread::sleep_for(500ms);  // past the answer's burst
    const double share = core_share(daemon.pid(), 3s);
    std::printf("the agent reading %s a byte per packet: %.1f%% of a core\n", c.name, share * 100);
    EXPECT_LT(share, 0.12);
  }
}

// A coding tool whose start-up check never stops writing: the check reads
// its output at the tool's output pace, as a turn does, so the agent spends
// a few percent of a core in the check's thirty seconds, where it spent
// half of a core or more.
TEST_F(PeerPace, TheToolChecksEndlessOutputCostsAFewPercent) {
  start_with_tool("endless", {}, {});
  const HeldProcess tool = held_child(record() / "child", agent->pid());
  ASSERT_TRUE(tool.running()) << agent->out() << agent->err();
  std::this_thread::sleep_for(3s);  // past the output's burst
  const double share = core_share(agent->pid(), 8s);
  std::printf("the agent in the check of an endless tool: %.1f%% of a core\n", share * 100);
  EXPECT_LT(share, 0.12);
  agent.reset();
  tool.kill();
}

}  // namespace
}  // namespace vesk::testing
