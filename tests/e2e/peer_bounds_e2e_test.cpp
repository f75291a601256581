// What a peer sends, end to end: the real program against the gateway double
// (and the local model server's stand-in) that choose every size, with the
// agent's memory, its command times and the files and reports it writes
// watched from outside.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/core/reader.h"
#include "json/core/value.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-model-server/fake_model_server.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The resident memory of `pid` in bytes; nothing once it has gone.
std::optional<std::uint64_t> rss_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(4096, '\n');
  }
  return std::nullopt;
}

// The processor time `pid` has spent, user and system; zero once it has
// gone.
std::chrono::milliseconds cpu_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks: the fields are counted after it.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0ms;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(ticks > 0 ? ticks : 100));
}

// Samples a process's resident memory until stopped; the most seen.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            if (auto rss = rss_of(pid)) most_ = std::max<std::uint64_t>(most_, *rss);
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~RssWatch() { stop(); }
  std::uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> most_{0};
  std::thread thread_;
};

std::string operator_session(const std::string& id) {
  return pulled(id, "operator.session.set", R"({"operatorSessionId":"01HZX3N5W8K2Q7R9T4V6Y8B0CD"})");
}

class PeerBounds : public ::testing::Test {
 protected:
  std::filesystem::path tree() const { return dir.path() / "Vesk/HostAgent"; }

  // The sanitizer's quarantine keeps freed memory resident for a while; the
  // agent's own holding is what is watched here.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    extra.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                    "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0");
    return agent_env(dir.path(), gateway.base_url(), dir.path() / "artifacts", {}, std::move(extra));
  }

  TempDir dir;
  FakeGateway gateway;
};

// Distinct commands whose ids of 4,000,000 characters no report can carry
// (no request line may be that long): each outcome is given up, held by its
// id's digest. The agent's memory stays within a few tens of MB of where it
// started, the kept outcomes' file within its cap, and each command takes
// about the time the first did: the last of them, and an ordinary command
// offered after them, no longer than the first long one and the ordinary
// ones before.
TEST_F(PeerBounds, LongIdsWhoseReportsCannotLandLeaveMemoryAndCommandTimesBounded) {
  const int kLong = 8;
  const std::size_t kIdChars = 4'000'000;
  struct Pulls {
    std::mutex mu;
    std::vector<std::string> bodies;
    std::vector<Clock::time_point> at;
    std::vector<std::chrono::milliseconds> cpu;  // the agent's, at each pull
    std::atomic<pid_t> agent{0};
  };
  auto pulls = std::make_shared<Pulls>();
  pulls->bodies.push_back(operator_session("plain-1"));
  pulls->bodies.push_back(operator_session("plain-2"));
  for (int i = 0; i < kLong; ++i) {
    pulls->bodies.push_back(
        operator_session(std::string(kIdChars - 3, static_cast<char>('a' + i)) + std::to_string(100 + i)));
  }
  pulls->bodies.push_back(operator_session("plain-after"));
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"command_execute"})));
  gateway.route("GET", kPull, Responder([pulls](const RecordedRequest&) {
                  std::lock_guard lock(pulls->mu);
                  const std::size_t n = pulls->at.size();
                  pulls->at.push_back(Clock::now());
                  pulls->cpu.push_back(pulls->agent > 0 ? cpu_of(pulls->agent) : 0ms);
                  if (n >= pulls->bodies.size()) return FakeReply::with_status(204);
                  return FakeReply::json(200, pulls->bodies[n]);
                }));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", kComplete, FakeReply::with_status(200));

  AgentProcess agent({"daemon"}, env());
  pulls->agent = agent.pid();
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", "/devices/*/commands/plain-2/complete", 1, 20s)) << agent.err();
  const std::uint64_t start = rss_of(agent.pid()).value_or(0);
  RssWatch watch(agent.pid());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", "/devices/*/commands/plain-after/complete", 1, 120s))
      << agent.out().substr(0, 4000) << agent.err();
  const std::uint64_t most = watch.stop();
  EXPECT_LT(most, start + (48ull << 20)) << "started at " << start / 1024 << " KiB, rose to " << most / 1024 << " KiB";

  // The processor time the agent spends from each pull to the next is one
  // command's: the first long one's (its id read, its run recorded, its
  // outcome kept) bounds the later ones', however many outcomes are kept by
  // then. Processor time, not the clock's: tests running beside this one
  // stretch the latter.
  std::lock_guard lock(pulls->mu);
  ASSERT_GE(pulls->at.size(), static_cast<std::size_t>(kLong + 3));
  auto took = [&](std::size_t pull) { return pulls->cpu[pull + 1] - pulls->cpu[pull]; };
  const auto first_long = took(2);
  for (std::size_t pull = 3; pull < static_cast<std::size_t>(kLong + 2); ++pull) {
    EXPECT_LT(took(pull), first_long * 3 + 500ms) << "long command " << pull - 2 << " took " << took(pull).count()
                                                  << " ms of processor time, the first " << first_long.count() << " ms";
  }
  const auto kept = tree() / "unreported-outcomes.json";
  ASSERT_TRUE(std::filesystem::exists(kept));
  EXPECT_LE(std::filesystem::file_size(kept), 32ull << 20);
  agent.stop();
  EXPECT_LT(agent.out().size(), 4'000'000u) << "a log line holds a whole id";
}

// Any local user may listen on the model servers' ports: listings of 200,000
// models from both leave the agent's memory within a few tens of MB of where
// it was before it read them, and a state report of each server's first
// models with the total beside them.
TEST_F(PeerBounds, ListingsOfTwoHundredThousandModelsLeaveMemoryAndTheReportBounded) {
  const std::size_t n = 200'000;
  std::string tags = R"({"models":[)";
  std::string data = R"({"data":[)";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string sep = i == 0 ? "" : ",";
    tags += sep + R"({"name":"m)" + std::to_string(i) + R"("})";
    data += sep + R"({"id":"v)" + std::to_string(i) + R"("})";
  }
  tags += "]}";
  data += "]}";
  FakeModelServer models;
  // Late enough to see the agent's memory before it reads them.
  models.serve(ModelRoute::Tags, FakeReply::json(200, tags).after(1500ms));
  models.serve(ModelRoute::Ps, FakeReply::json(200, R"({"models":[]})"));
  models.serve(ModelRoute::Models, FakeReply::json(200, data));
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"command_execute"})));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env({"OLLAMA_HOST=" + models.base_url(), "VESK_MLX_VLM_BASE_URL=" + models.base_url()}));
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 1, 20s)) << agent.err();
  std::this_thread::sleep_for(500ms);
  const std::uint64_t start = rss_of(agent.pid()).value_or(0);
  RssWatch watch(agent.pid());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", "/devices/state", 1, 60s)) << agent.out().substr(0, 4000);
  const std::uint64_t most = watch.stop();
  EXPECT_LT(most, start + (48ull << 20)) << "started at " << start / 1024 << " KiB, rose to " << most / 1024 << " KiB";

  const std::string body = gateway.requests_to("POST", "/devices/state")[0].body;
  EXPECT_LT(body.size(), 64u * 1024);
  auto report = json::parse(body);
  ASSERT_TRUE(report.ok()) << body.substr(0, 400);
  ASSERT_NE(report->find("localModelsTotal"), nullptr) << body.substr(0, 400);
  EXPECT_EQ(report->find("localModelsTotal")->as_uint(), 2 * n);
  EXPECT_EQ(report->find("localModels")->as_array().size(), 128u);
  agent.stop();
}

}  // namespace
}  // namespace vesk::testing
