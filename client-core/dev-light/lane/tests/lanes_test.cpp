/*
 * Checks how a desired module's JSON config becomes a lane, which configured roots are listed, and
 * how one reconcile slot is shared by lanes of the same key. The build tests drive
 * build_dev_light_lane through a harness and compare the returned pointer with the factory's call
 * count, the registry, the built-lanes table and the captured log. A supervisor has to be made
 * before any build, because that is what fills the harness's `lanes`. Lanes are compared by
 * pointer, so equality means the very same object and not an equal one.
 */
#include "client-core/dev-light/lane/lanes.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "base/runtime/sync.h"
#include "client-core/dev-light/lane/tests/lanes_fixture.h"
#include "client-core/module-supervisor/supervisor.h"
#include "json/core/reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_async.h"

namespace vesk::dev_light::lane {
namespace {

using module_supervisor::ModuleSupervisor;
using test::LanesHarness;
using testing::run_async;

// These texts are counted in the captured log, so they have to match what the lanes write, down to
// the dash.
constexpr std::string_view kArmed = "OverlayPusher built from the module-set config (dev-light lane armed)";
constexpr std::string_view kStale =
    "dev-light assignment/profile changed vs the built lane \u2014 refusing to push the stale lane (core restart "
    "required to rebind)";
constexpr std::string_view kNoRoot =
    "dev-light module has no module_config.workspaceRoot \u2014 cannot build the OverlayPusher";

// `config_json` may be any valid JSON, not just an object: the text "null" parses and gives a null
// config, which one test relies on.
records::DesiredModule dev_light(std::string project, std::string config_json) {
  records::DesiredModule m;
  m.module_id = std::string(kDevLightWatchModuleId);
  m.version = "1.0.0";
  m.origin = "platform";
  m.project_id = std::move(project);
  m.event_kinds = {std::string(kDoorbellEventKind)};
  auto config = json::parse(config_json);
  EXPECT_TRUE(config.ok()) << config_json;
  m.module_config = *config;
  return m;
}

// Member order matters: `sup_` is initialised by calling into `h_`, which also sets the `h_.lanes`
// that build() dereferences. `log_` is constructed last, after the supervisor exists.
class LaneBuildTest : public ::testing::Test {
 protected:
  std::shared_ptr<OverlayPusher> build(const records::DesiredModule& m) {
    return run_async(build_dev_light_lane(*h_.lanes, m));
  }
  // Gives null for a project without an entry, so comparing with nullptr checks that a lane was
  // withdrawn or never registered.
  std::shared_ptr<OverlayPusher> registered(const std::string& project) {
    const auto lanes = run_async(h_.lane_registry->snapshot());
    auto it = lanes.find(project);
    return it == lanes.end() ? nullptr : it->second;
  }

  LanesHarness h_;
  std::shared_ptr<ModuleSupervisor> sup_ = h_.supervisor();
  testing::LogCapture log_;
};

TEST_F(LaneBuildTest, OneLanePerAssignmentBuiltOnceAndRegisteredEachTime) {
  const auto m = dev_light("p1", R"({"workspaceRoot":"/w/site"})");
  auto first = build(m);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->workspace_root(), "/w/site");
  EXPECT_EQ(first->project_id(), "p1");
  EXPECT_EQ(h_.lane_factory->calls, 1);
  // Two layers of optional: the outer one says the factory was called, the inner one whether that
  // call carried a profile.
  ASSERT_TRUE(h_.lane_factory->last_profile.has_value());
  EXPECT_FALSE(h_.lane_factory->last_profile->has_value());  // no profile named
  EXPECT_EQ(registered("p1"), first);
  EXPECT_EQ(log_.count(kArmed), 1);

  // With the registry emptied, only the second build can put the lane back. The unchanged call
  // count and the empty log show that it is the kept lane, neither rebuilt nor announced again.
  run_async(h_.lane_registry->replace({}));
  log_.clear();
  auto again = build(m);
  EXPECT_EQ(again, first);
  EXPECT_EQ(h_.lane_factory->calls, 1);
  EXPECT_EQ(registered("p1"), first);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(LaneBuildTest, AChangedRootWithdrawsTheLaneUntilTheRootComesBack) {
  auto first = build(dev_light("p1", R"({"workspaceRoot":"/w/a"})"));
  ASSERT_NE(first, nullptr);

  // The second round shows that the refusal repeats: the changed root is turned down and logged on
  // each call, and does not become the accepted one after the first.
  for (int call = 0; call < 2; ++call) {
    log_.clear();
    EXPECT_EQ(build(dev_light("p1", R"({"workspaceRoot":"/w/b"})")), nullptr);
    EXPECT_EQ(registered("p1"), nullptr);
    EXPECT_EQ(log_.count(kStale), 1);
    EXPECT_EQ(log_.count("root=/w/b"), 1) << log_.text();
  }
  EXPECT_EQ(h_.lane_factory->calls, 1);
  // Withdrawn from the registry only: the table still holds the lane, which is how the original
  // root gets the same pointer back below.
  EXPECT_EQ(h_.lanes->built_lanes.lanes.at({std::string(kDevLightWatchModuleId), "p1"}).lane, first);

  EXPECT_EQ(build(dev_light("p1", R"({"workspaceRoot":"/w/a"})")), first);
  EXPECT_EQ(registered("p1"), first);
  // Another spelling of the same folder is another configuration.
  EXPECT_EQ(build(dev_light("p1", R"({"workspaceRoot":"/w/a/"})")), nullptr);
}

TEST_F(LaneBuildTest, TheProfileCountsByValueNotByMemberOrder) {
  constexpr std::string_view kProfile =
      R"("validationProfile":{"apiVersion":"vesk.dev-light-validation-profile/v1","maxFileCount":5,"maxFileBytes":10})";
  auto first = build(dev_light("p1", R"({"workspaceRoot":"/w/a",)" + std::string(kProfile) + "}"));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(h_.lane_factory->last_profile && h_.lane_factory->last_profile->has_value());
  EXPECT_EQ((*h_.lane_factory->last_profile)->max_file_count, 5u);

  // Same values with the members reversed, and the root after the profile, still count as the same
  // configuration.
  EXPECT_EQ(
      build(dev_light(
          "p1",
          R"({"validationProfile":{"maxFileBytes":10,"maxFileCount":5,"apiVersion":"vesk.dev-light-validation-profile/v1"},"workspaceRoot":"/w/a"})")),
      first);
  // The lane was built with a count of 5. A missing profile, a count of 6 and an explicit null
  // each differ from that, so each is refused.
  const std::string changed[] = {
      R"({"workspaceRoot":"/w/a"})",
      R"({"workspaceRoot":"/w/a","validationProfile":{"apiVersion":"vesk.dev-light-validation-profile/v1","maxFileCount":6,"maxFileBytes":10}})",
      R"({"workspaceRoot":"/w/a","validationProfile":null})",
  };
  for (const auto& config : changed) EXPECT_EQ(build(dev_light("p1", config)), nullptr) << config;

  // A profile that fails its checks still builds the lane; the lane carries the reason.
  auto other = build(dev_light("p2", R"({"workspaceRoot":"/w/z","validationProfile":{"apiVersion":"v0"}})"));
  // Project p2 has its own key, so the binding of p1 to its first configuration does not get in
  // the way.
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->validation_profile().has_value());
  EXPECT_TRUE(other->validation_profile()->invalid_reason.has_value());
}

TEST_F(LaneBuildTest, NoLaneWithoutAUsableRootOrFactory) {
  // An empty root, a number, a null config and a config without the member all end the same way:
  // one log line and no factory call.
  for (const char* config : {R"({"workspaceRoot":""})", R"({"workspaceRoot":7})", "null", R"({"root":"/w/a"})"}) {
    log_.clear();
    EXPECT_EQ(build(dev_light("p1", config)), nullptr) << config;
    EXPECT_EQ(log_.count(kNoRoot), 1) << config;
  }
  EXPECT_EQ(h_.lane_factory->calls, 0);

  // The factory refuses a relative root (and says why itself); nothing is
  // kept, so the corrected root builds.
  EXPECT_EQ(build(dev_light("p1", R"({"workspaceRoot":"w/a"})")), nullptr);
  EXPECT_TRUE(h_.lanes->built_lanes.lanes.empty());
  EXPECT_NE(build(dev_light("p1", R"({"workspaceRoot":"/w/a"})")), nullptr);

  // This replaces `h_.lanes` with an object whose factory is null. Even a usable root then gives
  // no lane, and nothing is logged.
  auto unwired = h_.supervisor(false);
  log_.clear();
  EXPECT_EQ(run_async(build_dev_light_lane(*h_.lanes, dev_light("p3", R"({"workspaceRoot":"/w/c"})"))), nullptr);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(LaneBuildTest, ConcurrentFirstCallsShareOneLane) {
  const auto m = dev_light("p1", R"({"workspaceRoot":"/w/a"})");
  // With 1, the test's own thread runs both coroutines, which can interleave only where they
  // suspend. With 4, three extra threads run the same context, so the two calls may truly overlap.
  // A new harness per round keeps both calls first calls.
  for (int threads : {1, 4}) {
    LanesHarness h;
    auto sup = h.supervisor();
    DevLightLanes& lanes = *h.lanes;
    boost::asio::io_context io;
    std::shared_ptr<OverlayPusher> got[2];
    // Both coroutines are queued before the context runs. `slot` refers to an element of `got`,
    // which outlives the run, so capturing it by reference holds.
    for (auto& slot : got) {
      boost::asio::co_spawn(io, [&lanes, &m, &slot]() -> boost::asio::awaitable<void> {
        slot = co_await build_dev_light_lane(lanes, m);
      }, boost::asio::detached);
    }
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
    io.run();
    // The results are read only after the joins, since another thread may have written them.
    for (auto& t : extra) t.join();
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(lanes.built_lanes.lanes.size(), 1u);
    EXPECT_EQ(lanes.built_lanes.lanes.begin()->second.lane, got[0]);
    EXPECT_EQ(run_async(h.lane_registry->snapshot()).at("p1"), got[0]);
  }
}

// The roots are listed as configured: no name is looked up here (the
// reconcile pass holds each root by the trusted way and judges the folders
// held).
TEST(DevLightWatchConfig, OnlyDevLightAssignmentsCountWithTheirRootsAsConfigured) {
  std::vector<records::DesiredModule> desired = {
      dev_light("p1", R"({"workspaceRoot":"/Work/Site/"})"),
      dev_light("p3", R"({"workspaceRoot":"/work/link"})"),
      dev_light("p4", R"({"workspaceRoot":""})"),
      dev_light("p5", R"({"workspaceRoot":"relative/site"})"),
  };
  records::DesiredModule other = dev_light("p6", R"({"workspaceRoot":"/w/x"})");
  other.module_id = "vesk.printer";
  desired.push_back(other);

  // Left out are p4, whose root is empty, and p6, which has another module id. Letter case, the
  // trailing slash and even the relative root of p5 come through unchanged, in input order.
  EXPECT_EQ(dev_light_watch_config(desired),
            (std::vector<DevLightLaneRoot>{
                {std::string(kDevLightWatchModuleId), "p1", "/Work/Site/"},
                {std::string(kDevLightWatchModuleId), "p3", "/work/link"},
                {std::string(kDevLightWatchModuleId), "p5", "relative/site"},
            }));
}

// The startup/resume reconcile's slot: a lane built while the task runs
// waits for it (the latest one only), the task takes it over, and the slot
// is free again once nothing waits.
TEST(LaneSlots, ALaneOfALaterStartWaitsForTheRunningReconcileWhichTakesItOver) {
  boost::asio::io_context io;
  auto table = std::make_shared<LaneTable>();
  const ModuleKey key{std::string(kDevLightWatchModuleId), "p1"};
  // Equal arguments but a new object each time, so the pointers tell which of the three lanes was
  // pushed.
  auto lane = [] { return std::make_shared<OverlayPusher>("p1", "/work/site", std::nullopt); };
  const auto first = lane();
  const auto second = lane();
  const auto third = lane();

  // The first push holds until the gate opens, as a slow push would.
  auto gate = std::make_shared<runtime::AsyncEvent>();
  auto pushed = std::make_shared<std::vector<std::shared_ptr<OverlayPusher>>>();
  SurvivingWorkPush push = [gate, pushed](std::shared_ptr<OverlayPusher> l) -> boost::asio::awaitable<void> {
    pushed->push_back(l);
    // Only the first push waits at the gate; a later one finds the size at 2 or more and finishes
    // at once.
    if (pushed->size() == 1) {
      auto waiting = gate->wait();
      co_await std::move(waiting);
    }
  };
  auto offer = [&](std::shared_ptr<OverlayPusher> l) { return run_async(offer_lane(*table, key, std::move(l))); };
  // Returns a copy of the slot as it is now, so it has to be called anew after each step. The key
  // must have been offered before, or at() throws.
  auto slot = [&] { return table->slots.at(key); };

  // True tells the caller to start the task; the slot is already marked as running before the task
  // is spawned.
  ASSERT_TRUE(offer(first));
  EXPECT_TRUE(slot().reconcile_running);
  boost::asio::co_spawn(io, startup_reconcile_task(key, first, table, push), boost::asio::detached);
  // Runs what is ready and returns instead of blocking, which leaves the task suspended inside the
  // first push.
  io.poll();
  ASSERT_EQ(pushed->size(), 1u);

  // Two more starts while it runs: no second task, the latest lane waits.
  EXPECT_FALSE(offer(second));
  // The third lane overwrites the second in the slot, so the second is never pushed by this task.
  EXPECT_FALSE(offer(third));
  EXPECT_EQ(slot().pending_lane, third);
  EXPECT_TRUE(slot().reconcile_running);

  gate->set();
  // A context that has stopped would make poll() return without running anything, so it is
  // restarted before the released task can go on.
  io.restart();
  io.poll();
  EXPECT_EQ(*pushed, (std::vector<std::shared_ptr<OverlayPusher>>{first, third}));
  EXPECT_EQ(slot().pending_lane, nullptr);
  EXPECT_FALSE(slot().reconcile_running);

  // Idle again: the next start runs a reconcile of its own; other keys never
  // shared the slot.
  EXPECT_TRUE(offer(second));
  EXPECT_TRUE(run_async(offer_lane(*table, ModuleKey{std::string(kDevLightWatchModuleId), "p2"}, first)));
}

}  // namespace
}  // namespace vesk::dev_light::lane
