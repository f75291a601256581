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
//   base manifest at a push: a dev-light lane's workspace pinned to a base of
//     565,000 files, whose manifest answer is about 56 MiB: the agent's
//     resident memory before the answer comes, its peak until the push is
//     complete (goal: growth <= 2x the answer, which is held whole while it
//     is read, the files kept packed beside it) and what it holds 2 s after
//     (goal: <= 16 MB above where it stood);
//   lanes at once: eight lanes pinned to that base push at once beside an
//     alignment reading a base of 20,000 files twice: the agent's peak until all have pushed
//     and the alignment is reported (goal: growth <= the process's budget,
//     64 MiB, and one answer) and what it holds 2 s after;
//   roots at once: three recursive drive roots, each with a watch state of
//     120,000 shipped files (a tree of one image each): the agent's resident
//     memory before the scan that reads the states, its peak until the
//     scans are over (goal: growth <= the process's budget, 64 MiB, and one
//     state read, twice its text: one at a time) and what it holds after them (goal: <= 32 MB
//     above: all roots' kept states within the drive's one bound of
//     16 MiB together), then the time a change under the first root takes
//     to be uploaded;
//   large blob: one alignment to a base holding one file of 200 MiB, after
//     the lane has pushed: the agent's resident memory before, its peak until
//     the alignment is reported (goal: growth <= 64 MB; the file is streamed
//     to its staging copy and hashed in pieces) and what it holds 2 s after
//     (goal: <= 8 MB above);
//   refused lanes: 800 assigned lanes, each refused for its workspace's way:
//     the health file's size (goal: <= 300 KB, a bounded share of the
//     statuses shown and the rest counted), the agent's peak and held
//     resident memory beside an agent with no lane (goal: <= 64 MB above)
//     and its processor time over 10 s (goal: <= 5 % of a core).
//   The dev-light cases run the watch module signed by a key of the bench's
//   own, which needs a build that reads the module root key from the
//   environment (make bench's own build does) and root, to give the
//   workspaces to a developer of the bench's own; otherwise they say why they
//   were left out. Their peaks are the kernel's (VmHWM, started over just
//   before what is measured).
// Prints figures beside their goals; a missed goal never fails the run, only
// an agent that cannot be run does.
//
//   vesk_bench_peer_bounds [--agent PATH] [--long-ids 30] [--id-chars 4000000] [--models 200000]
//                          [--heavy-values 2000000] [--provenance-mib 40] [--base-files 565000]
//                          [--blob-mib 200] [--lanes 800] [--dir DIR]

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "base/digest/digest.h"
#include "bench/args.h"
#include "client-core/module-manifest/verify.h"
#include "json/core/reader.h"
#include "json/core/value.h"
#include "json/core/writer.h"
#include "tests/e2e/dev_light_lanes.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-gateway/alignment_routes.h"
#include "tests/fake-gateway/leased_command.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-model-server/fake_model_server.h"
#include "tests/support/own_uid.h"
#include "tests/support/process_cost.h"
#include "tests/support/signing_key.h"

extern char** environ;

namespace vesk::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::AlignmentRoutes;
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
  std::uint64_t base_files = 565'000;
  std::uint64_t blob_mib = 200;
  std::uint64_t lanes = 800;
  fs::path dir = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "vesk_bench_peer_bounds: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: vesk_bench_peer_bounds [--agent PATH] [--long-ids N] [--id-chars N] [--models N] "
               "[--heavy-values N] [--provenance-mib N] [--base-files N] [--blob-mib N] [--lanes N] [--dir DIR]\n");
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
    } else if (flag == "--base-files" && *n <= 600'000) {
      o.base_files = *n;
    } else if (flag == "--blob-mib" && *n <= 255) {
      o.blob_mib = *n;
    } else if (flag == "--lanes" && *n <= 10'000) {
      o.lanes = *n;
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
  std::printf("long ids: %llu commands with %llu-character ids, each refused as its id is read\n",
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
    // None of them is kept: the file may never have been written.
    std::printf("  kept outcomes file %.1f MB (goal <= %.0f MB: %s)\n", static_cast<double>(ec ? 0 : file) / 1048576.0,
                kFileGoalMb, verdict(ec || static_cast<double>(file) <= kFileGoalMb * 1048576.0).c_str());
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

// ---- dev-light lanes: the watch module signed by the bench's own key.

constexpr const char* kLaneProject = "proj-a";

// Why this build or this user cannot run armed dev-light lanes; empty when
// they can.
std::string lanes_unavailable() {
  if (!VESK_MODULE_ROOT_KEY_FROM_ENV || !module_manifest::built_in_module_root_key().empty()) {
    return "this agent build cannot run a module signed by the bench's key (make bench's build can)";
  }
  if (::geteuid() != 0) return "needs root, to give the workspaces to a developer of the bench's own";
  return {};
}

// The agent's resident memory from a mark started over now: the kernel's
// peak (VmHWM) since.
class PeakFromNow {
 public:
  explicit PeakFromNow(pid_t pid) : pid_(pid) {
    if (!testing::restart_peak_resident_of(pid)) fail("the kernel does not let the agent's peak start over");
    start_ = testing::resident_bytes_of(pid).value_or(0);
  }
  double start_mb() const { return static_cast<double>(start_) / 1048576.0; }
  double peak_mb() const { return static_cast<double>(testing::peak_resident_bytes_of(pid_).value_or(0)) / 1048576.0; }
  double now_mb() const { return static_cast<double>(testing::resident_bytes_of(pid_).value_or(0)) / 1048576.0; }

 private:
  pid_t pid_;
  std::uint64_t start_ = 0;
};

// The folder of a dev-light case, its state below it, the signed watch
// module installed there and the key to trust it by.
struct LaneSetup {
  fs::path dir;
  testing::Ed25519KeyPair key;
  uid_t developer = testing::own_test_uid(0);

  explicit LaneSetup(const Options& o) : dir(o.dir / ("vesk-bench-peer-bounds-" + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    const std::string failed = testing::install_signed_watch_module(dir / "Vesk/HostAgent/modules", key);
    if (!failed.empty()) fail("the watch module could not be installed: " + failed);
  }
  ~LaneSetup() { fs::remove_all(dir); }

  std::vector<std::string> env(const FakeGateway& gateway) const {
    return agent_env(dir, gateway.base_url(), {"VESK_MODULE_ROOT_KEY=" + key.public_hex(), "PATH=/usr/bin:/bin"});
  }

  // The developer's home holding the workspace of `project`, pinned to the
  // base `base`, with one source file; everything from the home down is
  // theirs, as a developer's workspace is.
  fs::path workspace(const std::string& project, const std::string& base) const {
    const fs::path home = dir / "home";
    const fs::path root = home / ".vesk/dev-light" / project / "workspace";
    fs::create_directories(root / "src");
    write_text(root / ".vesk-base-pin.json",
               R"({"canonicalManifestHash":")" + base +
                   R"(","canonicalCommitSha":"0123456789abcdef0123456789abcdef01234567"})");
    write_text(root / "src/app.ts", "export const app = 1;\n");
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      if (::lchown(e.path().c_str(), developer, developer) != 0) fail("cannot give the workspace to its developer");
    }
    if (::chown(home.c_str(), developer, developer) != 0 || ::chmod(home.c_str(), 0700) != 0) {
      fail("cannot give the home to its developer");
    }
    return root;
  }

  static void write_text(const fs::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    if (!written) fail("cannot write " + file.string());
  }
};

// The connect reply assigning the watch to `assignments`; `workspace`
// opens the workspace commands for proj-a too.
std::string lanes_connect(const std::string& assignments, bool workspace) {
  const std::string modules = R"(,"desired_modules":[)" + assignments + R"(],"module_set_revision":1)";
  return workspace ? testing::connect_reply_opening({"project_drive", "devlight_workspace"}, modules, {kLaneProject})
                   : testing::connect_reply_opening({"project_drive"}, modules);
}

void base_manifest_push(const Options& o) {
  constexpr double kTimesAnswerGoal = 2;
  constexpr double kHeldGoalMb = 16;
  std::printf("base manifest at a push: one push of a workspace pinned to a base of %llu files\n",
              static_cast<unsigned long long>(o.base_files));
  if (const std::string why = lanes_unavailable(); !why.empty()) {
    std::printf("  left out: %s\n", why.c_str());
    return;
  }
  const testing::BaseOfFiles base = testing::base_of_files(o.base_files);
  LaneSetup lanes(o);
  const fs::path root = lanes.workspace(kLaneProject, base.hash);
  FakeGateway gateway;
  gateway.route("POST", testing::kConnect,
                FakeReply::json(200, lanes_connect(AlignmentRoutes::watch_assignment(kLaneProject, root), false)));
  gateway.route("GET", testing::kPull, FakeReply::with_status(204).after(200ms));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/events", FakeReply::with_status(204));
  testing::serve_lane_pushes(gateway, {kLaneProject});
  // Answered a few seconds after it is asked for: the peak starts over
  // from where the agent stands, its start behind it, before the answer
  // comes.
  const std::string manifest_route = std::string("/api/dev-light/") + kLaneProject + "/canonical-base/" + base.hash;
  gateway.route("GET", manifest_route, FakeReply::json(200, base.answer).after(4s));
  const std::string completed = std::string("/up/") + kLaneProject + "/overlays/complete";

  Agent agent(o, lanes.dir, lanes.env(gateway));
  if (!gateway.wait_for_requests_to("GET", manifest_route, 1, 60s)) fail("base manifest: the lane did not ask for its base");
  std::this_thread::sleep_for(1s);
  const PeakFromNow memory(agent.pid());
  const auto asked = Steady::now();
  if (!gateway.wait_for_requests_to("POST", completed, 1, 600s)) fail("base manifest: the push did not complete");
  const double seconds = std::chrono::duration<double>(Steady::now() - asked).count();
  const double peak = memory.peak_mb();
  std::this_thread::sleep_for(2s);
  const double held = memory.now_mb() - memory.start_mb();
  const auto announces = gateway.requests_to("POST", std::string("/up/") + kLaneProject + "/overlays/announce");
  std::size_t deleted = 0;
  if (!announces.empty()) {
    for (std::size_t at = announces[0].body.find("\"s/"); at != std::string::npos;
         at = announces[0].body.find("\"s/", at + 1)) {
      ++deleted;
    }
  }
  const double answer_mb = static_cast<double>(base.answer.size()) / 1048576.0;
  const double growth = peak - memory.start_mb();
  std::printf("  answer %.1f MiB; push %.1f s, %zu base files announced deleted; RSS before %.1f MB, peak %.1f MB, "
              "growth %.1f MB = %.2fx the answer (goal <= %.0fx: %s)\n",
              answer_mb, seconds, deleted, memory.start_mb(), peak, growth, growth / answer_mb, kTimesAnswerGoal,
              verdict(growth <= kTimesAnswerGoal * answer_mb).c_str());
  std::printf("  held 2 s after %.1f MB above (goal <= %.0f MB: %s)\n", held, kHeldGoalMb,
              verdict(held <= kHeldGoalMb).c_str());
}

// Eight lanes pinned to the base of o.base_files files push at once, and
// an alignment of one of them reads a base of 20,000 files twice beside
// them: every manifest answer takes its bytes from the agent's one budget
// (64 MiB) before it is read, each push its own before it builds its lists,
// and the lanes share one packed copy of their base.
void lanes_at_once(const Options& o) {
  constexpr int kLanes = 8;
  constexpr std::size_t kAlignedFiles = 20'000;
  constexpr double kBudgetMb = 64;
  std::printf("lanes at once: %d lanes pinned to a base of %llu files push beside an alignment\n",
              kLanes, static_cast<unsigned long long>(o.base_files));
  if (const std::string why = lanes_unavailable(); !why.empty()) {
    std::printf("  left out: %s\n", why.c_str());
    return;
  }
  const testing::BaseOfFiles base = testing::base_of_files(o.base_files);
  LaneSetup lanes(o);
  std::vector<std::string> projects;
  std::string assignments;
  for (int i = 0; i < kLanes; ++i) {
    const std::string project = i == 0 ? std::string(kLaneProject) : "proj-" + std::to_string(i);
    projects.push_back(project);
    const fs::path root = lanes.workspace(project, base.hash);
    assignments += (assignments.empty() ? "" : ",") + AlignmentRoutes::watch_assignment(project, root);
  }
  FakeGateway gateway;
  gateway.route("POST", testing::kConnect, FakeReply::json(200, lanes_connect(assignments, true)));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/events", FakeReply::with_status(204));
  gateway.route("POST", testing::kComplete, FakeReply::with_status(200));
  gateway.route("POST", testing::kFail, FakeReply::with_status(200));
  testing::serve_lane_pushes(gateway, projects);
  testing::serve_alignment_sessions(gateway);
  // Every manifest answered a few seconds after it is asked for: the peak
  // starts over from where the agent stands before the first comes.
  for (const std::string& project : projects) {
    gateway.route("GET", "/api/dev-light/" + project + "/canonical-base/" + base.hash,
                  FakeReply::json(200, base.answer).after(4s));
  }
  // The alignment reads a base of its own, twice, beside them.
  const testing::BaseOfFiles aligned = testing::base_of_files(kAlignedFiles);
  gateway.route("GET", "/s/manifests/" + aligned.hash, FakeReply::json(200, aligned.answer).after(4s));
  gateway.script("GET", testing::kPull,
                 {FakeReply::json(200, R"({"command":{"id":"a1","kind":"devlight.workspace.align","payload":)"
                                       R"({"alignmentId":"align-0001","expectedBaseManifestHash":")" +
                                           aligned.hash + R"(","targetBaseManifestHash":")" + aligned.hash +
                                           R"("},"project_id":")" + kLaneProject + R"(","attempts":0}})"),
                  FakeReply::with_status(204).after(200ms)});
  const auto asked_for = [&] {
    std::size_t asked = gateway.requests_to("GET", "/s/manifests/" + aligned.hash).size();
    for (const std::string& project : projects) {
      asked += gateway.requests_to("GET", "/api/dev-light/" + project + "/canonical-base/" + base.hash).size();
    }
    return asked;
  };

  Agent agent(o, lanes.dir, lanes.env(gateway));
  const auto first_by = Steady::now() + 60s;
  while (asked_for() == 0) {
    if (Steady::now() > first_by) fail("lanes at once: no manifest was asked for");
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(1s);
  const PeakFromNow memory(agent.pid());
  const auto asked = Steady::now();
  for (const std::string& project : projects) {
    if (!gateway.wait_for_requests_to("POST", "/up/" + project + "/overlays/complete", 1, 600s)) {
      fail("lanes at once: " + project + " did not push");
    }
  }
  if (!gateway.wait_for_requests_to("POST", "/devices/*/commands/a1/*", 1, 600s)) {
    fail("lanes at once: the alignment was not reported");
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - asked).count();
  const double peak = memory.peak_mb();
  std::this_thread::sleep_for(2s);
  const double held = memory.now_mb() - memory.start_mb();
  const double answer_mb = static_cast<double>(base.answer.size()) / 1048576.0;
  const double growth = peak - memory.start_mb();
  const double goal = kBudgetMb + answer_mb;
  std::printf("  answer %.1f MiB, %zu manifests asked for; all pushed and the alignment reported in %.1f s; RSS "
              "before %.1f MB, peak %.1f MB, growth %.1f MB (goal <= the budget and one answer, %.0f MB: %s)\n",
              answer_mb, asked_for(), seconds, memory.start_mb(), peak, growth, goal,
              verdict(growth <= goal).c_str());
  std::printf("  held 2 s after %.1f MB above\n", held);
}

// Three recursive drive roots whose watch states each list 120,000 shipped
// files: after their states are read, one at a time, all roots' kept
// states fit the drive's one bound together, not a state's worth each.
void roots_at_once(const Options& o) {
  constexpr int kRoots = 3;
  constexpr int kEntries = 120'000;
  constexpr double kBudgetMb = 64;
  constexpr double kHeldGoalMb = 32;
  std::printf("roots at once: %d drive roots, each with a watch state of %d shipped files\n", kRoots, kEntries);
  const fs::path dir = o.dir / ("vesk-bench-peer-bounds-" + std::to_string(::getpid()));
  const fs::path journal = dir / "Vesk/HostAgent/project-drive-journal";
  fs::create_directories(journal);
  fs::permissions(dir / "Vesk/HostAgent", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(journal, fs::perms::owner_all, fs::perm_options::replace);
  std::string roots;
  std::uint64_t state_bytes = 0;
  for (int r = 1; r <= kRoots; ++r) {
    const std::string id = "r" + std::to_string(r);
    const fs::path root = dir / ("drive-" + id);
    fs::create_directories(root);
    const std::string content = "image of " + id;
    const fs::path image = root / "a.png";
    const int image_fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (image_fd < 0 || ::write(image_fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      fail("roots at once: an image could not be written");
    }
    ::close(image_fd);
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0) fail("roots at once: an image could not be read back");
    const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    std::string text = R"({"shipped":{"a.png":{"relative_path":"a.png","sha256":")" + sha256_hex(content) +
                       R"(","size_bytes":)" + std::to_string(content.size()) + R"(,"last_seen_mtime_ms":)" +
                       std::to_string(mtime) + R"(,"shipped_at_ms":1700000000000})";
    char name[64];
    for (int i = 0; i < kEntries; ++i) {
      std::snprintf(name, sizeof name, "photos/2024/%02d/IMG_%06d.jpg", i % 12 + 1, i);
      text += ",\"" + std::string(name) + R"(":{"relative_path":")" + name + R"(","sha256":")" +
              sha256_hex(std::string(name)) + R"(","size_bytes":)" + std::to_string(1000 + i) +
              R"(,"last_seen_mtime_ms":)" + std::to_string(1700000000000LL + i) + R"(,"shipped_at_ms":1700000000000})";
    }
    text += "}}";
    state_bytes = text.size();
    const fs::path state = journal / ("state-demo-" + id + ".json");
    const int fd = ::open(state.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      fail("roots at once: a state file could not be written");
    }
    ::close(fd);
    roots += (roots.empty() ? "" : ",") + std::string(R"({"rootId":")") + id + R"(","path":")" + root.string() +
             R"(","permissions":["watch"],"recursive":true,"debounceMs":250})";
  }
  const std::string carrier =
      R"({"moduleId":"vesk.file-watch","version":"1.0.0","origin":"platform","projectId":"demo",)"
      R"("moduleConfig":{"roots":[)" + roots + "]}}";
  FakeGateway gateway;
  gateway.route("POST", testing::kConnect,
                FakeReply::json(200, testing::connect_reply_opening({"project_drive"},
                                                                    R"(,"desired_modules":[)" + carrier +
                                                                        R"(],"module_set_revision":1)")));
  gateway.route("GET", testing::kPull, FakeReply::with_status(204).after(200ms));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/events", FakeReply::with_status(204));
  testing::route_drive_uploads(gateway);
  {
    Agent agent(o, dir, agent_env(dir, gateway.base_url(), {"KERNEL_BASE_URL=" + gateway.base_url()}));
    if (!gateway.wait_for_requests_to("POST", testing::kConnect, 1, 30s)) fail("roots at once: the agent did not connect");
    // The scan at the start comes before the module set; the next, a
    // minute later, reads the three states, and the one after finds the
    // roots quiet.
    std::this_thread::sleep_for(2s);
    const PeakFromNow memory(agent.pid());
    std::this_thread::sleep_for(150s);
    const double peak = memory.peak_mb();
    const double held = memory.now_mb() - memory.start_mb();
    const double growth = peak - memory.start_mb();
    const double state_mb = static_cast<double>(state_bytes) / 1048576.0;
    // A state read into memory takes about twice its text.
    const double goal = kBudgetMb + 2 * state_mb;
    std::printf("  state files %.1f MiB each; RSS before %.1f MB, peak %.1f MB, growth %.1f MB (goal <= the budget "
                "and one state read, %.0f MB: %s)\n",
                state_mb, memory.start_mb(), peak, growth, goal, verdict(growth <= goal).c_str());
    std::printf("  held after the scans %.1f MB above (goal <= %.0f MB: %s)\n", held, kHeldGoalMb,
                verdict(held <= kHeldGoalMb).c_str());
    const fs::path changed = dir / "drive-r1/a.png";
    const std::string content = "image of r1, changed";
    const int fd = ::open(changed.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      fail("roots at once: the first root's image could not be changed");
    }
    ::close(fd);
    const auto changed_at = Steady::now();
    const bool uploaded = gateway.wait_for_requests_to("POST", "/api/p/*/project-drive/finalize", 1, 300s);
    std::printf("  a change under the first root %s in %.1f s\n", uploaded ? "uploaded" : "NOT uploaded",
                std::chrono::duration<double>(Steady::now() - changed_at).count());
  }
  fs::remove_all(dir);
}

void large_blob(const Options& o) {
  constexpr double kHeldGoalMb = 8;
  std::printf("large blob: one alignment to a base holding one file of %llu MiB\n",
              static_cast<unsigned long long>(o.blob_mib));
  if (const std::string why = lanes_unavailable(); !why.empty()) {
    std::printf("  left out: %s\n", why.c_str());
    return;
  }
  const std::uint64_t size = o.blob_mib << 20;
  LaneSetup lanes(o);
  const fs::path root = lanes.workspace(kLaneProject, testing::empty_base_hash());
  FakeGateway gateway;
  gateway.route("POST", testing::kConnect,
                FakeReply::json(200, lanes_connect(AlignmentRoutes::watch_assignment(kLaneProject, root), true)));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/events", FakeReply::with_status(204));
  gateway.route("POST", testing::kComplete, FakeReply::with_status(200));
  gateway.route("POST", testing::kFail, FakeReply::with_status(200));
  testing::serve_lane_pushes(gateway, {kLaneProject});
  testing::GeneratedBody blob;
  blob.size = size;
  // Offered once the lane has pushed: the alignment's checkpoint pushes
  // again through it.
  const std::shared_ptr<std::atomic<bool>> offer = testing::serve_alignment_to_one_file(
      gateway, kLaneProject, "assets/big.bin", size, FakeReply::generated_body(blob));

  Agent agent(o, lanes.dir, lanes.env(gateway));
  if (!gateway.wait_for_requests_to("POST", std::string("/up/") + kLaneProject + "/overlays/complete", 1, 60s)) {
    fail("large blob: the lane did not push");
  }
  std::this_thread::sleep_for(1s);
  const PeakFromNow memory(agent.pid());
  const auto asked = Steady::now();
  *offer = true;
  if (!gateway.wait_for_requests_to("POST", "/devices/*/commands/a1/*", 1, 300s)) {
    fail("large blob: the alignment was not reported");
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - asked).count();
  const double peak = memory.peak_mb();
  std::this_thread::sleep_for(2s);
  const double held = memory.now_mb() - memory.start_mb();
  const bool completed = !gateway.requests_to("POST", testing::kComplete).empty();
  std::error_code ec;
  const auto written = fs::file_size(root / "assets/big.bin", ec);
  const double growth = peak - memory.start_mb();
  std::printf("  alignment %s in %.1f s, the file %s; RSS before %.1f MB, peak %.1f MB, growth %.1f MB "
              "(goal <= %.0f MB: %s)\n",
              completed ? "completed" : "FAILED", seconds, !ec && written == size ? "written whole" : "NOT written",
              memory.start_mb(), peak, growth, kGrowthGoalMb, verdict(growth <= kGrowthGoalMb).c_str());
  std::printf("  held 2 s after %.1f MB above (goal <= %.0f MB: %s)\n", held, kHeldGoalMb,
              verdict(held <= kHeldGoalMb).c_str());
  if (!completed) {
    std::printf("  reported: %s\n",
                gateway.requests_to("POST", "/devices/*/commands/a1/*")[0].body.substr(0, 300).c_str());
  }
}

void refused_lanes(const Options& o) {
  constexpr double kHealthGoalKb = 300;
  constexpr double kCpuGoalPercent = 5;
  std::printf("refused lanes: %llu assigned lanes, each refused for its workspace's way\n",
              static_cast<unsigned long long>(o.lanes));
  if (const std::string why = lanes_unavailable(); !why.empty()) {
    std::printf("  left out: %s\n", why.c_str());
    return;
  }
  LaneSetup lanes(o);
  // Writable by anyone: every workspace below it is refused.
  const fs::path open = lanes.dir / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0777));
  std::string assignments;
  for (std::uint64_t i = 0; i < o.lanes; ++i) {
    // Long names, as a gateway may send: a few hundred characters each.
    const std::string project = "proj-" + std::to_string(1000 + i) + "-" + std::string(180, 'x');
    assignments += (i == 0 ? "" : ",") +
                   AlignmentRoutes::watch_assignment(project, open / (std::string(150, 'w') + std::to_string(i)));
  }
  FakeGateway gateway;
  gateway.route("GET", testing::kPull, FakeReply::with_status(204).after(200ms));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/events", FakeReply::with_status(204));

  // The same agent with no lane: where the agent stands without them.
  gateway.route("POST", testing::kConnect, FakeReply::json(200, lanes_connect("", false)));
  std::uint64_t none = 0;
  {
    Agent agent(o, lanes.dir, lanes.env(gateway));
    std::this_thread::sleep_for(4s);
    none = testing::resident_bytes_of(agent.pid()).value_or(0);
  }
  gateway.route("POST", testing::kConnect, FakeReply::json(200, lanes_connect(assignments, false)));
  const fs::path health = lanes.dir / "Vesk/HostAgent/health.json";
  std::error_code ec;
  fs::remove(health, ec);
  Agent agent(o, lanes.dir, lanes.env(gateway));
  auto shown = [&] {
    const int fd = ::open(health.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  };
  const auto limit = Steady::now() + 120s;
  // The statuses the health file shows and the count of those it leaves
  // out; none while it shows none (or cannot be read yet).
  struct Shown {
    std::size_t statuses = 0;
    std::string not_shown = "none";
  };
  auto statuses_in = [](const std::string& text) {
    Shown out;
    auto h = json::parse(text);
    if (!h.ok() || !h->is_object()) return out;
    const json::Value* by_project = h->as_object().find("dev_light_push_status_by_project");
    if (by_project != nullptr && by_project->is_object()) out.statuses = by_project->as_object().size();
    if (const json::Value* n = h->as_object().find("dev_light_push_status_not_shown")) out.not_shown = json::write_compact(*n);
    return out;
  };
  while (statuses_in(shown()).statuses == 0 && Steady::now() < limit) std::this_thread::sleep_for(100ms);
  if (Steady::now() >= limit) fail("refused lanes: the health file showed no lane's status");
  // Several cycles of the loop rewrite the file meanwhile.
  const auto before = read_usage(agent.pid());
  const auto from = Steady::now();
  std::this_thread::sleep_for(10s);
  const auto after = read_usage(agent.pid());
  const double wall_ms = ms(Steady::now() - from);
  const std::string file = shown();
  const double peak = static_cast<double>(testing::peak_resident_bytes_of(agent.pid()).value_or(0)) / 1048576.0;
  const double held = static_cast<double>(testing::resident_bytes_of(agent.pid()).value_or(0)) / 1048576.0;
  if (!before || !after) fail("refused lanes: the agent ended");
  const double percent = 100.0 * (after->stat_cpu_ms - before->stat_cpu_ms) / wall_ms;
  const Shown seen = statuses_in(file);
  const double start = static_cast<double>(none) / 1048576.0;
  std::printf("  health file %.1f KB (goal <= %.0f KB: %s), %zu lanes' statuses shown, %s counted\n",
              static_cast<double>(file.size()) / 1024.0, kHealthGoalKb,
              verdict(static_cast<double>(file.size()) <= kHealthGoalKb * 1024).c_str(), seen.statuses,
              seen.not_shown.c_str());
  std::printf("  RSS of an agent with no lane %.1f MB; with them peak %.1f MB, growth %.1f MB, held %.1f MB "
              "(goal <= %.0f MB above: %s)\n",
              start, peak, peak - start, held, kGrowthGoalMb, verdict(peak - start <= kGrowthGoalMb).c_str());
  std::printf("  processor %.1f %% of a core over 10 s (goal <= %.0f %%: %s)\n", percent, kCpuGoalPercent,
              verdict(percent <= kCpuGoalPercent).c_str());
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
  vesk::bench::base_manifest_push(options);
  vesk::bench::lanes_at_once(options);
  vesk::bench::roots_at_once(options);
  vesk::bench::large_blob(options);
  vesk::bench::refused_lanes(options);
  return 0;
}
