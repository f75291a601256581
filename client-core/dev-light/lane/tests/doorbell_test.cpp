// The dev-light doorbell as the supervisor's module sessions meet it: a
// proposal of its kind, admitted or refused by the lanes plugged into the
// supervisor.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "base/digest/digest.h"
#include "client-core/dev-light/base/base_pin.h"
#include "client-core/dev-light/lane/lanes.h"
#include "client-core/dev-light/lane/push_status.h"
#include "client-core/dev-light/lane/tests/lanes_fixture.h"
#include "client-core/module-supervisor/proposals.h"
#include "client-core/outbox/event_outbox.h"
#include "client-core/session/state.h"
#include "client-core/transport/transport.h"
#include "json/core/reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_async.h"

namespace vesk::dev_light::lane {
namespace {

using module_manifest::ModuleRef;
using module_protocol::ModuleEventProposal;
using module_supervisor::ModuleSupervisor;
using module_supervisor::ProposalCounters;
using test::LanesHarness;
using testing::run_async;
using module_supervisor::test::proposal;
using module_supervisor::test::scanner;

// The module as the server would want it for project p1. With granted false it has the right
// module id but lacks the event kind, which lets a test tell the two conditions for ringing the
// doorbell apart.
records::DesiredModule dev_light(bool granted) {
  records::DesiredModule m;
  m.module_id = std::string(kDevLightWatchModuleId);
  m.version = "1.0.0";
  m.project_id = "p1";
  if (granted) m.event_kinds = {std::string(kDoorbellEventKind)};
  m.module_config = json::Object{{"workspaceRoot", "/w/shop"}};
  return m;
}

// Admits one proposal and returns true when it is a violation to be held against the module, so
// false does not by itself mean that the event was delivered. Each call makes its own log budget:
// calls through here never use up one another's share, which is why the flood test builds its log
// itself.
bool admit(ModuleSupervisor& sup, const records::DesiredModule& module, ProposalCounters& counters,
           const ModuleEventProposal& p) {
  module_supervisor::ProposalLog log(module.module_id, sup.clock(),
                                    std::make_shared<module_supervisor::LogBudget>(module.module_id, sup.clock()));
  return run_async(module_supervisor::admit_event_proposal(sup, module, counters, log, p));
}

TEST(EventProposals, AdmissionDecidesFailClosed) {
  // The counters are those expected after one proposal: {1, 0} is one admitted and none dropped.
  // The logged text is a part of the line and has to occur exactly once.
  struct Case {
    records::DesiredModule module;
    ModuleRef kind;
    bool violation;
    ProposalCounters counters;
    std::string logged;
  };
  // The rows show that both conditions are needed: another module is refused, and so is the right
  // module without the grant. Only the right id together with the grant rings.
  const ModuleRef doorbell = ModuleRef::platform("devlight.change.observed");
  const std::vector<Case> cases = {
      // The doorbell from any other module, granted and mapped or not.
      {scanner(), doorbell, true, {0, 1},
       "WARN vesk_drovane_client_core::overlay_pusher: devlight doorbell REJECTED: not the dev-light lane (module id "
       "and/or event-kind grant) module=acme.scanner kind=vesk:devlight.change.observed"},
      {dev_light(false), doorbell, true, {0, 1}, "devlight doorbell REJECTED: not the dev-light lane"},
      {dev_light(true), doorbell, false, {1, 0},
       "INFO vesk_drovane_client_core::overlay_pusher: devlight doorbell admitted \u2192 OverlayPusher triggered "
       "(debounced) module=vesk.dev_light_watch kind=vesk:devlight.change.observed idem=k1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // A new harness for each row, so no lane or queued event of the row before is left.
    LanesHarness h;
    auto sup = h.supervisor();
    vesk::testing::LogCapture log;
    ProposalCounters counters;
    EXPECT_EQ(admit(*sup, c.module, counters, proposal(c.kind)), c.violation);
    EXPECT_EQ(counters.admitted, c.counters.admitted);
    EXPECT_EQ(counters.dropped, c.counters.dropped);
    EXPECT_EQ(log.count(c.logged), 1) << log.text();
    // The doorbell never reaches the outbox.
    EXPECT_TRUE(sup->outbox->take_all().empty());
  }
}

// Rings before anything else has asked for the lane, then fetches it: the three rings must have
// reached the very lane that is handed out here, with none lost and none merged.
TEST(EventProposals, EachDoorbellRingsTheLaneOnce) {
  LanesHarness h;
  auto sup = h.supervisor();
  ProposalCounters counters;
  const auto module = dev_light(true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(admit(*sup, module, counters, proposal(ModuleRef::platform("devlight.change.observed"))));
  }
  auto lane = run_async(build_dev_light_lane(*h.lanes, module));
  ASSERT_NE(lane, nullptr);
  EXPECT_EQ(lane->doorbell_generation(), 3u);
  EXPECT_EQ(counters.admitted, 3u);
  // The first ring made the lane; the other two and the fetch above found it again.
  EXPECT_EQ(h.lane_factory->calls, 1);
}

// A watch module may ring without end: the line each ring writes is
// charged to the module's share of the log, and a key of 1,012 bytes is
// shown by its first bytes.
TEST(EventProposals, ADoorbellFloodWritesNoMoreThanTheModulesShareOfTheLog) {
  LanesHarness h;
  auto sup = h.supervisor();
  const auto module = dev_light(true);
  // One budget for the whole flood, held here so that it can be flushed at the end.
  auto budget = std::make_shared<module_supervisor::LogBudget>(module.module_id, sup->clock());
  module_supervisor::ProposalLog proposal_log(module.module_id, sup->clock(), budget);
  ProposalCounters counters;
  vesk::testing::LogCapture log;
  // The number comes first so that keys still differ when only their start is shown. For ring 7
  // the prefix "ring-7-" has 7 characters and 1005 letters fill it up to 1012.
  const auto key = [](int i) {
    const std::string number = "ring-" + std::to_string(i) + "-";
    return number + std::string(1012 - number.size(), 'r');
  };
  constexpr int kRings = 1500;
  for (int i = 0; i < kRings; ++i) {
    const auto p = proposal(ModuleRef::platform("devlight.change.observed"), key(i));
    EXPECT_FALSE(run_async(module_supervisor::admit_event_proposal(*sup, module, counters, proposal_log, p)));
  }
  // Only the log is limited: rings whose line was suppressed still count as admitted.
  EXPECT_EQ(counters.admitted, static_cast<std::uint64_t>(kRings));
  std::size_t written = 0;
  int lines = 0;
  std::istringstream text(log.text());
  for (std::string line; std::getline(text, line);) {
    if (line.find("devlight doorbell admitted") == std::string::npos) continue;
    ++lines;
    // The added 1 is the newline that getline removed, which is charged to the share as well.
    written += line.size() + 1;
    EXPECT_LT(line.size(), 400u) << line;
  }
  EXPECT_GT(lines, 0);
  // Fewer lines than rings proves that the budget did run out; otherwise the size check below
  // would say little.
  EXPECT_LT(lines, kRings);
  EXPECT_LE(written, module_supervisor::kLogBudgetBytes);
  // Makes the budget write its closing line now, with the number of lines held back. With 400
  // lines written, for example, it would report 1100.
  budget->flush();
  EXPECT_EQ(log.count("module log budget exceeded \u2014 " + std::to_string(kRings - lines) +
                      " lines suppressed module=vesk.dev_light_watch"),
            1)
      << log.text().substr(0, 2000);
}

TEST(EventProposals, ADoorbellPushesTheWorkspaceEndToEnd) {
  LanesHarness h;
  using testing::FakeReply;
  const std::string base_hash = sha256_hex("");  // a base without files
  const std::string commit(40, 'c');
  const std::string up = h.gateway.base_url() + "/up";
  // The push first obtains a session, and its uploadBasePath sends the later requests to the /up
  // routes below. The expiry lies far ahead so that the token is not stale during the test.
  h.gateway.route("POST", "/devices/*/preview-session",
                  FakeReply::json(200, R"({"previewSessionId":"ps-1","token":"ptok","uploadBasePath":")" + up +
                                           R"(","expiresAt":"2099-01-01T00:00:00Z"})"));
  // The pin written below names this same base hash, so the push can fetch the manifest it has to
  // compare the workspace with.
  h.gateway.route("GET", "/api/dev-light/p1/canonical-base/" + base_hash,
                  FakeReply::json(200, R"({"manifest":{"manifestHash":")" + base_hash + R"(","files":[]}})"));
  h.gateway.route("POST", "/up/overlays/announce",
                  FakeReply::json(200, R"({"missingBlobs":[{"sha256":")" + sha256_hex("A") + "\"}]}"));
  h.gateway.route("PUT", "/up/blobs/*", FakeReply::with_status(200));
  h.gateway.route("POST", "/up/overlays/complete", FakeReply::json(200, "{}"));

  // Shared between the lane's links and the test, which reads the result of the background push
  // from it.
  auto status = std::make_shared<DevLightPushStatusTable>();
  GatewayLinks links;
  links.gateway_base = h.gateway.base_url();
  links.transport = std::make_shared<const transport::GatewayTransport>(
      transport::GatewayTransport{h.gateway.base_url(), http::Client::create().value()});
  links.session = std::make_shared<session::SharedGatewaySession>(session::GatewaySession{"dev-1", "cap", {}, {}});
  links.push_status = status;
  // Set before the first doorbell, since that is when the factory makes the lane.
  h.lane_factory->links = links;

  const std::filesystem::path root = h.dir.path() / ".vesk" / "dev-light" / "p1" / "workspace";
  std::filesystem::create_directories(root);
  ASSERT_TRUE(dev_light::base::write_base_pin(root, dev_light::base::BaseRef{base_hash, commit, std::nullopt}).ok());
  h.dir.write(".vesk/dev-light/p1/workspace/a.txt", "A");
  records::DesiredModule module = dev_light(true);
  // Replaces the helper's fixed path with the temporary workspace that really exists.
  module.module_config = json::Object{{"workspaceRoot", root.string()}};

  auto sup = h.supervisor();
  vesk::testing::LogCapture log;
  ProposalCounters counters;
  EXPECT_FALSE(admit(*sup, module, counters, proposal(ModuleRef::platform("devlight.change.observed"))));
  h.background_tasks.poll();  // the push task waits out its quiet time
  // Admission alone pushes nothing: the table stays empty until the quiet time is over.
  EXPECT_TRUE(status->copy().empty());
  h.sleeper.advance(std::chrono::seconds(2));
  // The poll may have run out of work and left the context stopped, and run() on a stopped context
  // returns at once. restart() clears that state so that the push can finish.
  h.background_tasks.restart();
  h.background_tasks.run();

  EXPECT_EQ(status->copy(), (std::map<std::string, std::string>{{"p1", "[p1] pushed (non-promotable draft)"}}));
  EXPECT_EQ(log.count("dev-light overlay pushed \u2192 non-promotable draft project=p1"), 1) << log.text();
  const auto uploads = h.gateway.requests_to("PUT", "/up/blobs/*");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "A");
  // One doorbell leads to one completed push, not to one for each wake of the task.
  EXPECT_EQ(h.gateway.requests_to("POST", "/up/overlays/complete").size(), 1u);
}

// False leaves out the outbox and the doorbell's lanes. Both proposals are allowed, so they count
// as admitted and return no violation, although the log says that they went nowhere: the gap lies
// in the wiring and not in the module.
TEST(EventProposals, WithoutTheOutboxWiringAdmittedProposalsAreLostButNotHeldAgainstTheModule) {
  LanesHarness h;
  auto sup = h.supervisor(false);
  vesk::testing::LogCapture log;
  ProposalCounters counters;
  EXPECT_FALSE(admit(*sup, scanner(), counters, proposal(ModuleRef::platform("scan.captured"))));
  EXPECT_FALSE(admit(*sup, dev_light(true), counters, proposal(ModuleRef::platform("devlight.change.observed"))));
  EXPECT_EQ(counters.admitted, 2u);
  // The counter stays at zero in spite of the word DROPPED in the log, because it counts refusals,
  // as in the admission table above.
  EXPECT_EQ(counters.dropped, 0u);
  EXPECT_EQ(log.count("WARN client_core::module_supervisor: proposal admitted but no outbox wired \u2014 DROPPED "
                      "(inert) module=acme.scanner kind=vesk:scan.captured wire_kind=scan.event.captured idem=k1"),
            1)
      << log.text();
  // This line names no wire kind, unlike the scanner's: a doorbell is not turned into an event for
  // the outbox.
  EXPECT_EQ(log.count("devlight doorbell admitted but no OverlayPusher wired \u2014 DROPPED (inert) "
                      "module=vesk.dev_light_watch kind=vesk:devlight.change.observed idem=k1"),
            1);
}

}  // namespace
}  // namespace vesk::dev_light::lane
