// What the gateway's command stream and the bytes of its answers cost the
// agent, end to end: the real program against the gateway double, with the
// agent's processor time watched from outside. The bounds are wide: the
// agent's own work is a few percent of a core, what it was before a third
// of one or more.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/agent_process.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-tray/fake_tray.h"
#include "tests/support/process_cost.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

class GatewayPace : public ::testing::Test {
 protected:
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    extra.push_back("VESK_DOCTOR_DISABLED=1");
    return agent_env(dir.path(), gateway.base_url(), dir.path() / "artifacts", {}, std::move(extra));
  }

  TempDir dir;
  FakeGateway gateway;
};

// Small commands at every pull, valid or refused at once (another device's
// session): the first of them, as many as about a second of the agent's
// processor time pays for (a backlog of a thousand after an outage as built
// for use, which make bench's agent section times; some tens under the
// sanitizers), are served at once, where a floor of values per command let
// 128 through and then some five a second; past the burst the stream goes
// on at what the commands cost, a few percent of a core.
TEST_F(GatewayPace, SmallCommandsBackToBackAreServedAtOnceThenCostAFewPercent) {
  struct Case {
    const char* name;
    const char* payload;
    const char* reported;  // the route the agent reports each outcome on
  };
  for (const Case c : {Case{"valid", R"({"operatorSessionId":null})", kComplete},
                       Case{"refused", R"({"deviceId":"another","operatorSessionId":null})", kFail}}) {
    SCOPED_TRACE(c.name);
    TempDir state;
    FakeGateway gw;
    auto pulls = std::make_shared<std::atomic<int>>(0);
    const std::string payload = c.payload;
    gw.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"command_execute"})));
    gw.route("GET", kPull, Responder([pulls, payload](const RecordedRequest&) {
               const int n = ++*pulls;
               return FakeReply::json(200, pulled("s" + std::to_string(n), "operator.session.set", payload));
             }));
    gw.route("POST", "/devices/state", FakeReply::with_status(204));
    gw.route("POST", kFail, FakeReply::with_status(200));
    gw.route("POST", kComplete, FakeReply::with_status(200));
    AgentProcess agent({"daemon"}, agent_env(state.path(), gw.base_url(), state.path() / "artifacts",
                                             {"VESK_DOCTOR_DISABLED=1"}));
    ASSERT_TRUE(gw.wait_for_requests_to("POST", c.reported, 1, 30s)) << agent.out().substr(0, 4000) << agent.err();
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(gw.wait_for_requests_to("POST", c.reported, 40, 30s)) << gw.requests_to("POST", c.reported).size();
    std::printf("%s commands: 40 served in %.1f s\n", c.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count());

    // Past the burst.
    ASSERT_TRUE(gw.wait_for_requests_to("POST", c.reported, 200, 120s)) << gw.requests_to("POST", c.reported).size();
    const int before = *pulls;
    const double share = core_share(agent.pid(), 8s);
    std::printf("%s commands past the burst: %.1f%% of a core, %d commands in 8 s\n", c.name, share * 100,
                *pulls - before);
    EXPECT_LT(share, 0.12);
    EXPECT_GT(*pulls - before, 2) << "the commands still run";
  }
}

// A stream of commands refused at once, judged from its first command: the
// burst is about a second of the agent's processor time, then the pace's
// rate holds, so half a minute of the stream averages a few percent of a
// core, where a burst of a quarter of a minute let it run unpaced at a third
// of a core or more for most of a minute.
TEST_F(GatewayPace, AStreamOfRefusedCommandsCostsAFewPercentFromItsStart) {
  auto pulls = std::make_shared<std::atomic<int>>(0);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"command_execute"})));
  gateway.route("GET", kPull, Responder([pulls](const RecordedRequest&) {
                  const int n = ++*pulls;
                  return FakeReply::json(200, pulled("r" + std::to_string(n), "operator.session.set",
                                                     R"({"deviceId":"another","operatorSessionId":null})"));
                }));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kFail, 1, 30s)) << agent.out().substr(0, 4000) << agent.err();
  const int before = *pulls;
  const double share = core_share(agent.pid(), 30s);
  std::printf("refused commands from the first: %.1f%% of a core, %d commands in 30 s\n", share * 100,
              *pulls - before);
  EXPECT_LT(share, 0.15);
  EXPECT_GT(*pulls - before, 30) << "the commands still run";
}

// Pull answers whose bytes decode to nothing, trickled a byte per packet,
// ten thousand packets a second: a chunk whose extension never ends, and a
// gzip body whose header's file name never ends. Every byte the connection
// receives is charged to the answer's read pace, so the agent reads each
// some sixteen times a second and spends a few percent of a core, where,
// with only the head and the decoded body charged, it read at every packet
// and spent a third of one or more.
TEST_F(GatewayPace, AnswerBytesThatDecodeToNothingCostAFewPercent) {
  struct Case {
    const char* name;
    FakeReply reply;
  };
  // Four seconds of packets each.
  const Case cases[] = {
      {"an endless chunk extension", FakeReply::json(200, "1;ext=" + std::string(40'000, 'e'))
                                         .header("Transfer-Encoding", "chunked")
                                         .trickled(100us)},
      {"an endless gzip file name",
       FakeReply::json(200, std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) + std::string(40'000, 'n'))
           .header("Content-Encoding", "gzip")
           .trickled(100us)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    FakeGateway gw;
    gw.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"command_execute"})));
    gw.route("POST", "/devices/state", FakeReply::with_status(204));
    gw.route("GET", kPull, FakeReply(c.reply));
    AgentProcess agent({"daemon"}, agent_env(state.path(), gw.base_url(), state.path() / "artifacts",
                                             {"VESK_DOCTOR_DISABLED=1"}));
    ASSERT_TRUE(gw.wait_for_requests_to("GET", kPull, 1, 30s)) << agent.out().substr(0, 4000);
    std::this_thread::sleep_for(500ms);  // past the answer's burst
    const double share = core_share(agent.pid(), 3s);
    std::printf("the agent reading %s a byte per packet: %.1f%% of a core\n", c.name, share * 100);
    EXPECT_LT(share, 0.12);
  }
}

// A tray that writes its answer to a consent prompt a byte at a time, some
// six thousand bytes a second, 60 KB of padding before the line ends: the
// agent reads the tray link through the platform's stream at the line's
// read pace, a few reads a second, and spends a few percent of a core,
// where, woken at every byte, it spent a third of one or more.
TEST_F(GatewayPace, ATrayReplyingAByteAtATimeCostsAFewPercent) {
  const std::filesystem::path socket = dir.path() / "tray.sock";
  FakeTray tray(socket, [](std::string_view request) {
    std::string line = FakeTray::decision_line(FakeTray::request_id_of(request), "deny");
    line.insert(line.size() - 1, std::string(60'000, ' '));
    return FakeTray::Action::trickled_reply(std::move(line), 100us);
  });
  std::string reply = connect_reply_opening({"print_agent"});
  reply.replace(reply.find("auto_accept"), std::string_view("auto_accept").size(), "always_prompt");
  gateway.route("POST", kConnect, FakeReply::json(200, reply));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("p1", "print.escpos", R"([{"action":"line","value":"Hi"}])")),
                  FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  AgentProcess agent({"daemon"}, env({"VESK_TRAY_IPC_SOCKET=" + socket.string()}));
  ASSERT_TRUE(eventually([&] { return !tray.requests().empty(); }, 30s)) << agent.out().substr(0, 4000) << agent.err();
  std::this_thread::sleep_for(1s);  // past the line's burst
  const double share = core_share(agent.pid(), 4s);
  std::printf("the agent reading a tray's reply a byte at a time: %.1f%% of a core\n", share * 100);
  EXPECT_LT(share, 0.12);
}

// A module set whose one module lists ten thousand artifact entries none of
// which can be read: the lines the set causes are the gateway's, one for
// the whole list at each pass, where every entry wrote a line of its own,
// uncharged (2-3 MB of log a second).
TEST_F(GatewayPace, TenThousandMalformedArtifactEntriesStayWithinTheGatewaysLogShare) {
  std::string entries;
  for (int i = 0; i < 10'000; ++i) entries += i == 0 ? "[]" : ",[]";
  const std::string modules =
      R"(,"desired_modules":[{"moduleId":"vesk.db","version":"1.0.0","origin":"platform","projectId":"demo",)"
      R"("artifacts":[)" + entries + R"(]}],"module_set_revision":1)";
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"project_drive"}, modules)));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(agent.wait_for_output("10000 artifact entries ignored, first: malformed", 30s))
      << agent.out().substr(0, 4000) << agent.err().substr(0, 4000);
  std::this_thread::sleep_for(3s);
  const std::string log = agent.out() + agent.err();
  std::size_t lines = 0;
  for (std::size_t at = log.find("artifact entr"); at != std::string::npos; at = log.find("artifact entr", at + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 3u);
  // Well within the gateway's share (200 KiB in 10 s).
  EXPECT_LT(log.size(), 200'000u);
}

// A file-watch set of 50,000 unsafe allowedFileNames entries beside 1,000
// roots named by relative paths: the drive's scan that reads it writes one
// line per kind of refusal, with its count, through the gateway's share,
// where a line per entry was megabytes at every scan.
TEST_F(GatewayPace, FiftyThousandRefusedDriveEntriesWriteAFewLinesPerScan) {
  std::string names = R"("front.png")";
  for (int i = 0; i < 50'000; ++i) names += R"(,"x/)" + std::to_string(i) + '"';
  std::string roots = R"({"rootId":"r","path":")" + (dir.path() / "watched").string() +
                      R"(","permissions":["watch"],"allowedFileNames":[)" + names + "]}";
  for (int i = 0; i < 1'000; ++i) {
    roots += R"(,{"rootId":"rel)" + std::to_string(i) + R"(","path":"rel)" + std::to_string(i) +
             R"(","permissions":["watch"],"allowedFileNames":["a.png"]})";
  }
  const std::string modules =
      R"(,"desired_modules":[{"moduleId":"vesk.file-watch","version":"1.0.0","origin":"platform","projectId":"demo",)"
      R"("moduleConfig":{"roots":[)" + roots + R"(]}}],"module_set_revision":1)";
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"project_drive"}, modules)));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/events", FakeReply::with_status(204));
  AgentProcess agent({"daemon"}, env());
  // The scan at the start comes before the module set; the next, a minute
  // later, reads it.
  ASSERT_TRUE(agent.wait_for_output("unsafe allowedFileNames entry rejected", 120s))
      << agent.out().substr(0, 4000) << agent.err().substr(0, 4000);
  std::this_thread::sleep_for(3s);
  const std::string log = agent.out() + agent.err();
  const auto lines_with = [&log](std::string_view text) {
    std::size_t lines = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++lines;
    return lines;
  };
  EXPECT_LE(lines_with("unsafe allowedFileNames entry rejected"), 2u);
  EXPECT_LE(lines_with("root path is not absolute"), 2u);
  EXPECT_NE(log.find("50000"), std::string::npos) << log.substr(0, 4000);
  EXPECT_LT(log.size(), 200'000u);
}

// A module set of 2,000 modules none of which is installed: the failed
// starts fill the gateway's log share, and every failure is either written
// or counted in a "lines suppressed" line within a window of the last,
// told by the share's own timer though no later line comes (the last
// window's count was never told: 1,370 of 2,000 failures vanished).
TEST_F(GatewayPace, TwoThousandFailedModuleStartsAreAllWrittenOrCountedWithinAWindow) {
  constexpr int kModules = 2'000;
  std::string entries;
  for (int i = 0; i < kModules; ++i) {
    entries += std::string(i == 0 ? "" : ",") + R"({"moduleId":"vesk.m)" + std::to_string(i) +
               R"(","version":"1.0.0","origin":"platform","projectId":"demo"})";
  }
  const std::string modules = R"(,"desired_modules":[)" + entries + R"(],"module_set_revision":1)";
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"project_drive"}, modules)));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(agent.wait_for_output("module=vesk.m", 60s)) << agent.out().substr(0, 4000) << agent.err().substr(0, 4000);
  // Written failures, and the lines the share counted instead.
  const auto accounted = [&agent] {
    const std::string log = agent.out();
    std::uint64_t total = 0;
    for (std::size_t at = log.find("failed:"); at != std::string::npos; at = log.find("failed:", at + 1)) {
      const std::size_t end = log.find('\n', at);
      if (log.substr(at, end - at).find("module=vesk.m") != std::string::npos) ++total;
    }
    const std::string_view counted = "log budget exceeded \u2014 ";
    for (std::size_t at = log.find(counted); at != std::string::npos; at = log.find(counted, at + 1)) {
      total += std::strtoull(log.c_str() + at + counted.size(), nullptr, 10);
    }
    return total;
  };
  // The window is 10 s from the share's first line; the supervisor's next
  // pass (30 s) would bring later lines of its own.
  const auto give_up = std::chrono::steady_clock::now() + 25s;
  while (accounted() < kModules && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(200ms);
  EXPECT_GE(accounted(), static_cast<std::uint64_t>(kModules))
      << agent.out().substr(agent.out().size() - std::min<std::size_t>(agent.out().size(), 4000));
}

// A command whose id is 100 KB long (no report's URL could carry it): it is
// refused as its id is read, and the id reaches the log in no form; nothing
// is reported for it, and the agent does not say the gateway refused
// anything.
TEST_F(GatewayPace, AHundredKilobyteIdIsRefusedAndNeverShown) {
  const std::string id(100'000, 'x');
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"command_execute"})));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled(id, "operator.session.set",
                                              R"({"deviceId":"another","operatorSessionId":null})")),
                  FakeReply::with_status(204)});
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(agent.wait_for_output("field `id` is longer than 255 bytes", 30s))
      << agent.out().substr(0, 4000) << agent.err().substr(0, 4000);
  std::this_thread::sleep_for(1s);
  const std::string log = agent.out() + agent.err();
  EXPECT_EQ(log.find(std::string(100, 'x')), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("refused by the gateway"), std::string::npos) << log.substr(0, 4000);
  EXPECT_TRUE(gateway.requests_to("POST", kFail).empty());
  EXPECT_TRUE(gateway.requests_to("POST", kComplete).empty());
}

}  // namespace
}  // namespace vesk::testing
