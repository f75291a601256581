// What a peer sends, end to end: the real program against the gateway double
// (and the local model server's stand-in) that choose every size, with the
// agent's memory, its command times and the files and reports it writes
// watched from outside.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/digest/digest.h"
#include "json/core/reader.h"
#include "json/core/value.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-model-server/fake_model_server.h"
#include "tests/support/process_cost.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// Three recursive watch roots, each with a state file of 120,000 shipped
// files (the trees hold one image each, so a pass is quick; the states are
// what the agent keeps). After the scan that reads them, the agent's
// resident memory stays within the process's budget above where it started,
// not three states' worth (some 200 MB before), and its peak within one
// state more. A change under the first root, read again after the others,
// is still uploaded.
// A suite of its own: its state reads take minutes under the sanitizers,
// which beside the other cases would pass ctest's limit for one suite.
class PeerBoundsDriveRoots : public PeerBounds {};

TEST_F(PeerBoundsDriveRoots, ThreeDriveRootsOfLargeStatesKeepTheirStatesWithinOneBudgetTogether) {
  namespace fs = std::filesystem;
  constexpr int kEntries = 120000;
  const fs::path journal = tree() / "project-drive-journal";
  fs::create_directories(journal);
  fs::permissions(tree(), fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(journal, fs::perms::owner_all, fs::perm_options::replace);
  std::string roots;
  for (const std::string id : {"r1", "r2", "r3"}) {
    const fs::path root = dir.path() / ("drive-" + id);
    fs::create_directories(root);
    const std::string content = "image of " + id;
    std::ofstream(root / "a.png", std::ios::binary) << content;
    struct stat st {};
    ASSERT_EQ(::stat((root / "a.png").c_str(), &st), 0);
    const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    std::ofstream state(journal / ("state-demo-" + id + ".json"), std::ios::binary);
    state << R"({"shipped":{"a.png":{"relative_path":"a.png","sha256":")" << sha256_hex(content)
          << R"(","size_bytes":)" << content.size() << R"(,"last_seen_mtime_ms":)" << mtime
          << R"(,"shipped_at_ms":1700000000000})";
    char name[64];
    for (int i = 0; i < kEntries; ++i) {
      std::snprintf(name, sizeof name, "photos/2024/%02d/IMG_%06d.jpg", i % 12 + 1, i);
      state << ",\"" << name << R"(":{"relative_path":")" << name << R"(","sha256":")" << sha256_hex(std::string(name))
            << R"(","size_bytes":)" << 1000 + i << R"(,"last_seen_mtime_ms":)" << 1700000000000LL + i
            << R"(,"shipped_at_ms":1700000000000})";
    }
    state << "}}";
    ASSERT_TRUE(state.good());
    state.close();
    fs::permissions(journal / ("state-demo-" + id + ".json"), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    if (!roots.empty()) roots += ",";
    roots += R"({"rootId":")" + id + R"(","path":")" + root.string() +
             R"(","permissions":["watch"],"recursive":true,"debounceMs":250})";
  }
  const std::string carrier =
      R"({"moduleId":"vesk.file-watch","version":"1.0.0","origin":"platform","projectId":"demo",)"
      R"("moduleConfig":{"roots":[)" + roots + "]}}";
  gateway.route("POST", kConnect,
                FakeReply::json(200, connect_reply_opening({"project_drive"}, R"(,"desired_modules":[)" + carrier +
                                                                                  R"(],"module_set_revision":1)")));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/events", FakeReply::with_status(204));
  route_drive_uploads(gateway);
  AgentProcess agent({"daemon"}, env({"VESK_DOCTOR_DISABLED=1", "KERNEL_BASE_URL=" + gateway.base_url()}));

  // The scan at the start comes before the module set; the next one, a
  // minute later, reads the three states one after another (under the
  // sanitizer, tens of seconds each): it is over once the agent rests.
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 1, 30s));
  std::this_thread::sleep_for(5s);
  if (!restart_peak_resident_of(agent.pid())) GTEST_SKIP() << "the kernel does not let the peak start over";
  const std::uint64_t start = resident_bytes_of(agent.pid()).value_or(0);
  ASSERT_GT(start, 0u);
  // At rest: under 250 ms of processor time in 5 s, counted by the kernel,
  // so a loaded machine that stretches the passes is waited for.
  const auto comes_to_rest = [&](std::chrono::seconds within) {
    const auto rest_by = Clock::now() + within;
    for (auto before = processor_time_of(agent.pid());;) {
      std::this_thread::sleep_for(5s);
      const auto now = processor_time_of(agent.pid());
      if (now - before < 250ms) return true;
      before = now;
      if (Clock::now() > rest_by) return false;
    }
  };
  std::this_thread::sleep_for(100s);
  ASSERT_TRUE(comes_to_rest(300s)) << "the agent did not come to rest after reading the states";
  EXPECT_TRUE(gateway.requests_to("POST", "/api/p/*/project-drive/sessions/mint").empty());

  // The first root changes after the states were read: it is uploaded at
  // the two scans that follow (seen by its walk, which its kept digests let
  // read no state, then settled), its state alone read again, for the
  // upload; the other roots' states are not read again.
  std::ofstream(dir.path() / "drive-r1/a.png", std::ios::binary) << "image of r1, changed";
  const auto changed = Clock::now();
  EXPECT_TRUE(gateway.wait_for_requests_to("POST", "/api/p/*/project-drive/finalize", 1, 240s))
      << agent.out() << agent.err();
  const auto uploaded_in = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - changed);
  const auto minted = gateway.requests_to("POST", "/api/p/*/project-drive/sessions/mint");
  EXPECT_EQ(minted.size(), 1u);
  if (!minted.empty()) EXPECT_NE(minted[0].body.find("a.png"), std::string::npos);

  // Every pass is over: the uploading one stores its state and ends (on a
  // loaded machine its state's read and store take longer than on a quiet
  // one, and what it holds until then is no measure of what is kept).
  std::this_thread::sleep_for(15s);
  ASSERT_TRUE(comes_to_rest(300s)) << "the agent did not come to rest after the upload";
  const std::uint64_t peak = peak_resident_bytes_of(agent.pid()).value_or(0);
  const std::uint64_t after = resident_bytes_of(agent.pid()).value_or(0);
  std::printf("three drive roots of %d entries: resident %llu MB at the start, %llu MB after, peak %llu MB; "
              "the change uploaded in %lld s\n",
              kEntries, static_cast<unsigned long long>(start >> 20), static_cast<unsigned long long>(after >> 20),
              static_cast<unsigned long long>(peak >> 20), static_cast<long long>(uploaded_in.count()));
  RecordProperty("drive_roots_start_bytes", std::to_string(start));
  RecordProperty("drive_roots_after_bytes", std::to_string(after));
  RecordProperty("drive_roots_peak_bytes", std::to_string(peak));
  // The states were read: the scan visited the roots. Three states kept
  // hold some 200 MB; one read at a time peaks at one state above the rest.
  // Once the passes are over the agent holds the roots' digests (some 6 MB)
  // above where it started; under the sanitizers their shadow and the
  // allocator's pages of the reads come on top (some 30 MB whatever the
  // agent hands back). Digests of 32 bytes held 42-43 MB.
  EXPECT_GT(peak, start + (16u << 20));
  EXPECT_LT(after, start + (40u << 20));
  EXPECT_LT(peak, start + (64u << 20) + (64u << 20));
}

// Distinct commands whose ids of 4,000,000 characters no report could carry
// (no request line may be that long; an id is a short text): each is
// refused as its id is read, a failed pull, never run, reported or kept.
// The agent's memory stays within a few tens of MB of where it started, no
// line it writes holds an id, and an ordinary command offered after them
// runs.
TEST_F(PeerBounds, LongIdsAreRefusedAsTheyAreReadLeavingMemoryBounded) {
  const int kLong = 8;
  const std::size_t kIdChars = 4'000'000;
  struct Pulls {
    std::mutex mu;
    std::vector<std::string> bodies;
    std::size_t served = 0;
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
                  const std::size_t n = pulls->served++;
                  if (n >= pulls->bodies.size()) return FakeReply::with_status(204);
                  return FakeReply::json(200, pulls->bodies[n]);
                }));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", "/devices/*/commands/plain-2/complete", 1, 20s)) << agent.err();
  const std::uint64_t start = resident_bytes_of(agent.pid()).value_or(0);
  RssPeakWatch watch(agent.pid());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", "/devices/*/commands/plain-after/complete", 1, 120s))
      << agent.out().substr(0, 4000) << agent.err().substr(0, 4000);
  const std::uint64_t most = watch.stop();
  EXPECT_LT(most, start + (48ull << 20)) << "started at " << start / 1024 << " KiB, rose to " << most / 1024 << " KiB";

  EXPECT_EQ(gateway.requests_to("POST", kComplete).size(), 3u);
  EXPECT_TRUE(gateway.requests_to("POST", kFail).empty());
  agent.stop();
  const std::string said = agent.out() + agent.err();
  EXPECT_LT(said.size(), 4'000'000u) << "a log line holds a whole id";
  std::size_t refused = 0;
  for (std::size_t at = 0; (at = said.find("pull error: json error: field `id` is longer than 255 bytes", at)) !=
                           std::string::npos;
       ++at) {
    ++refused;
  }
  EXPECT_EQ(refused, static_cast<std::size_t>(kLong)) << said.substr(0, 4000);
}

// A large print, a large print refused by its validation and a large
// command refused as another device's: once each is answered, what it held
// is handed back, the agent resident within a few MB of where it was after
// a small command (each kept some 31-34 MB until a later command ran). The
// margin is 16 MB: under the sanitizers a large print alone leaves 7-9 MB
// of shadow and allocator pages resident, whatever the agent hands back.
TEST_F(PeerBounds, LargePrintsAndRefusalsLeaveLittleHeldOnceAnswered) {
  // Each answer within the pull's bounds (4 MiB, 262,144 values), made of
  // many small values: the parsed command costs many times its bytes.
  std::string lines;
  for (int i = 0; i < 40'000; ++i) lines += (i == 0 ? "" : ",") + std::string(R"({"action":"line","value":"x"})");
  std::string pad;
  for (int i = 0; i < 200'000; ++i) pad += (i == 0 ? "\"" : ",\"") + std::string(10, 'p') + "\"";
  struct Case {
    const char* name;
    std::string kind;
    std::string payload;
    const char* reported;
  };
  const Case cases[] = {
      {"print", "print.escpos", "[" + lines + "]", kComplete},
      {"print refused", "print.escpos", "[" + lines + R"(,{"action":"unknown"}])", kFail},
      {"refused", "operator.session.set", R"({"deviceId":"another","operatorSessionId":null,"pad":[)" + pad + "]}",
       kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    FakeGateway gw;
    auto pulls = std::make_shared<std::atomic<int>>(0);
    const std::string large = pulled("large-1", c.kind, c.payload);
    gw.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"print_agent", "command_execute"})));
    gw.route("GET", kPull, Responder([pulls, large](const RecordedRequest&) {
               const int n = ++*pulls;
               if (n == 1) return FakeReply::json(200, operator_session("small-1"));
               if (n == 4) return FakeReply::json(200, large);
               return FakeReply::with_status(204);
             }));
    gw.route("POST", "/devices/state", FakeReply::with_status(204));
    gw.route("POST", kFail, FakeReply::with_status(200));
    gw.route("POST", kComplete, FakeReply::with_status(200));
    const char* asan = std::getenv("ASAN_OPTIONS");
    AgentProcess agent({"daemon"},
                       agent_env(state.path(), gw.base_url(), state.path() / "artifacts",
                                 {"VESK_DOCTOR_DISABLED=1",
                                  std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                                      "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                                      "allocator_release_to_os_interval_ms=0"}));
    ASSERT_TRUE(gw.wait_for_requests_to("POST", "/devices/*/commands/small-1/complete", 1, 30s))
        << agent.out().substr(0, 4000) << agent.err();
    ASSERT_TRUE(gw.wait_for_requests_to("GET", kPull, 3, 30s));
    const std::uint64_t before = resident_bytes_of(agent.pid()).value_or(0);
    const std::string answered = std::string("/devices/*/commands/large-1/") + (std::string_view(c.reported) == kFail ? "fail" : "complete");
    ASSERT_TRUE(gw.wait_for_requests_to("POST", answered, 1, 60s)) << agent.out().substr(0, 4000) << agent.err();
    std::this_thread::sleep_for(3s);
    const std::uint64_t after = resident_bytes_of(agent.pid()).value_or(0);
    std::printf("%s: resident %llu KiB before, %llu KiB once answered\n", c.name,
                static_cast<unsigned long long>(before >> 10), static_cast<unsigned long long>(after >> 10));
    EXPECT_LT(after, before + (16ull << 20));
  }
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
  const std::uint64_t start = resident_bytes_of(agent.pid()).value_or(0);
  RssPeakWatch watch(agent.pid());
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

// A kept outcomes' file as the agent writes it of a module's query results
// during a report outage: 60 kept outcomes of 130,000 small values each
// (15.6 MB, within the budget). The start reads it line by line, holding
// each outcome as its text: the agent rises a few tens of MB above an agent
// that starts with none, and holds no more than that once it has started.
TEST_F(PeerBounds, KeptOutcomesOfManySmallValuesLoadWithinTensOfMegabytesAndAreGivenBack) {
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"command_execute"})));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  // The outage goes on: every outcome stays kept.
  gateway.route("POST", kComplete, FakeReply::with_status(503, "busy"));

  std::uint64_t baseline = 0;
  {
    AgentProcess agent({"daemon"}, env());
    ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 1, 30s)) << agent.err();
    std::this_thread::sleep_for(2s);
    baseline = resident_bytes_of(agent.pid()).value_or(0);
    agent.stop();
  }
  ASSERT_GT(baseline, 0u);

  std::string values = "[";
  for (int i = 0; i < 130'000; ++i) values += i == 0 ? "0" : ",0";
  values += "]";
  std::string file = "{\"unreported\":\"vesk.unreported-outcomes/v2\"}\n";
  for (int i = 0; i < 60; ++i) {
    file += R"({"op":"kept","command_id":"q)" + std::to_string(i) + R"(","report":{"completed":true,"result":)" +
            values + R"(,"error":"","terminal":false,"with_payload":false,"response_payload":null}})" + "\n";
  }
  ASSERT_GT(file.size(), 15'000'000u);
  const auto kept = tree() / "unreported-outcomes.json";
  {
    std::ofstream out(kept, std::ios::binary | std::ios::trunc);
    out << file;
  }
  ::chmod(kept.c_str(), 0600);

  const std::size_t connects = gateway.requests_to("POST", kConnect).size();
  AgentProcess agent({"daemon"}, env());
  RssPeakWatch watch(agent.pid());
  ASSERT_TRUE(agent.wait_for_output("kept outcomes loaded", 240s)) << agent.out().substr(0, 4000) << agent.err();
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, connects + 1, 120s))
      << agent.out().substr(0, 4000) << agent.err();
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", "/devices/*/commands/q0/complete", 1, 120s))
      << agent.out().substr(0, 4000);
  std::this_thread::sleep_for(3s);
  const std::uint64_t most = watch.stop();
  const std::uint64_t after = resident_bytes_of(agent.pid()).value_or(0);
  EXPECT_LT(most, baseline + (96ull << 20)) << "an agent with none " << baseline / 1024 << " KiB, this one rose to "
                                            << most / 1024 << " KiB";
  EXPECT_LT(after, baseline + (64ull << 20)) << "an agent with none " << baseline / 1024 << " KiB, this one holds "
                                             << after / 1024 << " KiB";
  agent.stop();
}

// Fourteen completed inferences of 2 MB each whose reports met an outage:
// past the kept outcomes' budget the oldest kept ones are given up (a few
// hundred bytes each) rather than the given-up ones forgotten, so when the
// gateway is back and offers each command again whose outcome it lacks,
// every one is answered with its outcome, none as lost: a given-up one as a
// failure saying its result was not kept, never as a success without it.
TEST_F(PeerBounds, LargeOutcomesOfferedAgainAfterAnOutageAreEachAnsweredNoneLostNoneAsAnEmptySuccess) {
  const int kInfers = 14;
  FakeModelServer models;
  models.serve(ModelRoute::Tags, FakeReply::json(200, R"({"models":[{"name":"llama3:latest","size":42}]})"));
  models.serve(ModelRoute::Ps, FakeReply::json(200, R"({"models":[{"name":"llama3:latest"}]})"));
  models.serve(ModelRoute::Chat, FakeReply::json(200, R"({"message":{"content":")" + std::string(2'000'000, 'a') +
                                                          R"("},"eval_count":1})"));
  models.serve(ModelRoute::Models, FakeReply::with_status(503));
  auto infer = [](int i) {
    return pulled("i" + std::to_string(i), "llm.model.infer",
                  R"({"requestId":"r1","runtime":"ollama","modelId":"llama3",)"
                  R"("messages":[{"role":"user","content":"hello"}]})");
  };
  struct Gate {
    std::mutex mu;
    bool back = false;          // the outage is over
    std::set<std::string> taken;  // ids whose outcome the gateway took since
    std::map<std::string, int> offered;
    // Every report the gateway took once back, as it took it: a report
    // answered 503 is still in flight when the outage ends, so counting the
    // recorded requests from a mark would count it too.
    std::vector<RecordedRequest> took;
  };
  auto gate = std::make_shared<Gate>();
  std::vector<FakeReply> first{FakeReply::json(200, pulled("s1", "llm.model.serve",
                                                           R"({"runtime":"ollama","modelId":"llama3"})"))};
  for (int i = 1; i <= kInfers; ++i) first.push_back(FakeReply::json(200, infer(i)));
  auto script = std::make_shared<std::vector<FakeReply>>(std::move(first));
  auto pulls = std::make_shared<std::size_t>(0);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"llm_model"})));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("GET", kPull, Responder([gate, script, pulls, infer](const RecordedRequest&) {
                  std::lock_guard lock(gate->mu);
                  if (!gate->back) {
                    if (*pulls < script->size()) return (*script)[(*pulls)++];
                    return FakeReply::with_status(204);
                  }
                  // Back: each command whose outcome it lacks is offered
                  // again, once.
                  for (int i = 1; i <= kInfers; ++i) {
                    const std::string id = "i" + std::to_string(i);
                    if (gate->taken.count(id) == 0 && gate->offered[id] == 0) {
                      ++gate->offered[id];
                      return FakeReply::json(200, infer(i));
                    }
                  }
                  return FakeReply::with_status(204);
                }));
  auto answered = [gate](const RecordedRequest& request) {
    std::lock_guard lock(gate->mu);
    if (!gate->back) return FakeReply::with_status(503, "busy");
    const std::string path = request.path();
    const std::size_t at = path.find("/commands/") + 10;
    gate->taken.insert(path.substr(at, path.find('/', at) - at));
    gate->took.push_back(request);
    return FakeReply::with_status(200);
  };
  gateway.route("POST", kComplete, Responder(answered));
  gateway.route("POST", kFail, Responder(answered));

  AgentProcess agent({"daemon"}, env({"OLLAMA_HOST=" + models.base_url(), "VESK_MLX_VLM_BASE_URL=" + models.base_url()}));
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", "/devices/*/commands/i" + std::to_string(kInfers) + "/complete", 1,
                                           180s))
      << agent.out().substr(0, 4000) << agent.err();
  std::this_thread::sleep_for(1s);
  {
    std::lock_guard lock(gate->mu);
    gate->back = true;
  }
  const auto deadline = Clock::now() + 120s;
  for (;;) {
    {
      std::lock_guard lock(gate->mu);
      if (gate->taken.size() >= static_cast<std::size_t>(kInfers)) break;
    }
    ASSERT_LT(Clock::now(), deadline) << agent.out().substr(0, 8000);
    std::this_thread::sleep_for(100ms);
  }
  // Each is answered once after the outage: with its result, or, when the
  // result had to be dropped, as a failure saying the command completed and
  // its result was not kept; never as a success without its result.
  std::vector<RecordedRequest> took;
  {
    std::lock_guard lock(gate->mu);
    took = gate->took;
  }
  std::map<std::string, int> answered_after;
  int not_kept = 0;
  for (const RecordedRequest& report : took) {
    const std::string path = report.path();
    const std::string command = path.substr(0, path.rfind('/'));
    ++answered_after[command];
    if (path.ends_with("/complete")) {
      const Result<json::Value> body = json::parse(report.body);
      ASSERT_TRUE(body.ok()) << report.body.substr(0, 200);
      const json::Value* payload = body->find("response_payload");
      EXPECT_TRUE(payload != nullptr && !payload->is_null()) << path << " completed without its result";
      continue;
    }
    EXPECT_EQ(report.body.find("outcome-lost"), std::string::npos) << path << " " << report.body;
    EXPECT_NE(report.body.find("outcome-not-kept: this command completed on this device and its result was not kept"),
              std::string::npos)
        << report.body;
    ++not_kept;
  }
  EXPECT_GT(not_kept, 0) << "no outcome had to be given up: the budget was not met";
  for (int i = 1; i <= kInfers; ++i) {
    EXPECT_EQ(answered_after["/devices/dev-e2e/commands/i" + std::to_string(i)], 1) << "i" << i;
  }
  EXPECT_EQ(models.requests(ModelRoute::Chat).size(), static_cast<std::size_t>(kInfers)) << "an inference ran twice";
  agent.stop();
}

// A gateway whose every pull offers an operator.session.set for another
// device, its id 200 control characters (each written as a four-byte
// escape) and the device's id 1,000 characters: each is refused, and the
// lines that causes are charged to the gateway's share of the log, so over
// twelve seconds the agent writes at most about two windows' budget (200 KiB
// each), and says what it left out.
TEST_F(PeerBounds, RefusedCommandsFloodingTheLogWriteAtMostTheGatewaysShare) {
  std::string id;
  for (int i = 0; i < 200; ++i) id += "\\u0001";
  const std::string body = pulled(id, "operator.session.set",
                                  R"({"deviceId":")" + std::string(1000, 'z') + R"(","operatorSessionId":null})");
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"command_execute"})));
  gateway.route("GET", kPull, FakeReply::json(200, body));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", kComplete, FakeReply::with_status(200));

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kFail, 3, 30s)) << agent.out().substr(0, 4000) << agent.err();
  const std::size_t fails_before = gateway.requests_to("POST", kFail).size();
  const std::size_t written_before = agent.out().size() + agent.err().size();
  std::this_thread::sleep_for(12s);
  const std::size_t written = agent.out().size() + agent.err().size() - written_before;
  const std::size_t refused = gateway.requests_to("POST", kFail).size() - fails_before;
  ASSERT_GT(refused, 50u) << "too few commands to judge";
  EXPECT_LT(written, 2 * 200u * 1024 + 64u * 1024) << refused << " refusals wrote " << written << " bytes";
  agent.stop();
  // Lines were left out, and said so, only where they came to the share: on
  // a slow or busy machine the refusals may come too slowly to reach 200 KiB
  // in a window (each line is about 600 bytes), and then nothing is left out.
  if (written >= 190u * 1024) {
    EXPECT_NE(agent.out().find("gateway log budget exceeded"), std::string::npos) << agent.out().substr(0, 4000);
  }
}

// Print jobs the print handler refuses, one at every pull, each of its own
// id and naming an action of 8,000 characters no printer knows: the
// handler's "payload validation failed: unknown variant …" (a line of 8 KiB,
// cut there) is the gateway's doing as much as the refusal is, and is
// charged to the gateway's share of the log with it, so over twelve seconds
// the agent writes at most about two windows' budget, even at the few jobs
// a second the command floor lets through.
TEST_F(PeerBounds, RefusedPrintJobsWriteAtMostTheGatewaysShareOfTheLog) {
  const std::string actions = R"([{"action":")" + std::string(8000, 'q') + R"("}])";
  auto pulls = std::make_shared<std::atomic<int>>(0);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"print_agent"})));
  gateway.route("GET", kPull, Responder([pulls, actions](const RecordedRequest&) {
                  return FakeReply::json(200, pulled("p" + std::to_string(++*pulls), "print.escpos", actions));
                }));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", kComplete, FakeReply::with_status(200));

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kFail, 3, 30s)) << agent.out().substr(0, 4000) << agent.err();
  ASSERT_NE(agent.out().find("payload validation failed: unknown variant"), std::string::npos)
      << agent.out().substr(0, 4000);
  const std::size_t fails_before = gateway.requests_to("POST", kFail).size();
  const std::size_t written_before = agent.out().size() + agent.err().size();
  std::this_thread::sleep_for(12s);
  const std::size_t written = agent.out().size() + agent.err().size() - written_before;
  const std::size_t refused = gateway.requests_to("POST", kFail).size() - fails_before;
  ASSERT_GT(refused, 30u) << "too few jobs to judge";
  EXPECT_LT(written, 2 * 200u * 1024 + 64u * 1024) << refused << " refusals wrote " << written << " bytes";
  agent.stop();
}

}  // namespace
}  // namespace vesk::testing
