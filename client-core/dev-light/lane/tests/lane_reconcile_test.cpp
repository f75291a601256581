// The dev-light lanes in the supervisor's reconcile pass, against the real
// fake module: overlapping roots refused, a started watch module's lane and
// its startup reconcile.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client-core/dev-light/lane/lanes.h"
#include "client-core/dev-light/lane/tests/lanes_fixture.h"
#include "client-core/module-supervisor/reconcile.h"
#include "client-core/module-supervisor/tests/module_run_fixture.h"
#include "json/core/value.h"
#include "tests/support/log_capture.h"

namespace vesk::dev_light::lane {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using module_supervisor::ModuleKey;

class LaneReconcileTest : public module_supervisor::test::ModuleRunTest {
 protected:
  LaneReconcileTest() { sup = kit.supervisor(h, false); }

  awaitable<void> desire(const std::vector<records::DesiredModule>& modules) {
    auto put = [&modules](session::DevicePolicyState& state) { state.admitted_modules = modules; };
    auto putting = h.live_set->update(put);
    co_await std::move(putting);
  }

  awaitable<void> pass() {
    auto passing = module_supervisor::reconcile_pass(sup);
    co_await std::move(passing);
  }

  test::LaneKit kit;
};

TEST_F(LaneReconcileTest, RefusesOverlappingRoots) {
  auto lane = [](std::string project, std::string root) {
    records::DesiredModule m;
    m.module_id = "vesk.dev_light_watch";
    m.version = "1.0.0";
    m.project_id = std::move(project);
    m.module_config = json::Object{{"workspaceRoot", std::move(root)}};
    return m;
  };
  // Built out here: GCC 12 cannot build braced lists inside a coroutine.
  const std::vector<records::DesiredModule> all = {lane("pa", "/w/a"), lane("pb", "/w/ab"), lane("pc", "/w/c"),
                                                   lane("pd", "/w/c/d"), lane("pe", "/w/e"), lane("pf", "/w/e/")};
  vesk::testing::LogCapture log;
  drive([&]() -> awaitable<void> {
    co_await desire(all);
    co_await pass();
    co_await pass();
  });
  const std::string overlap = "workspaceRoot overlaps another dev-light lane (equal or nested) \u2014 refusing both";
  for (const auto& [key, detail] : std::vector<std::pair<ModuleKey, std::string>>{
           {{"vesk.dev_light_watch", "pc"}, overlap},
           {{"vesk.dev_light_watch", "pd"}, overlap},
           {{"vesk.dev_light_watch", "pe"}, overlap},
           {{"vesk.dev_light_watch", "pf"}, overlap}}) {
    auto entry = status_of(key);
    ASSERT_TRUE(entry) << key.text();
    EXPECT_EQ(entry->status, "conflicting_assignments") << key.text();
    EXPECT_EQ(entry->detail, detail) << key.text();
    EXPECT_FALSE(entry->is_signed);
  }
  // /w/a and /w/ab do not overlap: both were tried (and are not installed).
  for (const char* project : {"pa", "pb"}) {
    auto entry = status_of({"vesk.dev_light_watch", project});
    ASSERT_TRUE(entry) << project;
    EXPECT_EQ(entry->status, "module_not_installed") << project;
  }
  EXPECT_EQ(log.count("conflicting"), 0);
}

// The lane's push entry as the startup reconcile sees it: each push is
// counted and finds nothing to push.
awaitable<PushOutcome> nothing_to_push(std::shared_ptr<int> pushes) {
  ++*pushes;
  co_return PushOutcome{PushOutcome::NoChange{}};
}

TEST_F(LaneReconcileTest, AStartedDevLightWatchModuleGetsItsLaneAndOneStartupReconcile) {
  auto pushes = std::make_shared<int>(0);
  kit.reconcile_push = [pushes](OverlayPusher&) { return nothing_to_push(pushes); };
  sup = kit.supervisor(h, true);
  module_supervisor::test::ModuleBuild build =
      module_supervisor::test::fake_module_build(std::string(kDevLightWatchModuleId));
  build.event_kinds = {std::string(kDoorbellEventKind)};
  h.install_on_disk(build);
  records::DesiredModule m = h.desired(build, {});
  m.event_kinds = build.event_kinds;
  json::Object config;
  config.set("workspaceRoot", (h.dir / "site").string());
  m.module_config = std::move(config);
  const ModuleKey key = ModuleKey::of(m);
  const std::vector<records::DesiredModule> desired = {m};
  const std::string started = "dev-light lane started \u2192 startup/resume reconcile (push work surviving a restart) "
                              "module=vesk.dev_light_watch project=p1";
  LaneTable& slots = *kit.lanes->lanes;
  vesk::testing::LogCapture log;
  drive([&]() -> awaitable<void> {
    co_await desire(desired);
    co_await pass();
    CO_ASSERT(running(key) != nullptr);
    EXPECT_EQ(log.count(started), 1) << log.text();
    EXPECT_EQ(kit.lane_factory->calls, 1);
    // The reconcile ran on its own and left the slot idle.
    CO_ASSERT(co_await eventually([&] {
      auto guard = slots.lock.try_lock();
      return guard.owns_lock() && slots.slots.contains(key) && !slots.slots.at(key).reconcile_running;
    }));
    EXPECT_EQ(slots.slots.at(key).pending_lane, nullptr);
    EXPECT_EQ(*pushes, 1);
    EXPECT_EQ(log.count("dev-light startup reconcile: nothing to push"), 1) << log.text();
  });
}

}  // namespace
}  // namespace vesk::dev_light::lane
