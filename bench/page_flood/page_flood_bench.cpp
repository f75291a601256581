// The diagnosis page under a local flood of connections: the agent program
// against the gateway double, while client threads open a connection, ask
// for the page and close it, again and again, as any local user's small
// client can. Printed beside their goals: the agent's share of a core
// (goal: a few percent, whatever the flood) and the operator's own loads of
// the page made meanwhile, every two seconds (goal: each answered within a
// second or two). Then, as root only, twenty other local uids connecting as
// fast as one program each can (goal: the agent's share a few percent).
//
//   vesk_bench_page_flood [--clients 6] [--seconds 20] [--users 20]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/args.h"
#include "json/core/reader.h"
#include "json/core/value.h"
#include "platform/process/process.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/own_uid.h"
#include "tests/support/page_peers.h"
#include "tests/support/process_cost.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesk::testing::FakeGateway;
using vesk::testing::FakeReply;

// A fraction of one core, compared with processor milliseconds divided by wall milliseconds, and
// multiplied by 100 only for printing. Both floods are held to it.
constexpr double kGoalShare = 0.03;
constexpr std::chrono::milliseconds kGoalOperatorWait{2000};

// The processor time `pid` has spent, user and system, in milliseconds.
double cpu_ms(pid_t pid) { return static_cast<double>(vesk::testing::processor_time_of(pid).count()); }

}  // namespace

// Runs in a fixed order: start the gateway double and the agent, wait for the page, measure under
// the client threads, measure under other uids when root, then end the agent and print. Figures
// are printed only after the agent is gone. The exit status is 2 for bad arguments and 1 when the
// agent cannot be started or its page does not answer.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::uint64_t clients = 6;
  std::uint64_t seconds = 20;
  std::uint64_t users = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const auto value = vesk::bench::number(argv[i + 1]);
    // Checked before the assignment below, whose last branch can therefore only mean --seconds.
    if (!value || (flag != "--clients" && flag != "--seconds" && flag != "--users")) {
      std::fprintf(stderr, "usage: vesk_bench_page_flood [--clients N] [--seconds N] [--users N]\n");
      return 2;
    }
    (flag == "--clients" ? clients : flag == "--users" ? users : seconds) = *value;
  }

  // The routes are in place before the agent is spawned, so its first connect already finds an
  // answer. Every pull gets 204, so no command's work is mixed into the measured processor time.
  FakeGateway gateway;
  gateway.route("POST", "/devices/connect",
                FakeReply::json(200, R"({"session_id":"s1","capability_token":"cap-1","project_id":"demo",)"
                                     R"("policy_status_by_project":{"demo":"ok"},"policy_by_project":{}})"));
  gateway.route("GET", "/devices/*/commands/next", FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  std::error_code error;
  // The process id in the name keeps runs made at the same time out of each other's state.
  const fs::path state = fs::temp_directory_path() / ("vesk-bench-page-" + std::to_string(::getpid()));
  fs::create_directories(state, error);
  vesk::platform::process::SpawnOptions options(vesk::platform::process::StartKind::Attended);
  options.program = VESK_AGENT_PROGRAM;
  options.args = {"daemon"};
  // The state folder goes in through ProgramData; the page's port is later looked up below that
  // same folder.
  options.env = std::vector<std::string>{"ProgramData=" + state.string(), "DEVICE_ID=dev-bench",
                                         "DEVICE_REGISTER_TOKEN=boot-bench", "DROVANE_GATEWAY_URL=" + gateway.base_url(),
                                         "PRINTER_MODE=artifact", "PRINTER_DEVICE_PATH=" + (state / "out").string(),
                                         "NO_COLOR=1", "PATH=/usr/bin:/bin"};
  options.stdout_mode = vesk::platform::process::Stdio::Null;
  options.stderr_mode = vesk::platform::process::Stdio::Null;
  auto agent = vesk::platform::process::spawn(options);
  if (!agent.ok()) {
    std::fprintf(stderr, "cannot start the agent: %s\n", agent.error().message().c_str());
    return 1;
  }
  const pid_t pid = agent->pid();
  std::optional<std::uint16_t> port;
  // Up to 300 waits of 100 ms, so about 30 s for the port to appear.
  for (int i = 0; i < 300 && !port; ++i) {
    std::this_thread::sleep_for(100ms);
    port = vesk::testing::page_port_in(state / "Vesk/HostAgent");
  }
  // The port is tested first, so it is dereferenced only when present. One good answer is required
  // before the flood starts, otherwise the figures would describe a page that never worked.
  if (!port || vesk::testing::one_page_request(*port, "/doctor") != 200) {
    std::fprintf(stderr, "the agent's diagnosis page did not answer\n");
    ::kill(pid, SIGKILL);
    fs::remove_all(state, error);
    return 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> answered{0};
  std::vector<std::thread> flood;
  for (std::uint64_t i = 0; i < clients; ++i) {
    // The threads use the port, the flag and the counter by reference, so they must be joined
    // before main leaves this scope.
    flood.emplace_back([&] {
      while (!stop) {
        if (vesk::testing::one_page_request(*port, "/doctor") == 200) ++answered;
      }
    });
  }
  // The baselines are taken with the flood already running, so the agent's start-up cost stays out
  // of the share.
  const double cpu_before = cpu_ms(pid);
  const std::uint64_t answered_before = answered.load();
  const auto wall_before = std::chrono::steady_clock::now();
  std::chrono::milliseconds worst{0};
  int operator_loads = 0;
  int operator_failed = 0;
  // The time is checked only between rounds, so the last round can run past the limit. The share
  // and rate therefore divide by the measured time, not by the requested seconds.
  while (std::chrono::steady_clock::now() - wall_before < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(2s);
    const auto asked = std::chrono::steady_clock::now();
    const int status = vesk::testing::one_page_request(*port, "/doctor");
    // Failed loads count towards the slowest time too.
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked));
    ++operator_loads;
    if (status != 200) ++operator_failed;
  }
  const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_before).count();
  // For example, 600 ms of processor time over 20,000 ms is 0.03, exactly the goal, which still
  // counts as met.
  const double share = (cpu_ms(pid) - cpu_before) / wall_ms;
  // Counts only the client threads' 200 answers, not the operator's loads: 5,000 in 20,000 ms
  // gives 250 a second.
  const double rate = static_cast<double>(answered.load() - answered_before) * 1000 / wall_ms;
  // Set only after the figures are taken, so the flood lasts through the whole measured window.
  // Each thread finishes its current request before it ends.
  stop = true;
  for (auto& t : flood) t.join();

  // Twenty other uids' connect floods: only root may act as them.
  std::optional<double> users_share;
  if (::geteuid() == 0 && users > 0) {
    std::this_thread::sleep_for(2s);  // the clients' connections ended
    std::vector<std::unique_ptr<vesk::testing::ConnectFlood>> floods;
    for (std::uint64_t u = 0; u < users; ++u) {
      floods.push_back(std::make_unique<vesk::testing::ConnectFlood>(vesk::testing::own_test_uid(static_cast<unsigned>(u)), *port));
    }
    // Gives the floods time to get going before the baseline is read.
    std::this_thread::sleep_for(2s);
    const double before = cpu_ms(pid);
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    users_share = (cpu_ms(pid) - before) /
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    floods.clear();
  }
  ::kill(pid, SIGKILL);
  (void)agent->wait();
  // Done after the wait, when the agent can no longer write into the folder.
  fs::remove_all(state, error);

  std::printf("page flood: %llu clients, one GET /doctor per connection, %llu s\n",
              static_cast<unsigned long long>(clients), static_cast<unsigned long long>(seconds));
  std::printf("  agent %6.2f%% of a core (goal <= %.0f%%: %s), %.1f connections answered a second\n", share * 100,
              kGoalShare * 100, share <= kGoalShare ? "met" : "MISSED", rate);
  std::printf("  operator's page: %d loads, %d unanswered, the slowest %lld ms (goal <= %lld ms, all answered: %s)\n",
              operator_loads, operator_failed, static_cast<long long>(worst.count()),
              static_cast<long long>(kGoalOperatorWait.count()),
              operator_failed == 0 && worst <= kGoalOperatorWait ? "met" : "MISSED");
  // Empty when the second flood did not run, which is printed as skipped rather than as a share of
  // zero.
  if (users_share) {
    std::printf("connect flood by %llu other uids, each as fast as one program can, %llu s\n",
                static_cast<unsigned long long>(users), static_cast<unsigned long long>(seconds));
    std::printf("  agent %6.2f%% of a core (goal <= %.0f%%: %s)\n", *users_share * 100, kGoalShare * 100,
                *users_share <= kGoalShare ? "met" : "MISSED");
  } else {
    std::printf("connect flood by other uids: skipped (needs root to act as other users)\n");
  }
  // A missed goal is only printed and does not change the exit status.
  return 0;
}
