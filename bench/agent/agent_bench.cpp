// The agent program itself, run as a child process against the gateway
// double on loopback, in one run:
//   round trip: N no-op commands (operator.session.set) served back to back,
//     pulled and completed by the agent, beside a minimal libcurl client
//     (one kept-alive connection, no parsing beyond the command id) making
//     the same N cycles: a pull + complete pair with the local file steps
//     every cycle of the agent takes (read a small note file, replace a
//     health file of the agent's size through a temporary sibling and a
//     rename); goal: agent/reference at most 1.2, at most 6 wake-ups per
//     command. The bare pairs without the file steps are a second line;
//   idle cost: the agent connected, each pull held 20 s then answered 204,
//     for 60 s (--long: 10 min): CPU time, wake-ups (voluntary + involuntary
//     context switches of every thread) and threads; goal: at most 10 ms CPU
//     per minute and about one wake-up per second at most;
//   memory: RSS and PSS (smaps_rollup) after start, after the N commands,
//     after the idle window and, with --long, after 10 min with the gateway
//     unreachable; goal: PSS <= 8 MB, RSS <= 16 MB, growth <= 1 MB.
// Prints figures beside their goals; a missed goal never fails the run, only
// an agent that cannot be run does.
//
//   vesk_bench_agent [--agent PATH] [--commands 1000] [--idle-s 60] [--hold-s 20]
//                    [--unreachable-s 0] [--long] [--dir DIR] [--keep-log]
//
// --long sets --idle-s 600 and --unreachable-s 600. --dir holds the state
// folders (default /dev/shm when present, else the temporary folder).

#include <curl/curl.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/rfc3339/rfc3339.h"
#include "bench/args.h"
#include "bench/agent/proc_usage.h"
#include "tests/fake-gateway/fake_gateway.h"

extern char** environ;

namespace vesk::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::FakeGateway;
using testing::FakeReply;
using testing::RecordedRequest;

constexpr double kRatioGoal = 1.2;
constexpr double kWakeupsPerCommandGoal = 6.0;
constexpr double kIdleCpuGoalMsPerMinute = 10.0;
constexpr double kWakeupGoalPerSecond = 1.0;
constexpr double kPssGoalKb = 8 * 1024;
constexpr double kRssGoalKb = 16 * 1024;
constexpr double kGrowthGoalKb = 1024;

constexpr const char* kDevice = "bench-device";
constexpr const char* kReferenceDevice = "reference-client";

struct Options {
  std::string agent = VESK_AGENT_PROGRAM;
  std::uint64_t commands = 1000;
  std::uint64_t idle_s = 60;
  std::uint64_t hold_s = 20;
  std::uint64_t unreachable_s = 0;
  fs::path dir = default_dir();
  bool keep_log = false;

  // The state folders (the agent's and the reference's) go to tmpfs when
  // there is one, as the delivery bench's files do: on a disk file system
  // each health file replaced frees the old file's blocks, and a file system
  // mounted with online discard then blocks the writer on the device once a
  // cycle (measured on ext4 here: one more wake-up per command, for the agent
  // and the reference alike), which is the disk's figure, not the agent's.
  static fs::path default_dir() {
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
    return fs::temp_directory_path();
  }
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "vesk_bench_agent: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: vesk_bench_agent [--agent PATH] [--commands N] [--idle-s N] [--hold-s N] [--unreachable-s N]"
               " [--long] [--dir DIR] [--keep-log]\n");
  std::exit(2);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "vesk_bench_agent: %s\n", why.c_str());
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--long") {
      o.idle_s = 600;
      o.unreachable_s = 600;
      continue;
    }
    if (flag == "--keep-log") {
      o.keep_log = true;
      continue;
    }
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
    if (!n) usage("values are whole numbers");
    if (flag == "--commands" && *n > 0) {
      o.commands = *n;
    } else if (flag == "--idle-s" && *n > 0) {
      o.idle_s = *n;
    } else if (flag == "--hold-s" && *n > 0) {
      o.hold_s = *n;
    } else if (flag == "--unreachable-s") {
      o.unreachable_s = *n;
    } else {
      usage("unknown option or zero value: " + flag);
    }
  }
  return o;
}

// ---- the gateway double's device calls ---------------------------------------

std::string command_json(const std::string& id) {
  return R"({"command":{"id":")" + id +
         R"(","kind":"operator.session.set","payload":{"operatorSessionId":"01HZX3N5W8K2Q7R9T4V6Y8B0CD"},)"
         R"("project_id":"bench","attempts":0,"created_at":"2026-01-01T09:00:00Z"}})";
}

std::string connect_json() {
  return R"({"session_id":"bench-session","capability_token":"bench-capability-token","project_id":"bench",)"
         R"("allowed_project_ids":["bench"],"policy_status_by_project":{"bench":"ok"},)"
         R"("policy_by_project":{"bench":{"schemaVersion":"device-policy/v1","deviceType":"pos",)"
         R"("policyRevision":"bench-1","capabilities":{)"
         R"("command_execute":{"consentMode":"auto_accept","sessionMaxMinutes":0,"idleReauthSeconds":0},)"
         R"("print_agent":{"consentMode":"auto_accept","sessionMaxMinutes":0,"idleReauthSeconds":0}}}},)"
         R"("server_time_iso":")" +
         format_rfc3339(std::chrono::system_clock::now()) + R"("})";
}

bool for_reference(const RecordedRequest& r) {
  return r.path().starts_with(std::string("/devices/") + kReferenceDevice + "/");
}

// What the agent's pulls get, phase by phase. The reference client's pulls
// always get a command at once.
enum class PullMode {
  Quick204,  // start-up: 204 at once (the agent backs off)
  Serve,     // the round trip: the next of N commands at once
  Hold,      // idle: each pull held, then 204
};

class Gateway {
 public:
  explicit Gateway(const Options& o) : hold_(std::chrono::seconds(o.hold_s)), total_(o.commands) {
    gw_.route("POST", "/devices/connect", [this](const RecordedRequest&) {
      note([this] { ++connects_; });
      return FakeReply::json(200, connect_json());
    });
    gw_.route("GET", "/devices/*/commands/next", [this](const RecordedRequest& r) { return on_pull(r); });
    gw_.route("POST", "/devices/*/commands/*/complete", [this](const RecordedRequest& r) {
      if (!for_reference(r)) note([this] {
          ++completed_;
          last_complete_ = Steady::now();
        });
      return FakeReply::with_status(200);
    });
    gw_.route("POST", "/devices/*/commands/*/fail", [this](const RecordedRequest& r) {
      if (!for_reference(r)) {
        note([this, &r] {
          ++failed_;
          if (first_failure_.empty()) first_failure_ = r.body;
        });
      }
      return FakeReply::with_status(200);
    });
    gw_.route("POST", "/devices/state", FakeReply::with_status(204));
    gw_.route("POST", "/devices/*/events", FakeReply::json(200, R"({"status":"accepted"})"));
    gw_.route("GET", "/devices/*/module-set",
              FakeReply::json(200, R"({"revision":0,"set_digest":"","desired_modules":[]})"));
  }

  std::string base_url() const { return gw_.base_url(); }
  FakeGateway& double_itself() { return gw_; }

  void set_mode(PullMode mode) {
    note([&] { mode_ = mode; });
  }

  // Waits until `done` holds (under the lock) or `timeout` passes.
  template <typename Pred>
  bool wait(std::chrono::seconds timeout, Pred done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done(*this); });
  }

  // Read under the lock through wait(), or after the agent stopped.
  std::uint64_t connects_ = 0;
  std::uint64_t pulls_ = 0;       // the agent's
  std::uint64_t held_pulls_ = 0;  // the agent's pulls answered in Hold mode
  std::uint64_t served_ = 0;
  std::uint64_t completed_ = 0;
  std::uint64_t failed_ = 0;
  std::string first_failure_;
  Steady::time_point first_served_{};
  Steady::time_point last_complete_{};

 private:
  template <typename F>
  void note(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }

  FakeReply on_pull(const RecordedRequest& r) {
    if (for_reference(r)) return FakeReply::json(200, command_json("ref-" + std::to_string(reference_ids_++)));
    std::optional<FakeReply> reply;
    note([&] {
      ++pulls_;
      if (mode_ == PullMode::Serve && served_ < total_) {
        if (served_ == 0) first_served_ = Steady::now();
        reply = FakeReply::json(200, command_json("bench-" + std::to_string(++served_)));
      } else if (mode_ == PullMode::Hold) {
        ++held_pulls_;
        reply = FakeReply::with_status(204).after(hold_);
      } else {
        reply = FakeReply::with_status(204);
      }
    });
    return std::move(*reply);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  PullMode mode_ = PullMode::Quick204;
  std::chrono::milliseconds hold_;
  std::uint64_t total_;
  std::uint64_t reference_ids_ = 0;  // the server thread's only
  FakeGateway gw_;                   // last: its thread stops first
};

// ---- the reference client --------------------------------------------------

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The local file steps of one cycle, as the agent takes them: the note read
// (a small file, read whole) and the health file replaced through a
// temporary sibling and a rename, without a flush.
struct CycleFiles {
  fs::path note;
  fs::path health;
  fs::path health_tmp;
  std::string health_text;

  void run() const {
    char buffer[4096];
    const int in = ::open(note.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail("reference: cannot open " + note.string());
    while (::read(in, buffer, sizeof buffer) > 0) {
    }
    ::close(in);
    const int out = ::open(health_tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) fail("reference: cannot create " + health_tmp.string());
    if (::write(out, health_text.data(), health_text.size()) != static_cast<ssize_t>(health_text.size())) {
      fail("reference: cannot write " + health_tmp.string());
    }
    ::close(out);
    if (::rename(health_tmp.c_str(), health.c_str()) != 0) fail("reference: cannot rename to " + health.string());
  }
};

// N pull + complete pairs on one kept-alive connection, each after the
// cycle's file steps when `files` is given; the seconds taken.
double reference_round_trips(const std::string& base, std::uint64_t n, const CycleFiles* files = nullptr) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) fail("curl_easy_init failed");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Authorization: Bearer bench-capability-token");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  const std::string pull_url = base + "/devices/" + kReferenceDevice + "/commands/next?station=bench";
  const std::string outcome = R"({"response_payload":{"ok":true}})";
  const auto started = Steady::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (files != nullptr) files->run();
    body.clear();
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, pull_url.c_str());
    if (curl_easy_perform(easy) != CURLE_OK) fail("reference pull failed");
    const std::string marker = R"("id":")";
    const auto at = body.find(marker);
    if (at == std::string::npos) fail("reference pull without a command");
    const auto id_start = at + marker.size();
    const std::string id = body.substr(id_start, body.find('"', id_start) - id_start);
    const std::string complete_url = base + "/devices/" + kReferenceDevice + "/commands/" + id + "/complete";
    body.clear();
    curl_easy_setopt(easy, CURLOPT_URL, complete_url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, outcome.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(outcome.size()));
    if (curl_easy_perform(easy) != CURLE_OK) fail("reference complete failed");
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - started).count();
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return seconds;
}

// ---- the agent as a child process --------------------------------------------

class Agent {
 public:
  Agent(const Options& o, const fs::path& work, const std::string& gateway_url) : log_(work / "agent.log") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // The agent talks to the double directly; the rest is ours to set.
      if (lower == "http_proxy" || lower == "https_proxy" || lower == "all_proxy") continue;
      if (name == "ProgramData" || name == "NO_COLOR" || name.starts_with("VESK_") || name == "POLL_INTERVAL_MS" ||
          name == "MAX_IDLE_INTERVAL_MS") {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("ProgramData=" + work.string());
    env.push_back("NO_COLOR=1");
    env.push_back(std::string("DEVICE_ID=") + kDevice);
    env.push_back("DEVICE_REGISTER_TOKEN=bench-bootstrap-token");
    env.push_back("DROVANE_GATEWAY_URL=" + gateway_url);
    env.push_back("STATION=bench");
    env.push_back("PRINTER_MODE=artifact");
    env.push_back("PRINTER_DEVICE_PATH=" + (work / "artifacts").string());

    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = o.agent;
    std::string daemon = "daemon";
    char* argv[] = {program.data(), daemon.data(), nullptr};

    const int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) fail("cannot create " + log_.string());
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) fail("fork failed");
    if (pid_ == 0) {
      // Never outlive the bench.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      // The agent under measure gets nothing of the bench but its streams.
      ::close_range(3, ~0U, 0);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(log_fd);
  }

  ~Agent() { stop(); }

  pid_t pid() const { return pid_; }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The last lines of the agent's output, for a run that went wrong.
  std::string tail(std::size_t lines) const {
    std::ifstream in(log_);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
    return out;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// ---- printing -----------------------------------------------------------------

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

std::string mb(double kb) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MB", kb / 1024.0);
  return text;
}

void row(const std::string& figure, const std::string& value, const std::string& goal, const char* state) {
  std::printf("  %-44s %-18s %-22s %s\n", figure.c_str(), value.c_str(), goal.c_str(), state);
}

std::string fmt(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Requests the agent sent between two counts of the double's records, by
// method and route shape.
std::map<std::string, int> requests_by_route(const std::vector<RecordedRequest>& all, std::size_t from,
                                             std::size_t to) {
  std::map<std::string, int> out;
  for (std::size_t i = from; i < to && i < all.size(); ++i) {
    if (for_reference(all[i])) continue;
    // The device and command ids vary; the route does not.
    const std::string path = all[i].path();
    std::string shape;
    bool after_commands = false;
    for (std::size_t at = 1; at <= path.size();) {
      const std::size_t stop = std::min(path.find('/', at), path.size());
      const std::string segment = path.substr(at, stop - at);
      shape += '/';
      shape += segment == kDevice || (after_commands && segment != "next") ? std::string("*") : segment;
      after_commands = segment == "commands";
      at = stop + 1;
    }
    ++out[all[i].method + " " + shape];
  }
  return out;
}

// The agent's health file under its state folder: its size is the size the
// reference client writes. 0 when there is none.
std::uintmax_t health_file_size(const fs::path& work) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(work, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "health.json" && it->is_regular_file(ec)) return it->file_size(ec);
  }
  return 0;
}

struct MemorySample {
  std::string when;
  Memory m;
};

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
  using namespace vesk::bench;
  const Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  if (::access(o.agent.c_str(), X_OK) != 0) fail("the agent program " + o.agent + " is missing (make bench builds it)");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const fs::path work = o.dir / ("vesk-bench-agent-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);

  struct statfs where {};
  const bool on_tmpfs = ::statfs(work.c_str(), &where) == 0 && where.f_type == TMPFS_MAGIC;
  std::printf("the agent against the gateway double on loopback: %llu commands, idle window %llu s (pulls held "
              "%llu s), gateway unreachable %llu s; load average %s, %u logical processors; state folders in %s "
              "(%s)\n",
              static_cast<unsigned long long>(o.commands), static_cast<unsigned long long>(o.idle_s),
              static_cast<unsigned long long>(o.hold_s), static_cast<unsigned long long>(o.unreachable_s),
              load_average().c_str(), std::thread::hardware_concurrency(), o.dir.c_str(),
              on_tmpfs ? "tmpfs" : "not tmpfs: the file steps may wait on the disk");
  std::fflush(stdout);

  auto gateway = std::make_unique<Gateway>(o);

  Agent agent(o, work, gateway->base_url());
  const pid_t pid = agent.pid();
  auto give_up = [&](const std::string& why) {
    std::fprintf(stderr, "vesk_bench_agent: %s\n--- the agent's last output:\n%s", why.c_str(),
                 agent.tail(30).c_str());
    agent.stop();
    if (!o.keep_log) fs::remove_all(work);
    std::exit(1);
  };

  // Start: connected, and one quick empty pull at least; then a few seconds
  // for the start-up work to settle.
  if (!gateway->wait(30s, [](const Gateway& g) { return g.connects_ > 0 && g.pulls_ > 0; })) {
    give_up(agent.running() ? "the agent did not connect and pull within 30 s" : "the agent ended at start");
  }
  std::this_thread::sleep_for(3s);
  std::vector<MemorySample> memory;
  const auto start_usage = read_usage(pid);
  if (auto m = read_memory(pid)) memory.push_back({"after start", *m});

  // Round trip.
  const std::size_t before_round_trip = gateway->double_itself().requests().size();
  gateway->set_mode(PullMode::Serve);
  const auto usage_before_commands = read_usage(pid);
  const bool all_done = gateway->wait(std::chrono::seconds(60 + o.commands), [&o](const Gateway& g) {
    return g.completed_ + g.failed_ >= o.commands;
  });
  const auto usage_after_commands = read_usage(pid);
  const std::string commands_load = load_average();
  if (!all_done) give_up("the agent did not finish the commands in time");
  gateway->set_mode(PullMode::Hold);
  if (!gateway->wait(60s, [](const Gateway& g) { return g.held_pulls_ > 0; })) {
    give_up("the agent did not pull again after the commands");
  }
  const std::size_t after_round_trip = gateway->double_itself().requests().size();
  std::this_thread::sleep_for(1s);
  if (auto m = read_memory(pid)) memory.push_back({"after " + std::to_string(o.commands) + " commands", *m});

  // Idle window.
  const std::size_t before_idle = gateway->double_itself().requests().size();
  const auto idle_from = read_usage(pid);
  const auto idle_started = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_s));
  const auto idle_to = read_usage(pid);
  const double idle_s = std::chrono::duration<double>(Steady::now() - idle_started).count();
  const std::size_t after_idle = gateway->double_itself().requests().size();
  if (auto m = read_memory(pid)) memory.push_back({"after the idle window", *m});
  if (!idle_from || !idle_to) give_up("the agent ended during the idle window");

  const auto all_requests = gateway->double_itself().requests();
  std::uint64_t served = 0, completed = 0, failed = 0;
  std::string first_failure;
  double agent_s = 0;
  gateway->wait(0s, [&](const Gateway& g) {
    served = g.served_;
    completed = g.completed_;
    failed = g.failed_;
    first_failure = g.first_failure_;
    agent_s = std::chrono::duration<double>(g.last_complete_ - g.first_served_).count();
    return true;
  });

  // Unreachable: the double goes away, its port refuses connections.
  std::optional<ProcessUsage> unreachable_from, unreachable_to;
  if (o.unreachable_s > 0) {
    gateway.reset();
    unreachable_from = read_usage(pid);
    std::this_thread::sleep_for(std::chrono::seconds(o.unreachable_s));
    unreachable_to = read_usage(pid);
    if (auto m = read_memory(pid)) {
      memory.push_back({"after " + std::to_string(o.unreachable_s / 60) + " min unreachable", *m});
    }
  }
  const bool alive_at_end = agent.running();
  agent.stop();

  // The reference client once the agent has stopped, alone on the machine's
  // loopback: a warm-up, then the timed cycles, bare and with the file
  // steps, on a health file of the size the agent left.
  if (!gateway) gateway = std::make_unique<Gateway>(o);
  const std::uintmax_t health_size = std::max<std::uintmax_t>(health_file_size(work), 1);
  const fs::path reference_dir = work / "reference";
  fs::create_directories(reference_dir);
  CycleFiles files{reference_dir / "agent-degraded.json", reference_dir / "health.json",
                   reference_dir / "health.json.tmp", std::string(health_size, 'h')};
  std::ofstream(files.note) << R"({"degraded_reason":"none","message":"bench note","written_at":"2026-01-01T09:00:00Z"})";
  (void)reference_round_trips(gateway->base_url(), 50, &files);
  const std::string reference_load = load_average();
  const double reference_s = reference_round_trips(gateway->base_url(), o.commands, &files);
  const double bare_reference_s = reference_round_trips(gateway->base_url(), o.commands);

  // ---- round trip
  const double agent_rate = agent_s > 0 ? static_cast<double>(completed) / agent_s : 0;
  const double reference_rate = static_cast<double>(o.commands) / reference_s;
  const double bare_rate = static_cast<double>(o.commands) / bare_reference_s;
  const double ratio = agent_rate > 0 ? reference_rate / agent_rate : 0;
  const double bare_ratio = agent_rate > 0 ? bare_rate / agent_rate : 0;
  std::printf("\ncommand round trip: %llu operator.session.set commands served back to back; load average "
              "during the commands %s, during the reference %s\n",
              static_cast<unsigned long long>(o.commands), commands_load.c_str(), reference_load.c_str());
  row("figure", "value", "goal", "");
  row("agent: commands per second", fmt("%.0f /s", agent_rate), "", "");
  row("reference: cycles per second (with files)", fmt("%.0f /s", reference_rate), "", "");
  row("agent time / reference time", fmt("%.2f", ratio), fmt("<= %.1f", kRatioGoal),
      verdict(ratio > 0 && ratio <= kRatioGoal));
  row("reference: bare pairs per second", fmt("%.0f /s", bare_rate), "", "");
  row("agent time / bare pair time", fmt("%.2f", bare_ratio), "", "");
  std::printf("    the reference's file steps: read a %zu-byte note, replace a %zu-byte health file\n",
              static_cast<std::size_t>(fs::file_size(files.note)), files.health_text.size());
  if (usage_before_commands && usage_after_commands && completed > 0) {
    const UsageDelta used = usage_delta(*usage_before_commands, *usage_after_commands);
    const double cpu = used.cpu_ms;
    const long wakes = used.wakeups;
    const double per_command = static_cast<double>(wakes) / static_cast<double>(completed);
    row("wake-ups per command, all threads", fmt("%.1f", per_command), fmt("<= %.0f", kWakeupsPerCommandGoal),
        verdict(per_command <= kWakeupsPerCommandGoal));
    std::printf("    agent CPU per command %.3f ms, %.3f ms wall per command\n", cpu / static_cast<double>(completed),
                agent_s * 1e3 / static_cast<double>(completed));
    std::printf("    wake-ups per command by thread (tid name: voluntary+involuntary, CPU ms per command):");
    for (const auto& [tid, d] : thread_deltas(*usage_before_commands, *usage_after_commands)) {
      if (d.voluntary + d.involuntary == 0) continue;
      const double n = static_cast<double>(completed);
      std::printf(" %ld %s: %.1f+%.1f %.3f;", tid, d.name.c_str(), static_cast<double>(d.voluntary) / n,
                  static_cast<double>(d.involuntary) / n, d.cpu_ms / n);
    }
    std::printf("\n");
  }
  std::printf("    completed %llu, failed %llu of %llu served", static_cast<unsigned long long>(completed),
              static_cast<unsigned long long>(failed), static_cast<unsigned long long>(served));
  if (!first_failure.empty()) std::printf(" (first failure: %s)", first_failure.substr(0, 200).c_str());
  std::printf("\n    requests the agent made meanwhile:");
  for (const auto& [route, n] : requests_by_route(all_requests, before_round_trip, after_round_trip)) {
    std::printf(" %s x%d;", route.c_str(), n);
  }
  std::printf("\n");

  // ---- idle
  const double minutes = idle_s / 60.0;
  const double stat_cpu = (idle_to->stat_cpu_ms - idle_from->stat_cpu_ms) / minutes;
  const UsageDelta idle_used = usage_delta(*idle_from, *idle_to);
  const double sched_cpu = idle_used.cpu_ms / minutes;
  const long wakes = idle_used.wakeups;
  const double wakes_per_s = static_cast<double>(wakes) / idle_s;
  std::printf("\nidle cost: %.0f s connected, each pull held %llu s then answered 204\n", idle_s,
              static_cast<unsigned long long>(o.hold_s));
  row("figure", "value", "goal", "");
  row("CPU, user+system (/proc stat, 10 ms ticks)", fmt("%.1f ms/min", stat_cpu),
      fmt("<= %.0f ms/min", kIdleCpuGoalMsPerMinute), verdict(stat_cpu <= kIdleCpuGoalMsPerMinute));
  row("CPU, all threads (schedstat, ns)", fmt("%.2f ms/min", sched_cpu),
      fmt("<= %.0f ms/min", kIdleCpuGoalMsPerMinute), verdict(sched_cpu <= kIdleCpuGoalMsPerMinute));
  row("wake-ups, all threads (vol.+invol.)", fmt("%.2f /s", wakes_per_s), fmt("<= ~%.0f /s", kWakeupGoalPerSecond),
      verdict(wakes_per_s <= kWakeupGoalPerSecond));
  row("threads", std::to_string(idle_to->thread_count), "", "");
  std::printf("    wake-ups by thread (tid name: voluntary+involuntary, CPU ms):");
  for (const auto& [tid, d] : thread_deltas(*idle_from, *idle_to)) {
    if (d.voluntary + d.involuntary == 0) continue;
    std::printf(" %ld %s: %ld+%ld %.2f;", tid, d.name.c_str(), d.voluntary, d.involuntary, d.cpu_ms);
  }
  std::printf("\n    requests the agent made meanwhile:");
  for (const auto& [route, n] : requests_by_route(all_requests, before_idle, after_idle)) {
    std::printf(" %s x%d;", route.c_str(), n);
  }
  std::printf("\n");
  if (start_usage) {
    std::printf("    threads after start %d, at the end of the idle window %d\n", start_usage->thread_count,
                idle_to->thread_count);
  }
  if (idle_used.ended > 0) {
    std::printf("    %d thread(s) ended in the window (idle blocking-pool threads end after 10 s); their share of "
                "it is not counted\n",
                idle_used.ended);
  }

  // ---- memory
  std::printf("\nmemory (smaps_rollup)\n");
  row("figure", "RSS / PSS", "goal", "");
  std::uint64_t first_pss = 0, max_pss = 0, max_rss = 0, first_rss = 0;
  for (std::size_t i = 0; i < memory.size(); ++i) {
    const Memory& m = memory[i].m;
    if (i == 0) {
      first_pss = m.pss_kb;
      first_rss = m.rss_kb;
    }
    max_pss = std::max(max_pss, m.pss_kb);
    max_rss = std::max(max_rss, m.rss_kb);
    const bool met = m.pss_kb <= kPssGoalKb && m.rss_kb <= kRssGoalKb;
    row(memory[i].when, mb(static_cast<double>(m.rss_kb)) + " / " + mb(static_cast<double>(m.pss_kb)),
        "RSS <= 16 MB, PSS <= 8 MB", verdict(met));
    std::printf("      PSS anonymous %s, file-backed %s; private dirty %s; %d shared libraries mapped, %s of "
                "executable text\n",
                mb(static_cast<double>(m.pss_anon_kb)).c_str(), mb(static_cast<double>(m.pss_file_kb)).c_str(),
                mb(static_cast<double>(m.private_dirty_kb)).c_str(), m.shared_libraries,
                mb(static_cast<double>(m.text_kb)).c_str());
  }
  if (!memory.empty()) {
    const Memory& last = memory.back().m;
    const double growth_pss = static_cast<double>(last.pss_kb) - static_cast<double>(first_pss);
    const double growth_rss = static_cast<double>(last.rss_kb) - static_cast<double>(first_rss);
    row("growth across the run (last - first)", mb(growth_rss) + " / " + mb(growth_pss), "<= 1 MB",
        verdict(growth_pss <= kGrowthGoalKb && growth_rss <= kGrowthGoalKb));
  }
  if (o.unreachable_s == 0) {
    std::printf("    skipped in this run: the 10 min idle window and 10 min with the gateway unreachable (--long runs "
                "them)\n");
  } else if (unreachable_from && unreachable_to) {
    const double um = static_cast<double>(o.unreachable_s) / 60.0;
    const UsageDelta used = usage_delta(*unreachable_from, *unreachable_to);
    std::printf("    while unreachable: CPU %.2f ms/min (schedstat), %.2f wake-ups/s\n", used.cpu_ms / um,
                static_cast<double>(used.wakeups) / static_cast<double>(o.unreachable_s));
  }
  if (!alive_at_end) std::printf("    the agent had ENDED before the run was over\n");
  std::printf("    load average at the end: %s\n", load_average().c_str());

  if (o.keep_log) {
    std::printf("    the agent's output: %s\n", (work / "agent.log").c_str());
  } else {
    fs::remove_all(work);
  }
  curl_global_cleanup();
  return alive_at_end ? 0 : 1;
}
