// What peers that pace themselves against the agent cost it: the agent
// program against the gateway double (and the local model server's
// stand-in), each case printed beside its goal.
//
//   other_user_flood  another local user connects to the diagnosis page as
//                     fast as one program can (as root only: the flood runs
//                     as a uid claimed for this program); the operator loads
//                     the page through `doctor` and the agent's door every
//                     two seconds (goals: the agent at most
//                     3% of a core, every load answered within 2 s)
//   held_connects     another local user's programs hold 100,000 connects
//                     waiting behind the page's full queue (as root only);
//                     the operator loads the page through `doctor` and the
//                     agent's door every two seconds (goals: the agent at
//                     most 6% of a core above idle, every load answered
//                     within 2 s)
//   byte_heads        60 page connections send their heads a byte per
//                     packet, some 200 packets a second each (goal: at most
//                     3% of a core)
//   trickled_answers  a model server's listing, then the gateway's pull
//                     answers, a byte per packet, 10,000 a second (goal: at
//                     most 3% of a core each)
//   small_commands    commands of a few values refused at once, one at every
//                     pull, past the answer pace's burst (goal: at most 3% of
//                     a core)
//   refused_stream    the same stream judged from its first command over a
//                     minute: the commands' burst of about a second of
//                     processor time, then their pace's rate of 5% (goal: at
//                     most 7% of a core on average)
//
//   vesk_bench_peer_pace [--seconds 8] [case...]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/args.h"
#include "json/core/reader.h"
#include "json/core/value.h"
#include "platform/fd/unique_fd.h"
#include "platform/process/process.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-model-server/fake_model_server.h"
#include "tests/support/as_user.h"
#include "tests/support/own_uid.h"
#include "tests/support/page_peers.h"
#include "tests/support/process_cost.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesk::testing::FakeGateway;
using vesk::testing::FakeModelServer;
using vesk::testing::FakeReply;
using vesk::testing::ModelRoute;
using vesk::testing::RecordedRequest;
using vesk::testing::Responder;
using vesk::testing::one_page_request;

constexpr double kGoalShare = 0.03;
// Beside 100,000 held connects: the agent's serving of those it takes at
// its pace, above what it spends idle.
constexpr double kGoalHeldShare = 0.06;
constexpr std::size_t kHeldConnects = 100000;
constexpr std::chrono::milliseconds kGoalOperatorWait{2000};
// A minute of a stream that starts with the commands' whole burst: a second
// of work and the rate's three.
constexpr double kGoalStreamShare = 0.07;
constexpr std::chrono::seconds kStreamWindow{60};

const std::string kConnectReply =
    R"({"session_id":"s1","capability_token":"cap-1","project_id":"demo","policy_status_by_project":{"demo":"ok"},)"
    R"("policy_by_project":{"demo":{"schemaVersion":"v1","deviceType":"pos","policyRevision":"r1",)"
    R"("capabilities":{"command_execute":{"consentMode":"auto_accept","sessionMaxMinutes":0,"idleReauthSeconds":0}}}}})";

std::string pulled(const std::string& id, const std::string& payload) {
  return R"({"command":{"id":")" + id + R"(","kind":"operator.session.set","payload":)" + payload +
         R"(,"project_id":"demo","attempts":0}})";
}

// The processor time `pid` has spent, user and system, in milliseconds.
double cpu_ms(pid_t pid) { return static_cast<double>(vesk::testing::processor_time_of(pid).count()); }

// The share of a core `pid` spends over the next `window`.
double share_over(pid_t pid, std::chrono::milliseconds window) {
  const double before = cpu_ms(pid);
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return (cpu_ms(pid) - before) / wall;
}

// The agent program against `gateway`, its state in a folder of its own;
// stopped and its folder removed when dropped.
class Agent {
 public:
  Agent(const FakeGateway& gateway, std::vector<std::string> extra) {
    std::error_code error;
    state_ = fs::temp_directory_path() / ("vesk-bench-pace-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(++made_));
    fs::create_directories(state_, error);
    vesk::platform::process::SpawnOptions options(vesk::platform::process::StartKind::Attended);
    options.program = VESK_AGENT_PROGRAM;
    options.args = {"daemon"};
    std::vector<std::string> env{"ProgramData=" + state_.string(), "DEVICE_ID=dev-bench",
                                 "DEVICE_REGISTER_TOKEN=boot-bench", "DROVANE_GATEWAY_URL=" + gateway.base_url(),
                                 "PRINTER_MODE=artifact", "PRINTER_DEVICE_PATH=" + (state_ / "out").string(),
                                 "NO_COLOR=1", "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    options.env = std::move(env);
    options.stdout_mode = vesk::platform::process::Stdio::Null;
    options.stderr_mode = vesk::platform::process::Stdio::Null;
    auto started = vesk::platform::process::spawn(options);
    if (started.ok()) child_.emplace(std::move(*started));
  }
  ~Agent() {
    if (child_) {
      ::kill(child_->pid(), SIGKILL);
      (void)child_->wait();
    }
    std::error_code error;
    fs::remove_all(state_, error);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  bool running() const { return child_.has_value(); }
  const fs::path& state() const { return state_; }
  pid_t pid() const { return child_->pid(); }

  // The diagnosis page's port once it answers; nothing after 30 s.
  std::optional<std::uint16_t> page() const {
    for (int i = 0; i < 300; ++i) {
      const auto port = vesk::testing::page_port_in(state_ / "Vesk/HostAgent");
      if (port && one_page_request(*port, "/doctor") == 200) return port;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

 private:
  static inline int made_ = 0;
  fs::path state_;
  std::optional<vesk::platform::process::Child> child_;
};

// The agent's page once it answers; nothing, said, when it did not.
std::optional<std::uint16_t> page_or_say(const Agent& agent) {
  const auto port = agent.running() ? agent.page() : std::nullopt;
  if (!port) std::printf("  the agent's page did not answer\n");
  return port;
}

// Connects, then hands out no command.
void serve_idle(FakeGateway& gateway) {
  gateway.route("POST", "/devices/connect", FakeReply::json(200, kConnectReply));
  gateway.route("GET", "/devices/*/commands/next", FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The operator's `doctor` for `agent`, its browser a stand-in that opens
// nothing: it hands the connections to its own port over to the agent
// through the agent's door. `port` is that port once it says so.
class Doctor {
 public:
  explicit Doctor(const Agent& agent) {
    const fs::path bin = agent.state() / "bin";
    std::error_code error;
    fs::create_directories(bin, error);
    fs::create_directories(agent.state() / "run", error);
    ::chmod((agent.state() / "run").c_str(), 0700);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const fs::path said = agent.state() / "doctor.out";
    vesk::platform::fd::UniqueFd out(::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    vesk::platform::process::SpawnOptions options(vesk::platform::process::StartKind::Attended);
    options.program = VESK_AGENT_PROGRAM;
    options.args = {"doctor"};
    options.env = {"ProgramData=" + agent.state().string(), "PATH=" + bin.string() + ":/usr/bin:/bin",
                   "XDG_RUNTIME_DIR=" + (agent.state() / "run").string(), "NO_COLOR=1"};
    options.stdout_mode = vesk::platform::process::Stdio::Borrowed;
    options.stdout_fd = out.get();
    options.stderr_mode = vesk::platform::process::Stdio::Null;
    auto started = vesk::platform::process::spawn(options);
    if (!started.ok()) return;
    child_.emplace(std::move(*started));
    const std::string opened = "Diagnosi aperta nel browser: http://127.0.0.1:";
    for (int i = 0; i < 200 && !port; ++i) {
      std::ifstream in(said);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (const auto at = text.find(opened); at != std::string::npos && text.find('/', at + opened.size()) != std::string::npos) {
        port = static_cast<std::uint16_t>(std::stoul(text.substr(at + opened.size())));
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
  }
  ~Doctor() {
    if (child_) {
      ::kill(child_->pid(), SIGKILL);
      (void)child_->wait();
    }
  }
  Doctor(const Doctor&) = delete;
  Doctor& operator=(const Doctor&) = delete;

  std::optional<std::uint16_t> port;

 private:
  std::optional<vesk::platform::process::Child> child_;
};

// The operator loading its page through `port` every 2 s for `seconds`:
// how many loads, how many unanswered, the slowest, and the agent's share
// of a core meanwhile.
struct OperatorLoads {
  int loads = 0;
  int failed = 0;
  std::chrono::milliseconds worst{0};
  double share = 0;
};
OperatorLoads operator_loads(const Agent& agent, std::uint16_t port, std::chrono::seconds seconds) {
  OperatorLoads out;
  const double cpu_before = cpu_ms(agent.pid());
  const auto wall_before = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - wall_before < seconds) {
    std::this_thread::sleep_for(2s);
    const auto asked = std::chrono::steady_clock::now();
    const int status = one_page_request(port, "/doctor");
    out.worst = std::max(out.worst, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - asked));
    ++out.loads;
    if (status != 200) ++out.failed;
  }
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_before).count();
  out.share = (cpu_ms(agent.pid()) - cpu_before) / wall;
  return out;
}

void other_user_flood(std::chrono::seconds seconds) {
  std::printf("other_user_flood: another user connects as fast as one program can; the operator loads the page\n");
  if (::geteuid() != 0) {
    std::printf("  skipped: needs root to act as another user\n");
    return;
  }
  FakeGateway gateway;
  serve_idle(gateway);
  Agent agent(gateway, {});
  const auto port = page_or_say(agent);
  if (!port) return;
  std::optional<vesk::testing::ConnectFlood> flood;
  flood.emplace(vesk::testing::own_test_uid(0), *port);
  std::this_thread::sleep_for(2s);
  const Doctor doctor(agent);
  if (!doctor.port) {
    std::printf("  the operator's doctor did not start\n");
    return;
  }
  const auto [loads, failed, worst, share] = operator_loads(agent, *doctor.port, seconds);
  flood.reset();
  std::printf("  operator's page through the door: %d loads, %d unanswered, the slowest %lld ms (goal <= %lld ms, all answered: %s)\n",
              loads, failed, static_cast<long long>(worst.count()), static_cast<long long>(kGoalOperatorWait.count()),
              verdict(failed == 0 && worst <= kGoalOperatorWait));
  std::printf("  agent %6.2f%% of a core under the flood (goal <= %.0f%%: %s)\n", share * 100, kGoalShare * 100,
              verdict(share <= kGoalShare));
}

void held_connects(std::chrono::seconds seconds) {
  std::printf("held_connects: another user holds 100,000 connects behind the page's full queue; the operator loads "
              "the page through the door\n");
  if (::geteuid() != 0) {
    std::printf("  skipped: needs root to act as another user\n");
    return;
  }
  FakeGateway gateway;
  serve_idle(gateway);
  Agent agent(gateway, {});
  const auto port = page_or_say(agent);
  if (!port) return;
  const double idle = share_over(agent.pid(), 3s);
  std::optional<vesk::testing::HeldConnects> flood;
  flood.emplace(vesk::testing::own_test_uid(0), *port, kHeldConnects);
  for (int i = 0; i < 300 && flood->held() < kHeldConnects * 9 / 10; ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(2s);
  const std::size_t held = flood->held();
  const Doctor doctor(agent);
  if (!doctor.port) {
    std::printf("  the operator's doctor did not start\n");
    return;
  }
  const auto [loads, failed, worst, share] = operator_loads(agent, *doctor.port, seconds);
  flood.reset();
  std::printf("  operator's page through the door: %d loads, %d unanswered, the slowest %lld ms (goal <= %lld ms, all "
              "answered: %s)\n",
              loads, failed, static_cast<long long>(worst.count()), static_cast<long long>(kGoalOperatorWait.count()),
              verdict(failed == 0 && worst <= kGoalOperatorWait));
  std::printf("  agent %6.2f%% of a core beside %zu held connects, idle %.2f%% (goal <= %.0f%% above idle: %s)\n",
              share * 100, held, idle * 100, kGoalHeldShare * 100, verdict(share - idle <= kGoalHeldShare));
}

void byte_heads(std::chrono::seconds seconds) {
  std::printf("byte_heads: 60 page connections send their heads a byte per packet\n");
  FakeGateway gateway;
  serve_idle(gateway);
  Agent agent(gateway, {});
  const auto port = page_or_say(agent);
  if (!port) return;
  const std::string head = "GET /doctor HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                           "\r\nX-Pad: " + std::string(6000, 'p') + "\r\n\r\n";
  const vesk::testing::TrickledHeads trickled(*port, head);
  std::this_thread::sleep_for(2s);
  const std::uint64_t sent_before = trickled.sent();
  const double share = share_over(agent.pid(), seconds);
  const double packets = static_cast<double>(trickled.sent() - sent_before) / static_cast<double>(seconds.count());
  std::printf("  agent %6.2f%% of a core (goal <= %.0f%%: %s), %.0f packets a second\n", share * 100, kGoalShare * 100,
              verdict(share <= kGoalShare), packets);
}

void trickled_answers(std::chrono::seconds seconds) {
  for (const bool listing : {true, false}) {
    std::printf("trickled_answers: %s a byte per packet, 10,000 a second\n",
                listing ? "a model server's listing" : "the gateway's pull answers");
    FakeModelServer models;
    std::string tags = R"({"models":[)";
    for (int i = 0; tags.size() < 10'000 * static_cast<std::size_t>(seconds.count() + 4); ++i) {
      tags += (i == 0 ? "" : ",") + std::string(R"({"name":"m)") + std::to_string(i) + R"("})";
    }
    tags += "]}";
    models.serve(ModelRoute::Tags, FakeReply::json(200, listing ? tags : R"({"models":[]})").trickled(100us));
    models.serve(ModelRoute::Ps, FakeReply::json(200, R"({"models":[]})"));
    models.serve(ModelRoute::Models, FakeReply::json(200, R"({"data":[]})"));
    FakeGateway gateway;
    gateway.route("POST", "/devices/connect", FakeReply::json(200, kConnectReply));
    gateway.route("POST", "/devices/state", FakeReply::with_status(204));
    gateway.route("POST", "/devices/*/commands/*/complete", FakeReply::with_status(200));
    if (listing) {
      gateway.route("GET", "/devices/*/commands/next", FakeReply::with_status(204));
    } else {
      gateway.route("GET", "/devices/*/commands/next",
                    FakeReply::json(200, pulled("t1", R"({"operatorSessionId":"01HZX3N5W8K2Q7R9T4V6Y8B0CD","x":")" +
                                                          std::string(40'000, 'x') + R"("})"))
                        .trickled(100us));
    }
    // The listing's own time bound (5 s) ends it early; the window is kept
    // inside it.
    Agent agent(gateway, {"VESK_DOCTOR_DISABLED=1", "OLLAMA_HOST=" + models.base_url(),
                          "VESK_MLX_VLM_BASE_URL=" + models.base_url()});
    if (!agent.running()) return;
    for (int i = 0; i < 600; ++i) {
      if (listing ? !models.requests(ModelRoute::Tags).empty()
                  : !gateway.requests_to("GET", "/devices/*/commands/next").empty()) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    const auto window = listing ? std::chrono::seconds(3) : seconds;
    const double share = share_over(agent.pid(), window);
    std::printf("  agent %6.2f%% of a core over %lld s (goal <= %.0f%%: %s)\n", share * 100,
                static_cast<long long>(window.count()), kGoalShare * 100, verdict(share <= kGoalShare));
  }
}

// Serves commands refused at once (another device's), one at every pull;
// the count of pulls so far in `pulls`.
void serve_refused(FakeGateway& gateway, const std::shared_ptr<std::atomic<int>>& pulls) {
  gateway.route("POST", "/devices/connect", FakeReply::json(200, kConnectReply));
  gateway.route("GET", "/devices/*/commands/next", Responder([pulls](const RecordedRequest&) {
                  const int n = ++*pulls;
                  return FakeReply::json(200, pulled("r" + std::to_string(n),
                                                     R"({"deviceId":"another","operatorSessionId":null})"));
                }));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/commands/*/fail", FakeReply::with_status(200));
}

void small_commands(std::chrono::seconds seconds) {
  std::printf("small_commands: commands of a few values refused at once, one at every pull\n");
  auto pulls = std::make_shared<std::atomic<int>>(0);
  FakeGateway gateway;
  serve_refused(gateway, pulls);
  Agent agent(gateway, {"VESK_DOCTOR_DISABLED=1"});
  if (!agent.running()) return;
  // Past the answer pace's burst (128 commands).
  for (int i = 0; i < 1200 && *pulls < 200; ++i) std::this_thread::sleep_for(50ms);
  const int before = *pulls;
  const double share = share_over(agent.pid(), seconds);
  const double rate = static_cast<double>(*pulls - before) / static_cast<double>(seconds.count());
  std::printf("  agent %6.2f%% of a core (goal <= %.0f%%: %s), %.1f commands a second\n", share * 100,
              kGoalShare * 100, verdict(share <= kGoalShare), rate);
}

void refused_stream() {
  std::printf("refused_stream: commands refused at once, one at every pull, judged from the first over %lld s\n",
              static_cast<long long>(kStreamWindow.count()));
  auto pulls = std::make_shared<std::atomic<int>>(0);
  FakeGateway gateway;
  serve_refused(gateway, pulls);
  Agent agent(gateway, {"VESK_DOCTOR_DISABLED=1"});
  if (!agent.running()) return;
  for (int i = 0; i < 1200 && gateway.requests_to("POST", "/devices/*/commands/*/fail").empty(); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  const int before = *pulls;
  const double share = share_over(agent.pid(), kStreamWindow);
  const double rate = static_cast<double>(*pulls - before) / static_cast<double>(kStreamWindow.count());
  std::printf("  agent %6.2f%% of a core on average (goal <= %.0f%%: %s), %.1f commands a second\n", share * 100,
              kGoalStreamShare * 100, verdict(share <= kGoalStreamShare), rate);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The agent and the operator's `doctor` as their service host and the
  // operator start them: in the machine's namespaces. Started apart, the
  // `doctor` saw no agent holding the door at its other end, went to the
  // page's port and, behind the flood, never opened its page.
  vesk::platform::process::set_apart_for_test(false);
  std::uint64_t seconds = 8;
  std::set<std::string> cases;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--seconds" && i + 1 < argc) {
      const auto value = vesk::bench::number(argv[++i]);
      if (!value || *value == 0) {
        std::fprintf(stderr, "usage: vesk_bench_peer_pace [--seconds N] [case...]\n");
        return 2;
      }
      seconds = *value;
      continue;
    }
    if (word != "other_user_flood" && word != "held_connects" && word != "byte_heads" && word != "trickled_answers" && word != "small_commands" &&
        word != "refused_stream") {
      std::fprintf(stderr, "usage: vesk_bench_peer_pace [--seconds N] [case...]\n");
      return 2;
    }
    cases.insert(word);
  }
  const auto wanted = [&](const char* name) { return cases.empty() || cases.contains(name); };
  const std::chrono::seconds window(seconds);
  if (wanted("other_user_flood")) other_user_flood(window);
  if (wanted("held_connects")) held_connects(window);
  if (wanted("byte_heads")) byte_heads(window);
  if (wanted("trickled_answers")) trickled_answers(window);
  if (wanted("small_commands")) small_commands(window);
  if (wanted("refused_stream")) refused_stream();
  return 0;
}
