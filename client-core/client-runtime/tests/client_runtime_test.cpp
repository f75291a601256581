#include "client-core/client-runtime/client_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/text/utf8.h"
#include "client-core/dev-light/lane/push_task.h"
#include "client-core/dev-light/snapshot/conflict_copies.h"
#include "client-core/session/core_error.h"
#include "client-core/client-runtime/tests/runtime_fixture.h"
#include "pdp-verify/keyset/keyset.h"

namespace vesk::client_runtime {
namespace {

using command::DeviceCommandKind;
using testing::RuntimeFixture;
using K = DeviceCommandKind;

std::string construction_error(RuntimeFixture& fx) {
  auto built = new_client_runtime(fx.settings, fx.manifest, handlers::HandlerRegistry{},
                                  inspection_policy::new_inspection_policy_handle(), fx.shared, fx.lane_registry,
                                  RuntimeServices{fx.sleeper, fx.pool});
  return built.ok() ? "ok" : built.error().message();
}

TEST(NewClientRuntime, InspectCapabilitiesMustBeInspectKindsThatAreAlsoSupported) {
  struct Case {
    const char* name;
    std::vector<K> supported;
    std::vector<K> inspect;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"none declared", {K::PrintEscpos}, {}, "ok"},
      {"all five, all supported",
       {K::AgentInspectExec, K::AgentInspectFsRead, K::AgentInspectFsWrite, K::AgentInspectSystemInfo,
        K::AgentInspectNetworkProbe},
       {K::AgentInspectSystemInfo, K::AgentInspectExec, K::AgentInspectFsRead, K::AgentInspectFsWrite,
        K::AgentInspectNetworkProbe},
       "ok"},
      {"a non-inspect kind, even when supported",
       {K::AgentRestart, K::AgentInspectExec},
       {K::AgentRestart},
       "manifest rejected: inspect_capabilities[] contains non-inspect kind: agent.restart"},
      {"an inspect kind not supported",
       {K::PrintEscpos},
       {K::AgentInspectExec},
       "manifest rejected: inspect_capabilities[] entry agent.inspect.exec not declared in supported_kinds[]"},
      {"the first offending entry decides",
       {K::AgentInspectExec},
       {K::AgentInspectExec, K::AgentInspectFsRead, K::PrintEscpos},
       "manifest rejected: inspect_capabilities[] entry agent.inspect.fs-read not declared in supported_kinds[]"},
  };
  for (const Case& c : cases) {
    RuntimeFixture fx;
    fx.manifest.supported_kinds = c.supported;
    fx.manifest.inspect_capabilities = c.inspect;
    EXPECT_EQ(construction_error(fx), c.expected) << c.name;
  }
}

TEST(NewClientRuntime, SharedSessionMustNameThisDeviceOrNone) {
  {
    RuntimeFixture fx;
    fx.shared.session = make_gateway_session("");
    fx.settings.device_id = "any-device";
    EXPECT_EQ(construction_error(fx), "ok");
  }
  {
    RuntimeFixture fx;
    fx.shared.session = make_gateway_session("dev-other");
    EXPECT_EQ(construction_error(fx), "unknown error: shared gateway session device_id mismatch");
  }
}

TEST(NewClientRuntime, NeverWaitsForASessionSomeoneHoldsLocked) {
  RuntimeFixture fx;
  std::string seen;
  // Construct while a writer holds the session's lock.
  auto construct_inside = [&](GatewaySession&) { seen = construction_error(fx); };
  boost::asio::io_context io;
  boost::asio::co_spawn(io, fx.shared.session->update(construct_inside), [](std::exception_ptr) {});
  io.run();
  EXPECT_EQ(seen, "unknown error: shared gateway session unexpectedly locked during construction");
}

TEST(NewClientRuntime, AssemblesTheGivenStatesAndFreshOnes) {
  RuntimeFixture fx;
  fx.settings.gateway_url = fx.gateway.base_url() + "///";
  fx.settings.tray_ipc_socket = fx.dir / "tray.sock";
  auto rt = fx.build();

  EXPECT_EQ(rt->transport.base_url, fx.gateway.base_url());
  // The handles the daemon gave are the runtime's, not copies.
  EXPECT_EQ(rt->policy_state, fx.shared.policy_state);
  EXPECT_EQ(rt->session, fx.shared.session);
  EXPECT_EQ(rt->lane_registry, fx.lane_registry);
  EXPECT_EQ(rt->operation_catalogs, fx.shared.operation_catalogs);
  EXPECT_EQ(rt->supervisor, fx.shared.supervisor);
  // Created here, empty.
  rt->admission->shared([](const decision_gate::AdmissionState& s) {
    EXPECT_FALSE(s.trust.has_value());
    EXPECT_EQ(s.max_keyset_version, 0);
    EXPECT_EQ(s.max_trusted_ms, 0);
    EXPECT_TRUE(s.seen_nonces.empty());
  });
  EXPECT_TRUE(fx.run(rt->module_health->snapshot()).empty());
  EXPECT_TRUE(rt->push_status->copy().empty());
  EXPECT_EQ(rt->outbox->get(), nullptr);
  EXPECT_EQ(rt->supervisor_first_pass->get(), nullptr);
  EXPECT_EQ(rt->local_models, nullptr);
  EXPECT_EQ(rt->password, nullptr);
  EXPECT_FALSE(rt->supervisor_wake->pending());
  ASSERT_NE(rt->supervisor_inputs, nullptr);
  EXPECT_EQ(fx.run(rt->supervisor_inputs->snapshot()), nullptr);
  EXPECT_EQ(rt->tray_socket, fx.dir / "tray.sock");
  EXPECT_EQ(rt->policy_cache.path, fx.settings.policy_cache.path);
  EXPECT_EQ(rt->floor_store->location(), (fx.dir / "admission-floor.json").string());
  EXPECT_EQ(rt->keyset_root_key, pdp_verify::built_in_root_key());
  EXPECT_EQ(&rt->clock(), &fx.clock);
  // The session is left as it was.
  auto session = fx.run(rt->session->snapshot());
  EXPECT_EQ(session.device_id, testing::kDeviceId);
  EXPECT_EQ(session.capability_token, std::nullopt);
}

TEST(FirstPassSlot, KeepsTheFirstFlagOnly) {
  FirstPassSlot slot;
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(true);
  EXPECT_TRUE(slot.fill(first));
  EXPECT_FALSE(slot.fill(second));
  EXPECT_EQ(slot.get(), first);
}

TEST(SnapshotPushStatus, CopiesTheTableAndJoinsItsTextsInProjectOrder) {
  DevLightPushStatusTable table;
  health::HealthSnapshot snapshot;
  snapshot.dev_light_push_status = "stale";
  snapshot.dev_light_push_status_by_project = {{"gone", "stale"}};

  snapshot_push_status(table, snapshot);
  EXPECT_EQ(snapshot.dev_light_push_status, std::nullopt);
  EXPECT_TRUE(snapshot.dev_light_push_status_by_project.empty());

  table.set("proj-b", "pushed 3 files");
  table.set("proj-a", "idle");
  snapshot_push_status(table, snapshot);
  EXPECT_EQ(snapshot.dev_light_push_status, "idle \u00B7 pushed 3 files");
  EXPECT_EQ(snapshot.dev_light_push_status_by_project,
            (std::map<std::string, std::string>{{"proj-a", "idle"}, {"proj-b", "pushed 3 files"}}));

  table.set("proj-a", "pushing");
  snapshot_push_status(table, snapshot);
  EXPECT_EQ(snapshot.dev_light_push_status, "pushing \u00B7 pushed 3 files");
}

TEST(SnapshotPushStatus, ShowsWhatEachLaneRecordedForItsLastPush) {
  dev_light::lane::GatewayLinks links;
  links.push_status = std::make_shared<DevLightPushStatusTable>();
  const dev_light::lane::OverlayPusher zeta("zeta", "/w/zeta/workspace", std::nullopt, links);
  const dev_light::lane::OverlayPusher demo("demo", "/w/demo/workspace", std::nullopt, links);
  dev_light::lane::record_push_status(zeta, {dev_light::lane::PushOutcome::Failed{"x"}});
  dev_light::lane::record_push_status(demo, {dev_light::lane::PushOutcome::Pushed{"h", std::nullopt, 1}});

  health::HealthSnapshot snapshot;
  snapshot_push_status(*links.push_status, snapshot);
  EXPECT_EQ(snapshot.dev_light_push_status, "[demo] pushed (non-promotable draft) \u00B7 [zeta] push failed: x");
  EXPECT_EQ(snapshot.dev_light_push_status_by_project,
            (std::map<std::string, std::string>{{"demo", "[demo] pushed (non-promotable draft)"},
                                                {"zeta", "[zeta] push failed: x"}}));
}

// Every status a push can leave, with the longest of the fixed texts it can
// hold around the names a peer sized: the health file shows each whole. The
// conflict copies' refusal, the longest, with a dozen copies of long names:
// each name is cut where the text takes it, the text around them is whole.
TEST(SnapshotPushStatus, EveryFixedStatusTextIsShownWhole) {
  using dev_light::lane::PushOutcome;
  const std::vector<std::string> one_copy = {"src/app (conflicted copy).ts"};
  std::vector<std::string> many_copies;
  for (int i = 0; i < 12; ++i) {
    many_copies.push_back("src/" + std::string(400, 'n') + std::to_string(i) + " (copia in conflitto).ts");
  }
  const std::vector<PushOutcome> outcomes = {
      {PushOutcome::Pushed{"h", std::nullopt, 1}},
      {PushOutcome::NoChange{}},
      {PushOutcome::Deferred{"checkpoint could not stabilize after 3 attempts (the sandbox or working tree kept "
                             "moving); any committed checkpoint is durable but may lag the tree \u2014 rebase not "
                             "attempted; re-triggered on the next edit"}},
      {PushOutcome::Deferred{"checkpoint recovery pass: the sandbox does not durably hold this exact tree \u2014 no "
                             "rebase attempted"}},
      {PushOutcome::Rejected{dev_light::snapshot::conflict_copy_refusal(one_copy)}},
      {PushOutcome::Rejected{dev_light::snapshot::conflict_copy_refusal(many_copies)}},
      {PushOutcome::BaseDrifted{"12", "h"}},
      {PushOutcome::Blocked{"the on-disk base pin no longer binds B_old (missing/torn/changed) \u2014 recover"}},
      {PushOutcome::Blocked{"base advanced but there are no local changes to checkpoint \u2014 re-fetch the latest "
                            "base"}},
      {PushOutcome::Failed{"the lane has no connection to reach the upload service"}},
  };
  const std::string conflict_tail =
      "Una cartella di lavoro dev-light dentro una cartella sincronizzata da terzi non e'";
  for (const PushOutcome& outcome : outcomes) {
    dev_light::lane::GatewayLinks links;
    links.push_status = std::make_shared<DevLightPushStatusTable>();
    const dev_light::lane::OverlayPusher lane("demo", "/w/demo/workspace", std::nullopt, links);
    dev_light::lane::record_push_status(lane, outcome);
    health::HealthSnapshot snapshot;
    snapshot_push_status(*links.push_status, snapshot);
    const std::string whole = "[demo] " + outcome.display();
    EXPECT_EQ(snapshot.dev_light_push_status, whole);
    EXPECT_EQ(snapshot.dev_light_push_status_by_project.at("demo"), whole);
  }
  const std::string many = dev_light::snapshot::conflict_copy_refusal(many_copies);
  EXPECT_NE(many.find(conflict_tail), std::string::npos);
  EXPECT_NE(many.find(std::string(400, 'n') + "0 (copia in conflitto).ts"), std::string::npos)
      << "each name shown whole, its end saying which copy it is";
  EXPECT_NE(many.find(" e altri 6."), std::string::npos) << many;
}

// The files a walk held back unjudged (fail closed) are counted in the
// lane's status while they stay held; each is new to the lane once.
TEST(SnapshotPushStatus, FilesHeldBackUnjudgedAreCountedInTheStatus) {
  dev_light::lane::GatewayLinks links;
  links.push_status = std::make_shared<DevLightPushStatusTable>();
  dev_light::lane::OverlayPusher lane("demo", "/w/demo/workspace", std::nullopt, links);
  const std::string dense = "`docs/big.md` holds more credential marks than the walk judges";
  const std::string large = "`.envrc` is too large for its credential rules";
  EXPECT_EQ(lane.hold_unjudged_locked({dense}), std::vector<std::string>{dense});
  dev_light::lane::record_push_status(lane, {dev_light::lane::PushOutcome::NoChange{}});
  EXPECT_EQ(links.push_status->copy().at("demo"),
            "[demo] no change (1 file held back unjudged by the credential rules' bounds: see the log)");
  EXPECT_EQ(lane.hold_unjudged_locked({dense, large}), std::vector<std::string>{large});
  dev_light::lane::record_push_status(lane, {dev_light::lane::PushOutcome::Pushed{"h", std::nullopt, 1}});
  EXPECT_EQ(links.push_status->copy().at("demo"),
            "[demo] pushed (non-promotable draft) (2 files held back unjudged by the credential rules' bounds: see "
            "the log)");
  EXPECT_TRUE(lane.hold_unjudged_locked({}).empty());
  dev_light::lane::record_push_status(lane, {dev_light::lane::PushOutcome::NoChange{}});
  EXPECT_EQ(links.push_status->copy().at("demo"), "[demo] no change");
}

// A status quoting a peer at length is cut; so is a project's id, with its
// digest beside it.
TEST(SnapshotPushStatus, AStatusQuotingAPeerAtLengthIsCut) {
  DevLightPushStatusTable table;
  table.set(std::string(1000, 'p'), "push failed: " + std::string(100000, 'x'));
  health::HealthSnapshot snapshot;
  snapshot_push_status(table, snapshot);
  ASSERT_EQ(snapshot.dev_light_push_status_by_project.size(), 1U);
  const auto& [project, status] = *snapshot.dev_light_push_status_by_project.begin();
  EXPECT_EQ(project, health::shown_project_id(std::string(1000, 'p')));
  EXPECT_EQ(status, health::shown_status("push failed: " + std::string(100000, 'x')));
  EXPECT_LT(status.size(), 5000U);
}

// The gateway decides how many lanes there are: the file shows
// kShownListEntries of their statuses, the refused ones among them first,
// and counts the rest; a refusal as long as a project id can make it keeps
// its start and its reason.
TEST(SnapshotPushStatus, ShowsABoundedShareRefusalsFirstAndCountsTheRest) {
  DevLightPushStatusTable table;
  const auto id = [](int i) { return "proj-" + std::to_string(1000 + i); };
  for (int i = 0; i < 100; ++i) table.set(id(i), "[" + id(i) + "] no change");
  for (int i : {97, 98, 99}) table.refuse(id(i), "workspace root refused");
  health::HealthSnapshot snapshot;
  snapshot_push_status(table, snapshot);
  ASSERT_EQ(snapshot.dev_light_push_status_by_project.size(), health::kShownListEntries);
  for (int i : {97, 98, 99}) {
    EXPECT_EQ(snapshot.dev_light_push_status_by_project.at(id(i)), "[" + id(i) + "] REJECTED: workspace root refused");
  }
  EXPECT_EQ(snapshot.dev_light_push_status_not_shown, 100 - health::kShownListEntries);
  EXPECT_TRUE(snapshot.dev_light_push_status->ends_with(" \u00B7 \u2026 (36 more not shown)"))
      << *snapshot.dev_light_push_status;

  DevLightPushStatusTable one;
  one.refuse(std::string(5000, 'p'), "workspace root /w refused: folder /w is writable by group or others");
  snapshot_push_status(one, snapshot);
  EXPECT_EQ(snapshot.dev_light_push_status_not_shown, std::nullopt);
  const std::string& status = snapshot.dev_light_push_status_by_project.begin()->second;
  EXPECT_TRUE(status.starts_with("[ppp")) << status.substr(0, 40);
  EXPECT_TRUE(status.ends_with("] REJECTED: workspace root /w refused: folder /w is writable by group or others"))
      << status.substr(status.size() - 120);
  EXPECT_LE(text::char_count(status), health::kShownStatusChars);
}

}  // namespace
}  // namespace vesk::client_runtime
