// What a local peer's requests cost the agent, end to end: the real program
// with the diagnosis page under a flood of connections, and the coding tool
// writing a byte at a time, with the agent's processor time watched from
// outside. The bounds are wide: the agent's own work is a few percent of a
// core, what it was before a core or more.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/core/reader.h"
#include "json/core/value.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-module/fake_module.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

// One request on a connection of its own to 127.0.0.1:`port`: the status
// of its answer, 0 when none came (within `limit`).
int one_request(std::uint16_t port, const std::string& target, std::chrono::seconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      std::string answer;
      char buf[16384];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
      if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12) status = std::stoi(answer.substr(9, 3));
    }
  }
  ::close(fd);
  return status;
}

class PeerPace : public ::testing::Test {
 protected:
  std::filesystem::path tree() const { return dir.path() / "Vesk/HostAgent"; }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    return agent_env(dir.path(), gateway.base_url(), dir.path() / "artifacts", {}, std::move(extra));
  }

  // The diagnosis page's port, from the file it writes beside the health file.
  std::optional<std::uint16_t> page_port() const {
    const auto text = TempDir::read(tree() / "doctor-endpoint.json");
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    if (!v.ok()) return std::nullopt;
    const json::Value* port = v->find("port");
    std::int64_t out = 0;
    if (port == nullptr || !port->get_int64(out)) return std::nullopt;
    return static_cast<std::uint16_t>(out);
  }

  TempDir dir;
  FakeGateway gateway;
};

// Any local user's small client: six threads, each opening a connection,
// asking for the page and closing, again and again. The listener takes
// connections at its own pace, so the agent spends a few percent of a core
// on them (it spent well over a core), and the operator's own load of the
// page, queued behind the flood, is still answered.
TEST_F(PeerPace, AConnectionFloodCostsAFewPercentAndThePageStillAnswers) {
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"project_drive"})));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(agent.wait_for_output("doctor: local readiness surface up")) << agent.out() << agent.err();
  const auto port = page_port();
  ASSERT_TRUE(port) << agent.out();
  // What the agent spends on its own (its polls of the gateway), to judge
  // the flood's cost beside.
  const double idle = core_share(agent.pid(), 4s);

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> answered{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 6; ++i) {
    flood.emplace_back([&] {
      while (!stop) {
        if (one_request(*port, "/doctor", 5s) == 200) ++answered;
      }
    });
  }
  std::this_thread::sleep_for(3s);  // past the listener's burst
  const double share = core_share(agent.pid(), 8s);
  const int operator_status = one_request(*port, "/doctor", 20s);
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
  dir.write("workspace/projects/p1/.keep", "");
  const auto record = dir.path() / "record";
  std::filesystem::create_directories(record);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"llm_agentic"})));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  std::optional<AgentProcess> agent;
  agent.emplace(std::vector<std::string>{"daemon"},
                env({"VESK_WORKSPACE_ROOT=" + (dir.path() / "workspace").string(), "CLAUDE_BIN=" VESK_FAKE_CLAUDE,
                     "VESK_DOCTOR_DISABLED=1", "VESK_VLLM_PREFLIGHT_AUTH=0", "CLAUDE_CODE_OAUTH_TOKEN=tok-e2e",
                     "FAKE_CLAUDE_RECORD=" + record.string(), "FAKE_CLAUDE_SCENARIO=bytewise",
                     "FAKE_TRICKLE_PROGRAM=" + fake_module_program().string(), "FAKE_MODULE_TRICKLE=20"}));
  ASSERT_TRUE(gateway.wait_for_requests_to("GET", kPull, 1, 20s)) << agent->out() << agent->err();
  // What the agent spends on its own (its polls of the gateway), to judge
  // the tool's cost beside.
  const double idle = core_share(agent->pid(), 4s);
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("c9", "llm.agentic_turn",
                                              R"({"requestId":"r1","projectId":"p1","model":"m1","userMessage":"hi"})")),
                  FakeReply::with_status(204)});
  for (int i = 0; i < 400 && !std::filesystem::exists(record / "child"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(record / "child")) << agent->out() << agent->err();

  std::this_thread::sleep_for(5s);  // past the output's burst
  const double share = core_share(agent->pid(), 8s);
  std::printf("the agent reading the tool: %.1f%% of a core, idle %.1f%%\n", share * 100, idle * 100);
  EXPECT_LT(share - idle, 0.08);

  // The tool ends with the turn the stopping agent abandons; if it is
  // left, it is ended here.
  agent.reset();
  if (const auto pid = TempDir::read(record / "child"); pid && !pid->empty()) {
    ::kill(static_cast<pid_t>(std::stol(*pid)), SIGKILL);
  }
}

}  // namespace
}  // namespace vesk::testing
