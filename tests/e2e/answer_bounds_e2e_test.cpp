// What the gateway's answers may cost, end to end: the real program against
// a gateway double whose connect replies, module sets and commands are as
// heavy in values as their bytes allow, with the agent's processor time,
// its memory and the policy cache it leaves watched from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_process.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/process_cost.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

// `count` zeros as the elements of one array, nested in `depth` arrays.
std::string zeros(std::size_t count, std::size_t depth = 1) {
  std::string out(depth, '[');
  out.reserve(depth * 2 + count * 2);
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "0" : ",0";
  out.append(depth, ']');
  return out;
}

// A connect reply opening the home project "demo" whose policy carries
// `extra` as its free member.
std::string connect_reply_with_extra(const std::string& extra) {
  return R"({"session_id":"s1","capability_token":"cap-1","project_id":"demo",)"
         R"("policy_status_by_project":{"demo":"ok"},)"
         R"("policy_by_project":{"demo":{"schemaVersion":"v1","deviceType":"pos","policyRevision":"r1",)"
         R"("capabilities":{"command_execute":{"consentMode":"auto_accept"}},"extra":{"x":)" +
         extra + "}}}}";
}

const std::string kDigest(64, 'a');

class AnswerBounds : public ::testing::Test {
 protected:
  std::filesystem::path tree() const { return dir.path() / "Vesk/HostAgent"; }

  // The sanitizer's quarantine keeps freed memory resident for a while; the
  // agent's own holding is what is watched here. `first` overrides the
  // settings that follow it.
  std::vector<std::string> env(std::vector<std::string> first = {}) const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return agent_env(dir.path(), gateway.base_url(), dir.path() / "artifacts",
                     {"VESK_DOCTOR_DISABLED=1",
                      std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                          "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                          "allocator_release_to_os_interval_ms=0"},
                     std::move(first));
  }

  // `heavy` at every cycle: in the connect reply at every reconnect (each
  // pull refused with 401), or in the module set at every module.reconcile
  // doorbell (one at every pull).
  void serve_heavy(bool connect, const std::string& heavy) {
    auto doorbells = std::make_shared<std::atomic<int>>(0);
    if (connect) {
      gateway.script("POST", kConnect,
                     {FakeReply::json(200, connect_reply_opening({"command_execute"})),
                      FakeReply::json(200, connect_reply_with_extra(heavy))});
      gateway.route("GET", kPull, FakeReply::with_status(401));
    } else {
      gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"command_execute"})));
      gateway.route("GET", kPull, Responder([doorbells](const RecordedRequest&) {
                      const int n = ++*doorbells;
                      return FakeReply::json(200, pulled("bell-" + std::to_string(n), "module.reconcile",
                                                         R"({"setRevision":)" + std::to_string(n + 1) +
                                                             R"(,"setDigest":")" + kDigest + R"("})"));
                    }));
      gateway.route("GET", "/devices/*/module-set",
                    FakeReply::json(200, R"({"revision":2,"set_digest":")" + kDigest + R"(","desired_modules":[],"x":)" +
                                             heavy + "}"));
    }
    gateway.route("POST", "/devices/state", FakeReply::with_status(204));
    gateway.route("POST", kComplete, FakeReply::with_status(200));
  }

  // The processor time the agent is charged over `window` once it is in
  // its steady state (after `settle`), and the most memory it held above
  // where it stood then.
  struct Cost {
    std::chrono::milliseconds processor;
    std::uint64_t memory_growth;
  };
  static Cost cost_over(const AgentProcess& agent, std::chrono::seconds settle, std::chrono::seconds window) {
    std::this_thread::sleep_for(settle);
    const std::uint64_t start = resident_bytes_of(agent.pid()).value_or(0);
    RssPeakWatch watch(agent.pid());
    const auto before = processor_time_of(agent.pid());
    std::this_thread::sleep_for(window);
    const auto after = processor_time_of(agent.pid());
    const std::uint64_t most = watch.stop();
    return Cost{after - before, most > start ? most - start : 0};
  }

  TempDir dir;
  FakeGateway gateway;
};

// Two million values in every answer: a connect reply at every reconnect
// (each pull refused with 401), or a module set at every module.reconcile
// doorbell (one at every pull), as many as the bytes of the answer allow
// past its value bound. Each is refused unread or read only to the bound,
// the loop backs off, and the agent spends a few percent of a core and a
// few MB on them, where it spent most of a core and over 100 MB.
TEST_F(AnswerBounds, HeavyConnectRepliesAndModuleSetsAtEveryCycleCostLittle) {
  struct Case {
    const char* name;
    bool connect;          // the heavy answer is the connect reply, else the module set
    std::size_t values;
  };
  for (const Case& c : {Case{"connect, 2,000,000 values", true, 2'000'000},
                        Case{"module set, 2,000,000 values", false, 2'000'000},
                        Case{"module set, 1,000,000 values within its bytes", false, 1'000'000}}) {
    SCOPED_TRACE(c.name);
    gateway.clear_requests();
    const std::string heavy = zeros(c.values);
    serve_heavy(c.connect, heavy);

    AgentProcess agent({"daemon"}, env());
    ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 1, 20s)) << agent.err();
    const Cost cost = cost_over(agent, 4s, 10s);
    // A third of a core at most: the sanitizer build on a loaded machine
    // spends some 20 % here; read beside the pace, most of a core.
    EXPECT_LT(cost.processor, 3500ms) << "over 10 s";
    EXPECT_LT(cost.memory_growth, 16ull << 20) << "the agent's memory rose by " << cost.memory_growth / 1024 << " KiB";
    // The heavy answers were asked for, again and again: the cost is not
    // that of a loop that stopped asking.
    EXPECT_GE(gateway.requests_to(c.connect ? "POST" : "GET", c.connect ? kConnect : "/devices/*/module-set").size(),
              3u);
    agent.stop();
  }
}

// Every answer past its bounds, at every cycle: a module set at every
// module.reconcile doorbell (one at every pull), or a connect reply at every
// reconnect (each pull refused with 401), past its values or carrying a
// capability token past its length. Each such answer is unreadable and the
// loop backs off as after a failed pull (10 s, then 20, 40 …): the next
// heavy answer is asked for no sooner than that, where the doorbell's pace
// (held back only by the answers' value pace) asked again within 4 s. Judged
// on the gateway's own events: the first heavy ask and the next.
TEST_F(AnswerBounds, AnswersPastTheirBoundsAtEveryCycleAreAskedAtTheBackOffsPace) {
  struct Case {
    const char* name;
    bool connect;  // the heavy answer is the connect reply, else the module set
    bool token;    // the connect reply's is a capability token of 1.5 MB
  };
  for (const Case& c : {Case{"module set at every doorbell", false, false},
                        Case{"connect reply at every reconnect", true, false},
                        Case{"a 1.5 MB capability token at every reconnect", true, true}}) {
    SCOPED_TRACE(c.name);
    gateway.clear_requests();
    const std::string heavy = zeros(2'000'000);
    serve_heavy(c.connect, heavy);
    // The token passes no bound of the reply's bytes or values, only its
    // own length: read, it would go out with every call and fail each
    // before the gateway was reached.
    if (c.token) {
      std::string reply = connect_reply_opening({"command_execute"});
      reply.replace(reply.find("cap-1"), 5, std::string(1'500'000, 't'));
      gateway.script("POST", kConnect,
                     {FakeReply::json(200, connect_reply_opening({"command_execute"})), FakeReply::json(200, reply)});
    }

    const char* method = c.connect ? "POST" : "GET";
    const char* route = c.connect ? kConnect : "/devices/*/module-set";
    // The first heavy answer: the second connect, or the first module set.
    const std::size_t first = c.connect ? 2 : 1;
    AgentProcess agent({"daemon"}, env({"POLL_INTERVAL_MS=10000", "MAX_IDLE_INTERVAL_MS=60000"}));
    ASSERT_TRUE(gateway.wait_for_requests_to(method, route, first, 30s)) << agent.err();
    const auto asked_first = std::chrono::steady_clock::now();
    // A bound on the wait, not a verdict: the back-offs come to 30 s at most.
    ASSERT_TRUE(gateway.wait_for_requests_to(method, route, first + 1, 90s)) << "the loop still asks";
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked_first);
    // The back-off is 10 s at the least; its start comes after the answer,
    // so only the waits' own wake-ups could shorten what is seen here.
    EXPECT_GE(gap, 9s) << "the next heavy answer was asked for " << gap.count() << " ms after the first";
    agent.stop();
  }
}

// The free `extra` member of the home policy, 400,000 zeros nested 120
// deep (800 KB compact), would pretty-print into a policy cache of some
// 100 MB that its reader refuses: the reply is refused where it enters, the
// cache written by the last sound connect stays, and the next start reads
// it.
TEST_F(AnswerBounds, ADeepExtraLeavesACacheTheNextStartReads) {
  gateway.script("POST", kConnect,
                 {FakeReply::json(200, connect_reply_opening({"command_execute"})),
                  FakeReply::json(200, connect_reply_with_extra(zeros(400'000, 120)))});
  gateway.route("GET", kPull, FakeReply::with_status(401));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  {
    AgentProcess agent({"daemon"}, env());
    ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 3, 60s)) << agent.err();
    agent.stop();
  }
  const auto cache = tree() / "drovane-policy-cache.json";
  ASSERT_TRUE(std::filesystem::exists(cache));
  EXPECT_LT(std::filesystem::file_size(cache), 8ull << 20);

  // The gateway is down now: the start runs on the cache.
  gateway.route("POST", kConnect, FakeReply::with_status(503, "down"));
  AgentProcess again({"daemon"}, env());
  EXPECT_TRUE(again.wait_for_output("warmed device policy from offline-grace cache", 30s))
      << again.out().substr(0, 4000);
  EXPECT_EQ(again.out().find("cached policy load failed"), std::string::npos) << again.out().substr(0, 4000);
}

// What the gateway hands on for others (a module's configuration, a
// command's payload) is their data, read as it was before the bound on the
// names of what an answer keeps: a member of a module's configuration named
// by a 300-byte path no longer makes the connect reply unreadable (which
// ended the daemon at its start), and a command whose payload holds one
// runs rather than being refused at every pull and offered again for ever.
TEST_F(AnswerBounds, LongMemberNamesInTheDataTheAgentHandsOnAreRead) {
  const std::string name = "/srv/" + std::string(295, 'k');
  gateway.route("POST", kConnect,
                FakeReply::json(200, connect_reply_opening({"command_execute"},
                                                           R"(,"desired_modules":[{"moduleId":"m","version":"1",)"
                                                           R"("origin":"project","projectId":"demo","moduleConfig":{")" +
                                                               name + R"(":{"mode":"ro"}}}])")));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("named", "operator.session.set",
                                              R"({"operatorSessionId":"01HZX3N5W8K2Q7R9T4V6Y8B0CD",")" + name +
                                                  R"(":1})")),
                  FakeReply::with_status(204)});
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", "/devices/*/commands/named/complete", 1, 30s))
      << agent.out().substr(0, 4000) << agent.err().substr(0, 2000);
  EXPECT_EQ(agent.out().find("member name is longer than"), std::string::npos) << agent.out().substr(0, 4000);
}

// A gateway handing out commands of 250,000 values each, one at every
// pull: the pull stream is paced by the values parsed, so the agent runs
// one or two at once and then one every 25 s, well under half a core,
// where it was held at nearly a whole one.
TEST_F(AnswerBounds, HeavyCommandsBackToBackHoldTheAgentWellUnderHalfACore) {
  auto pulls = std::make_shared<std::atomic<int>>(0);
  const std::string payload =
      R"({"operatorSessionId":"01HZX3N5W8K2Q7R9T4V6Y8B0CD","x":)" + zeros(250'000) + "}";
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"command_execute"})));
  gateway.route("GET", kPull, Responder([pulls, payload](const RecordedRequest&) {
                  const int n = ++*pulls;
                  return FakeReply::json(200, pulled("heavy-" + std::to_string(n), "operator.session.set", payload));
                }));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", kComplete, FakeReply::with_status(200));

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kComplete, 1, 30s)) << agent.err();
  const Cost cost = cost_over(agent, 4s, 12s);
  EXPECT_LT(cost.processor, 4000ms) << "over 12 s";
  EXPECT_GE(gateway.requests_to("POST", kComplete).size(), 2u) << "the commands still run";
  agent.stop();
}

// A devlight.workspace.align at every pull, each one's own calls heavy or
// unreadable: both manifests of 300,000 values each, a manifest that is no
// manifest, or an alignment-session mint of 60 MB (past a mint's bound).
// The command's answers are counted with the session's: their values hold
// the next pull to the answer pace and an unreadable one backs the loop
// off, so over some 14 s the gateway hands out two or three alignments and
// the agent spends a few percent of a core and a few MB, where, read
// beside the pace, an alignment followed at every pull and an unreadable
// answer was asked again at once.
TEST_F(AnswerBounds, AnAlignmentAtEveryPullIsHeldToTheAnswerPace) {
  struct Case {
    const char* name;
    std::string mint;      // the mint's answer; empty: a sound one
    std::string manifest;  // both manifests' answer
  };
  const std::string hash(64, 'b');
  const Case cases[] = {
      {"manifests of 300,000 values", "",
       R"({"manifest":{"manifestHash":")" + hash + R"(","files":[],"x":)" + zeros(300'000) + "}}"},
      {"a manifest that is no manifest", "", R"({"manifest":{"files":{}}})"},
      {"a 60 MB mint", R"({"blobBaseUrl":"x","manifestUrl":"x","token":")" + std::string(60'000'000, 't') + "\"}",
       R"({"manifest":{"manifestHash":")" + hash + R"(","files":[]}})"},
  };
  const std::filesystem::path root = dir.path() / "ws";
  std::filesystem::create_directories(root);
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  const std::string modules =
      R"(,"desired_modules":[{"moduleId":"vesk.dev_light_watch","version":"1.0.0","origin":"platform",)"
      R"("projectId":"demo","eventKinds":[],"moduleConfig":{"workspaceRoot":")" + root.string() + R"("}}],)"
      R"("module_set_revision":1)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.clear_requests();
    auto pulls = std::make_shared<std::atomic<int>>(0);
    gateway.route("POST", kConnect,
                  FakeReply::json(200, connect_reply_opening({"devlight_workspace", "project_drive"}, modules)));
    // Ids of this case alone: the agent answers a command it already ran
    // from its journal.
    const std::string prefix = "align-" + std::to_string(&c - cases) + "-";
    gateway.route("GET", kPull, Responder([pulls, hash, prefix](const RecordedRequest&) {
                    const int n = ++*pulls;
                    return FakeReply::json(200, pulled(prefix + std::to_string(n), "devlight.workspace.align",
                                                       R"({"alignmentId":"a-)" + std::to_string(n) +
                                                           R"(","expectedBaseManifestHash":")" + hash +
                                                           R"(","targetBaseManifestHash":")" + hash + "\"}"));
                  }));
    const std::string session = c.mint.empty() ? R"({"blobBaseUrl":")" + gateway.base_url() +
                                                     R"(/blobs","manifestUrl":")" + gateway.base_url() +
                                                     R"(/s/manifests/current","token":"sess"})"
                                               : c.mint;
    gateway.route("POST", "/devices/*/alignment-session", FakeReply::json(200, session));
    gateway.route("GET", "/s/manifests/*", FakeReply::json(200, c.manifest));
    gateway.route("POST", "/devices/state", FakeReply::with_status(204));
    gateway.route("POST", "/devices/*/events", FakeReply::with_status(204));
    gateway.route("POST", kComplete, FakeReply::with_status(200));
    gateway.route("POST", kFail, FakeReply::with_status(200));

    // The loop's back-off reaches past the idle interval.
    AgentProcess agent({"daemon"}, env({"POLL_INTERVAL_MS=10000", "MAX_IDLE_INTERVAL_MS=60000"}));
    ASSERT_TRUE(gateway.wait_for_requests_to("POST", "/devices/*/alignment-session", 1, 30s)) << agent.err();
    const Cost cost = cost_over(agent, 4s, 10s);
    // Two or three alignments of two 300,000-value manifests each cost the
    // sanitizer build some 25 % of a core beside other test programs, and
    // 45 % on two processors shared with them (4.5 s measured); one at every
    // pull, a whole core. The count below is the pace's own judge; this one
    // bounds what the agent spends on each.
    EXPECT_LT(cost.processor, 6500ms) << "over 10 s";
    EXPECT_LT(cost.memory_growth, 32ull << 20) << "the agent's memory rose by " << cost.memory_growth / 1024 << " KiB";
    // The alignments got as far as their calls, at the pace's or the
    // back-off's rhythm, not at every pull.
    EXPECT_LE(gateway.requests_to("POST", "/devices/*/alignment-session").size(), 3u) << "alignments over 14 s";
    agent.stop();
  }
}

}  // namespace
}  // namespace vesk::testing
