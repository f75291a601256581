// What peer-sized input costs the agent program, run as a child process
// against the gateway double and the local model servers' stand-in:
//   long ids: N distinct operator.session.set commands whose ids have
//     4,000,000 characters, which no report can carry (each outcome is kept,
//     then given up), between ordinary commands: the agent's RSS after start
//     and at its peak (goal: growth <= 64 MB), the time from each pull to the
//     next (goal: the last long command within 2x the first), the ordinary
//     command after them beside the one before (goal: within 2x + 100 ms) and
//     the kept outcomes' file (goal: <= 32 MiB);
//   large listing: both model servers list 200,000 models: the agent's RSS
//     before the listings arrive and at its peak while it reads them (goal:
//     growth <= 64 MB), the state report's size (goal: <= 64 KiB) and the
//     total it reports;
//   heavy answers: 2,000,000 small values in every connect reply (each pull
//     refused with 401, so the agent reconnects) or in every module set (a
//     module.reconcile doorbell at every pull), and 1,000,000 within the
//     module set's bytes: the agent's processor time over 10 s (goal: <= 5 %
//     of a core) and its memory above where it stood (goal: growth <= 8 MB).
//   kept outcomes of many values: a kept outcomes' file of 60 outcomes of
//     130,000 small values each (15.6 MB) read at start: the agent's RSS
//     beside an agent started with none, at its peak and 3 s after it first
//     posts one again (goal: <= 64 MB above), and its processor time.
//   provenance scope: a scope whose provenance journal holds 40 MiB of folder
//     tombstones (about 170,000), then 5 file.mkdir in it: the agent's RSS
//     before them and at its peak (goal: growth <= 64 MB), what it holds 2 s
//     after (goal: <= 8 MB above where it started) and the processor time
//     of each command (goal: <= 0.5 s).
// Prints figures beside their goals; a missed goal never fails the run, only
// an agent that cannot be run does.
//
//   vesk_bench_peer_bounds [--agent PATH] [--long-ids 30] [--id-chars 4000000] [--models 200000]
//                          [--heavy-values 2000000] [--provenance-mib 40] [--dir DIR]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent/proc_usage.h"
#include "bench/args.h"
#include "tests/fake-gateway/leased_command.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-model-server/fake_model_server.h"

extern char** environ;

namespace vesk::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::FakeGateway;
using testing::FakeModelServer;
using testing::FakeReply;
using testing::ModelRoute;
using testing::RecordedRequest;

// A few tens of MB: one long command's own copies (its pull's body, its
// parsed form, the command, its report's address: 4 MB each) on top of the
// kept outcomes' budget, which the allocator keeps resident once used.
constexpr double kGrowthGoalMb = 64;
constexpr double kSlowdownGoal = 2.0;
constexpr double kFileGoalMb = 32;
constexpr double kReportGoalKb = 64;
// A heavy answer is refused unread or read only to its bound, and the loop
// backs off: a few percent of a core, a few MB.
constexpr double kHeavyCpuGoalPercent = 5;
constexpr double kHeavyGrowthGoalMb = 8;

struct Options {
  std::string agent = VESK_AGENT_PROGRAM;
  std::uint64_t long_ids = 30;
  std::uint64_t id_chars = 4'000'000;
  std::uint64_t models = 200'000;
  std::uint64_t heavy_values = 2'000'000;
  std::uint64_t kept_lines = 60;
  std::uint64_t kept_values = 130'000;
  std::uint64_t provenance_mib = 40;
  fs::path dir = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "vesk_bench_peer_bounds: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: vesk_bench_peer_bounds [--agent PATH] [--long-ids N] [--id-chars N] [--models N] "
               "[--heavy-values N] [--provenance-mib N] [--dir DIR]\n");
  std::exit(2);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "vesk_bench_peer_bounds: %s\n", why.c_str());
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--agent") {
      o.agent = value;
      continue;
    }
    if (flag == "--dir") {
      o.dir = value;
      continue;
    }
    const auto n = number(value);
    if (!n || *n == 0) usage("values are whole numbers above 0");
    if (flag == "--long-ids") {
      o.long_ids = *n;
    } else if (flag == "--id-chars" && *n >= 100'000) {
      o.id_chars = *n;
    } else if (flag == "--models") {
      o.models = *n;
    } else if (flag == "--heavy-values") {
      o.heavy_values = *n;
    } else if (flag == "--provenance-mib" && *n <= 63) {
      o.provenance_mib = *n;
    } else {
      usage("unknown option or value out of range: " + flag);
    }
  }
  return o;
}

std::string verdict(bool met) { return met ? "met" : "MISSED"; }
double mb(std::uint64_t kb) { return static_cast<double>(kb) / 1024.0; }
double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string command_json(const std::string& id) {
  return R"({"command":{"id":")" + id +
         R"(","kind":"operator.session.set","payload":{"operatorSessionId":"01HZX3N5W8K2Q7R9T4V6Y8B0CD"},)"
         R"("project_id":"bench","attempts":0}})";
}

std::string connect_json() {
  return R"({"session_id":"bench-session","capability_token":"bench-token","project_id":"bench",)"
         R"("policy_status_by_project":{"bench":"ok"},)"
         R"("policy_by_project":{"bench":{"schemaVersion":"v1","deviceType":"pos","policyRevision":"r1",)"
         R"("capabilities":{"command_execute":{"consentMode":"auto_accept","sessionMaxMinutes":0,)"
         R"("idleReauthSeconds":0}}}}})";
}

// The agent as a child process with its state folder under `dir`, its
// output into a file there.
class Agent {
 public:
  Agent(const Options& o, const fs::path& dir, std::vector<std::string> env) {
    fs::create_directories(dir);
    const fs::path log = dir / "agent.log";
    pid_ = ::fork();
    if (pid_ < 0) fail("fork failed");
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string program = o.agent;
      std::string daemon = "daemon";
      char* argv[] = {program.data(), daemon.data(), nullptr};
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  ~Agent() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  std::uint64_t rss_kb() const {
    auto m = read_memory(pid_);
    return m ? m->rss_kb : 0;
  }

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> agent_env(const fs::path& dir, const std::string& gateway, std::vector<std::string> extra) {
  std::vector<std::string> env = std::move(extra);
  for (const std::string& e : {"ProgramData=" + dir.string(), std::string("DEVICE_ID=bench-device"),
                               std::string("DEVICE_REGISTER_TOKEN=bench-boot"), "DROVANE_GATEWAY_URL=" + gateway,
                               std::string("POLL_INTERVAL_MS=100"), std::string("MAX_IDLE_INTERVAL_MS=200"),
                               std::string("PRINTER_MODE=artifact"), "PRINTER_DEVICE_PATH=" + (dir / "out").string(),
                               std::string("VESK_DOCTOR_DISABLED=1"), std::string("NO_COLOR=1"),
                               std::string("VESK_LOG=warn")}) {
    env.push_back(e);
  }
  return env;
}

// Samples `agent`'s RSS until stopped; the most seen.
class RssPeak {
 public:
  explicit RssPeak(const Agent& agent)
      : thread_([this, &agent] {
          while (!stop_) {
            most_ = std::max<std::uint64_t>(most_, agent.rss_kb());
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  std::uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }
  ~RssPeak() { stop(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> most_{0};
  std::thread thread_;
};

void long_ids(const Options& o) {
  std::printf("long ids: %llu commands with %llu-character ids, no report of theirs can be sent\n",
              static_cast<unsigned long long>(o.long_ids), static_cast<unsigned long long>(o.id_chars));
  struct Pulls {
    std::mutex mu;
    std::vector<std::string> ids;
    std::vector<Steady::time_point> at;
    std::vector<Steady::time_point> completed;  // plain-1, plain-2, plain-after
  };
  auto pulls = std::make_shared<Pulls>();
  pulls->ids.push_back("plain-1");
  pulls->ids.push_back("plain-2");
  for (std::uint64_t i = 0; i < o.long_ids; ++i) {
    const std::string tag = std::to_string(1000 + i);
    pulls->ids.push_back(std::string(o.id_chars - tag.size(), static_cast<char>('a' + i % 26)) + tag);
  }
  pulls->ids.push_back("plain-after");
  FakeGateway gateway;
  gateway.route("POST", "/devices/connect", FakeReply::json(200, connect_json()));
  gateway.route("GET", "/devices/*/commands/next", [pulls](const RecordedRequest&) {
    std::lock_guard lock(pulls->mu);
    const std::size_t n = pulls->at.size();
    pulls->at.push_back(Steady::now());
    if (n >= pulls->ids.size()) return FakeReply::with_status(204).after(200ms);
    return FakeReply::json(200, command_json(pulls->ids[n]));
  });
  gateway.route("POST", "/devices/*/commands/*/complete", [pulls](const RecordedRequest& r) {
    std::lock_guard lock(pulls->mu);
    if (r.path().size() < 200) pulls->completed.push_back(Steady::now());
    return FakeReply::with_status(200);
  });
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  const fs::path dir = o.dir / ("vesk-bench-peer-bounds-" + std::to_string(::getpid()));
  {
    Agent agent(o, dir, agent_env(dir, gateway.base_url(), {}));
    auto completed = [&] {
      std::lock_guard lock(pulls->mu);
      return pulls->completed.size();
    };
    const auto give_up = Steady::now() + 60s;
    while (completed() < 2 && Steady::now() < give_up) std::this_thread::sleep_for(20ms);
    if (completed() < 2) fail("long ids: the agent did not answer the first commands");
    const std::uint64_t start_kb = agent.rss_kb();
    RssPeak peak(agent);
    const auto limit = Steady::now() + std::chrono::seconds(30 + 10 * o.long_ids);
    while (completed() < 3 && Steady::now() < limit) std::this_thread::sleep_for(50ms);
    const std::uint64_t most_kb = peak.stop();
    if (completed() < 3) fail("long ids: the ordinary command after them was not answered");

    std::lock_guard lock(pulls->mu);
    std::vector<double> each;
    for (std::size_t i = 2; i + 1 < pulls->at.size() && i < 2 + o.long_ids; ++i) {
      each.push_back(ms(pulls->at[i + 1] - pulls->at[i]));
    }
    const double first = each.empty() ? 0 : each.front();
    const double last = each.empty() ? 0 : each.back();
    const double worst = each.empty() ? 0 : *std::max_element(each.begin(), each.end());
    const double before = ms(pulls->completed[1] - pulls->at[1]);
    const double after = ms(pulls->completed[2] - pulls->at[2 + o.long_ids]);
    std::error_code ec;
    const auto file = fs::file_size(dir / "Vesk/HostAgent/unreported-outcomes.json", ec);
    const double growth = mb(most_kb) - mb(start_kb);
    std::printf("  RSS after start %.1f MB, peak %.1f MB, growth %.1f MB (goal <= %.0f MB: %s)\n", mb(start_kb),
                mb(most_kb), growth, kGrowthGoalMb, verdict(growth <= kGrowthGoalMb).c_str());
    std::printf("  pull to pull: first long command %.0f ms, last %.0f ms, worst %.0f ms (goal: last <= %.0fx first: %s)\n",
                first, last, worst, kSlowdownGoal, verdict(last <= kSlowdownGoal * first).c_str());
    std::printf("  ordinary command: %.0f ms before, %.0f ms after (goal: after <= %.0fx before + 100 ms: %s)\n",
                before, after, kSlowdownGoal, verdict(after <= kSlowdownGoal * before + 100).c_str());
    std::printf("  kept outcomes file %.1f MB (goal <= %.0f MB: %s)\n", static_cast<double>(ec ? 0 : file) / 1048576.0,
                kFileGoalMb, verdict(!ec && static_cast<double>(file) <= kFileGoalMb * 1048576.0).c_str());
  }
  fs::remove_all(dir);
}

void large_listing(const Options& o) {
  std::printf("large listing: both model servers list %llu models\n", static_cast<unsigned long long>(o.models));
  std::string tags = R"({"models":[)";
  std::string data = R"({"data":[)";
  for (std::uint64_t i = 0; i < o.models; ++i) {
    const std::string sep = i == 0 ? "" : ",";
    tags += sep + R"({"name":"m)" + std::to_string(i) + R"("})";
    data += sep + R"({"id":"v)" + std::to_string(i) + R"("})";
  }
  tags += "]}";
  data += "]}";
  FakeModelServer models;
  models.serve(ModelRoute::Tags, FakeReply::json(200, tags).after(2s));
  models.serve(ModelRoute::Ps, FakeReply::json(200, R"({"models":[]})"));
  models.serve(ModelRoute::Models, FakeReply::json(200, data));
  FakeGateway gateway;
  std::mutex mu;
  std::optional<std::string> report;
  gateway.route("POST", "/devices/connect", FakeReply::json(200, connect_json()));
  gateway.route("GET", "/devices/*/commands/next", FakeReply::with_status(204).after(200ms));
  gateway.route("POST", "/devices/state", [&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    if (!report) report = r.body;
    return FakeReply::with_status(204);
  });

  const fs::path dir = o.dir / ("vesk-bench-peer-bounds-" + std::to_string(::getpid()));
  {
    Agent agent(o, dir,
                agent_env(dir, gateway.base_url(),
                          {"OLLAMA_HOST=" + models.base_url(), "VESK_MLX_VLM_BASE_URL=" + models.base_url()}));
    std::this_thread::sleep_for(1s);  // started; the listings come at 2 s
    const std::uint64_t start_kb = agent.rss_kb();
    RssPeak peak(agent);
    const auto limit = Steady::now() + 60s;
    auto got = [&] {
      std::lock_guard lock(mu);
      return report.has_value();
    };
    while (!got() && Steady::now() < limit) std::this_thread::sleep_for(20ms);
    const std::uint64_t most_kb = peak.stop();
    if (!got()) fail("large listing: no state report came");
    std::lock_guard lock(mu);
    const double growth = mb(most_kb) - mb(start_kb);
    const std::size_t at = report->find("\"localModelsTotal\":");
    const std::string total =
        at == std::string::npos ? "none" : report->substr(at + 19, report->find_first_of(",}", at + 19) - at - 19);
    std::printf("  RSS before the listings %.1f MB, peak %.1f MB, growth %.1f MB (goal <= %.0f MB: %s)\n",
                mb(start_kb), mb(most_kb), growth, kGrowthGoalMb, verdict(growth <= kGrowthGoalMb).c_str());
    std::printf("  state report %.1f KB (goal <= %.0f KB: %s), localModelsTotal %s\n",
                static_cast<double>(report->size()) / 1024.0, kReportGoalKb,
                verdict(static_cast<double>(report->size()) <= kReportGoalKb * 1024).c_str(), total.c_str());
  }
  fs::remove_all(dir);
}

// `count` zeros as one array.
std::string zeros(std::uint64_t count) {
  std::string out = "[";
  out.reserve(count * 2 + 2);
  for (std::uint64_t i = 0; i < count; ++i) out += i == 0 ? "0" : ",0";
  out += ']';
  return out;
}

// One heavy answer at every cycle: the agent's processor time and memory
// over 10 s once it has met a few.
void heavy_answer(const Options& o, bool connect, std::uint64_t values) {
  std::printf("heavy answers: %llu values in every %s\n", static_cast<unsigned long long>(values),
              connect ? "connect reply (each pull refused with 401)" : "module set (a doorbell at every pull)");
  const std::string heavy = zeros(values);
  const std::string digest(64, 'a');
  FakeGateway gateway;
  if (connect) {
    const std::string reply = R"({"session_id":"bench-session","capability_token":"bench-token","project_id":"bench",)"
                              R"("policy_by_project":{"bench":{"schemaVersion":"v1","deviceType":"pos",)"
                              R"("policyRevision":"r1","capabilities":{},"extra":{"x":)" +
                              heavy + "}}}}";
    gateway.script("POST", "/devices/connect", {FakeReply::json(200, connect_json()), FakeReply::json(200, reply)});
    gateway.route("GET", "/devices/*/commands/next", FakeReply::with_status(401));
  } else {
    auto bells = std::make_shared<std::atomic<int>>(0);
    gateway.route("POST", "/devices/connect", FakeReply::json(200, connect_json()));
    gateway.route("GET", "/devices/*/commands/next", [bells, digest](const RecordedRequest&) {
      const int n = ++*bells;
      return FakeReply::json(200, R"({"command":{"id":"bell-)" + std::to_string(n) +
                                      R"(","kind":"module.reconcile","payload":{"setRevision":)" +
                                      std::to_string(n + 1) + R"(,"setDigest":")" + digest +
                                      R"("},"project_id":"bench","attempts":0}})");
    });
    gateway.route("GET", "/devices/*/module-set",
                  FakeReply::json(200, R"({"revision":2,"set_digest":")" + digest + R"(","desired_modules":[],"x":)" +
                                           heavy + "}"));
  }
  gateway.route("POST", "/devices/*/commands/*/complete", FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  const fs::path dir = o.dir / ("vesk-bench-peer-bounds-" + std::to_string(::getpid()));
  {
    Agent agent(o, dir, agent_env(dir, gateway.base_url(), {}));
    std::this_thread::sleep_for(4s);
    const std::uint64_t start_kb = agent.rss_kb();
    const auto before = read_usage(agent.pid());
    RssPeak peak(agent);
    const auto from = Steady::now();
    std::this_thread::sleep_for(10s);
    const auto after = read_usage(agent.pid());
    const double wall_ms = ms(Steady::now() - from);
    const std::uint64_t most_kb = peak.stop();
    if (!before || !after) fail("heavy answers: the agent ended");
    const double percent = 100.0 * (after->stat_cpu_ms - before->stat_cpu_ms) / wall_ms;
    const double growth = mb(most_kb) - mb(start_kb);
    const std::size_t asked =
        connect ? gateway.requests_to("POST", "/devices/connect").size() : gateway.requests_to("GET", "/devices/*/module-set").size();
    std::printf("  processor %.1f %% of a core (goal <= %.0f %%: %s), RSS %.1f MB, peak %.1f MB, growth %.1f MB "
                "(goal <= %.0f MB: %s), %zu answers asked for\n",
                percent, kHeavyCpuGoalPercent, verdict(percent <= kHeavyCpuGoalPercent).c_str(), mb(start_kb),
                mb(most_kb), growth, kHeavyGrowthGoalMb, verdict(growth <= kHeavyGrowthGoalMb).c_str(), asked);
  }
  fs::remove_all(dir);
}

void kept_values(const Options& o) {
  std::printf("kept outcomes of many values: %llu kept outcomes of %llu small values each, read at start\n",
              static_cast<unsigned long long>(o.kept_lines), static_cast<unsigned long long>(o.kept_values));
  FakeGateway gateway;
  std::mutex mu;
  bool posted = false;
  gateway.route("POST", "/devices/connect", FakeReply::json(200, connect_json()));
  gateway.route("GET", "/devices/*/commands/next", FakeReply::with_status(204).after(200ms));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  // The outage goes on: every outcome stays kept.
  gateway.route("POST", "/devices/*/commands/*/complete", [&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    posted = true;
    return FakeReply::with_status(503, "busy");
  });
  auto reposted = [&] {
    std::lock_guard lock(mu);
    return posted;
  };

  const fs::path dir = o.dir / ("vesk-bench-peer-bounds-" + std::to_string(::getpid()));
  std::uint64_t none_kb = 0;
  {
    Agent agent(o, dir, agent_env(dir, gateway.base_url(), {}));
    std::this_thread::sleep_for(3s);
    none_kb = agent.rss_kb();
  }
  std::string values = "[";
  for (std::uint64_t i = 0; i < o.kept_values; ++i) values += i == 0 ? "0" : ",0";
  values += "]";
  std::string file = "{\"unreported\":\"vesk.unreported-outcomes/v2\"}\n";
  for (std::uint64_t i = 0; i < o.kept_lines; ++i) {
    file += R"({"op":"kept","command_id":"q)" + std::to_string(i) + R"(","report":{"completed":true,"result":)" +
            values + R"(,"error":"","terminal":false,"with_payload":false,"response_payload":null}})" + "\n";
  }
  {
    const fs::path kept = dir / "Vesk/HostAgent/unreported-outcomes.json";
    const int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
      fail("kept outcomes of many values: the file could not be written");
    }
    ::close(fd);
  }
  {
    Agent agent(o, dir, agent_env(dir, gateway.base_url(), {}));
    RssPeak peak(agent);
    const auto limit = Steady::now() + 120s;
    while (!reposted() && Steady::now() < limit) std::this_thread::sleep_for(20ms);
    if (!reposted()) fail("kept outcomes of many values: no kept outcome was posted again");
    std::this_thread::sleep_for(3s);
    const std::uint64_t most_kb = peak.stop();
    const std::uint64_t after_kb = agent.rss_kb();
    const auto usage = read_usage(agent.pid());
    const double growth = mb(most_kb) - mb(none_kb);
    const double held = mb(after_kb) - mb(none_kb);
    std::printf("  file %.1f MB; RSS of an agent with none %.1f MB, peak %.1f MB, growth %.1f MB (goal <= %.0f MB: %s)\n",
                static_cast<double>(file.size()) / 1048576.0, mb(none_kb), mb(most_kb), growth, kGrowthGoalMb,
                verdict(growth <= kGrowthGoalMb).c_str());
    std::printf("  held 3 s after the first post %.1f MB above it (goal <= %.0f MB: %s); processor time %.0f ms\n",
                held, kGrowthGoalMb, verdict(held <= kGrowthGoalMb).c_str(), usage ? usage->stat_cpu_ms : 0.0);
  }
  fs::remove_all(dir);
}

// A file.mkdir of the scope "docs" of the home project, under a lease of
// generation 2 for the bench's device.
std::string mkdir_json(const std::string& id, const std::string& relative_path) {
  return testing::leased_mkdir(id, relative_path, "bench-device");
}

void provenance_scope(const Options& o) {
  constexpr int kCommands = 5;
  constexpr double kCommandCpuGoalMs = 500;
  constexpr double kHeldGoalMb = 8;
  std::printf("provenance scope: %d file.mkdir in a scope whose journal holds %llu MiB of folder tombstones\n",
              kCommands, static_cast<unsigned long long>(o.provenance_mib));
  const fs::path dir = o.dir / ("vesk-bench-peer-bounds-" + std::to_string(::getpid()));
  const fs::path inbox = dir / "inbox";
  fs::create_directories(inbox);
  FakeGateway gateway;
  std::mutex mu;
  std::vector<std::string> queued = {mkdir_json("first", "first")};
  std::vector<std::string> done;
  const std::string assignment =
      R"({"moduleId":"vesk.file-deliver","version":"1.0.0","origin":"platform","projectId":"demo",)"
      R"("moduleConfig":{"roots":[{"rootId":"docs","path":")" + inbox.string() +
      R"(","permissions":["deliver","mkdir"]}]}})";
  // The home project "demo" opens the file commands and assigns the root.
  gateway.route("POST", "/devices/connect",
                FakeReply::json(200, R"({"session_id":"bench-session","capability_token":"bench-token",)"
                                     R"("project_id":"demo","policy_status_by_project":{"demo":"ok"},)"
                                     R"("policy_by_project":{"demo":{"schemaVersion":"v1","deviceType":"pos",)"
                                     R"("policyRevision":"r1","capabilities":{"project_drive":{"consentMode":)"
                                     R"("auto_accept","sessionMaxMinutes":0,"idleReauthSeconds":0}}}},)"
                                     R"("desired_modules":[)" + assignment + R"(],"module_set_revision":1})"));
  gateway.route("GET", "/devices/*/commands/next", [&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    if (queued.empty()) return FakeReply::with_status(204).after(200ms);
    FakeReply reply = FakeReply::json(200, queued.front());
    queued.erase(queued.begin());
    return reply;
  });
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/events", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/commands/*/complete", [&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    done.push_back(r.target);
    return FakeReply::with_status(200);
  });
  gateway.route("POST", "/devices/*/commands/*/fail", [&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    done.push_back(r.target);
    return FakeReply::with_status(200);
  });
  auto answered = [&](std::size_t n) {
    const auto limit = Steady::now() + 120s;
    while (Steady::now() < limit) {
      {
        std::lock_guard lock(mu);
        if (done.size() >= n) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  {
    Agent agent(o, dir, agent_env(dir, gateway.base_url(), {}));
    if (!answered(1)) fail("provenance scope: the first file.mkdir was not answered");
    const fs::path journal = dir / "Vesk/HostAgent/provenance/provenance-demo__ref-1__docs__2.json";
    std::string text =
        R"({"journal":"vesk.provenance/v2","scope":{"project":"demo","lease_ref":"ref-1","root":"docs",)"
        R"("generation":"2"}})"
        "\n";
    std::uint64_t records = 0;
    for (; text.size() < (o.provenance_mib << 20); ++records) {
      const std::string key = "archive/2024/week-" + std::to_string(records % 53) + "/folder-" + std::to_string(records);
      const std::string n = std::to_string(records);
      text += R"({"key":")" + key + R"(","record":{"entry_type":"directory","display_relative_path":")" + key +
              R"(","created_by_command_id":"cmd-)" + n + R"(","last_mutation_command_id":"rm-)" + n +
              R"(","state":"tombstone","mutation_id":"removal-)" + n + "\"}}\n";
    }
    const fs::path written = journal.string() + ".bench";
    const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      fail("provenance scope: the journal could not be written");
    }
    ::close(fd);
    fs::rename(written, journal);
    std::this_thread::sleep_for(1s);
    const std::uint64_t start_kb = agent.rss_kb();
    const auto before = read_usage(agent.pid());
    RssPeak peak(agent);
    {
      std::lock_guard lock(mu);
      for (int i = 0; i < kCommands; ++i) queued.push_back(mkdir_json("m" + std::to_string(i), "new-" + std::to_string(i)));
    }
    if (!answered(1 + kCommands)) fail("provenance scope: the file.mkdir were not all answered");
    const auto after = read_usage(agent.pid());
    std::this_thread::sleep_for(2s);
    const std::uint64_t most_kb = peak.stop();
    const std::uint64_t held_kb = agent.rss_kb();
    const double growth = mb(most_kb) - mb(start_kb);
    const double held = mb(held_kb) - mb(start_kb);
    const double per_command =
        before && after ? (after->stat_cpu_ms - before->stat_cpu_ms) / static_cast<double>(kCommands) : 0.0;
    std::printf("  journal %.1f MiB, %llu records; RSS before %.1f MB, peak %.1f MB, growth %.1f MB (goal <= %.0f MB: %s)\n",
                static_cast<double>(text.size()) / 1048576.0, static_cast<unsigned long long>(records), mb(start_kb),
                mb(most_kb), growth, kGrowthGoalMb, verdict(growth <= kGrowthGoalMb).c_str());
    std::printf("  held 2 s after %.1f MB above (goal <= %.0f MB: %s); processor time a command %.0f ms (goal <= %.0f ms: %s)\n",
                held, kHeldGoalMb, verdict(held <= kHeldGoalMb).c_str(), per_command, kCommandCpuGoalMs,
                verdict(per_command <= kCommandCpuGoalMs).c_str());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
  const auto options = vesk::bench::parse(argc, argv);
  vesk::bench::long_ids(options);
  vesk::bench::large_listing(options);
  vesk::bench::heavy_answer(options, /*connect=*/true, options.heavy_values);
  vesk::bench::heavy_answer(options, /*connect=*/false, options.heavy_values);
  vesk::bench::heavy_answer(options, /*connect=*/false, options.heavy_values / 2);
  vesk::bench::kept_values(options);
  vesk::bench::provenance_scope(options);
  return 0;
}
