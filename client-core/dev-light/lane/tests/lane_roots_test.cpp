// Which dev-light lanes a reconcile pass refuses, judged by the folders each
// lane holds: a lane whose way is refused stops alone, and two lanes stop
// together only when they hold the same tree.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "client-core/dev-light/lane/lane_registry.h"
#include "client-core/dev-light/lane/lanes.h"
#include "client-core/dev-light/lane/push_task.h"
#include "client-core/dev-light/lane/tests/lanes_fixture.h"
#include "client-core/dev-light/lane/tests/push_fixture.h"
#include "tests/support/as_user.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_uid.h"
#include "tests/support/run_async.h"

namespace vesk::dev_light::lane::test {
namespace {

const uid_t kDev = testing::own_test_uid(0);    // the developer of project proj-a
const uid_t kOther = testing::own_test_uid(1);  // another user, whose project is the fixture's "demo"
constexpr std::string_view kOverlap =
    "workspaceRoot overlaps another dev-light lane (equal or nested) \xE2\x80\x94 refusing both";

records::DesiredModule assignment(std::string project, const fs::path& root) {
  records::DesiredModule m;
  m.module_id = std::string(kDevLightWatchModuleId);
  m.version = "1.0.0";
  m.project_id = std::move(project);
  m.event_kinds = {std::string(kDoorbellEventKind)};
  m.module_config = json::Object{{"workspaceRoot", root.string()}};
  return m;
}

ModuleKey key(std::string project) { return ModuleKey{std::string(kDevLightWatchModuleId), std::move(project)}; }

class LaneRoots : public PushFixture {
 protected:
  std::map<ModuleKey, std::string> refused(const std::vector<records::DesiredModule>& desired) {
    return lanes_.refused_assignments(desired);
  }
  static void owned(const fs::path& p, uid_t uid, mode_t mode = 0755) {
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }

  boost::asio::io_context io_;
  std::shared_ptr<DevLightPushStatusTable> status_ = std::make_shared<DevLightPushStatusTable>();
  DevLightLanes lanes_{DevLightLanesDeps{.lane_factory = nullptr,
                                         .lane_registry = std::make_shared<SharedLaneRegistry>(),
                                         .sleeper = sleeper_,
                                         .blocking = pool_,
                                         .tasks = io_.get_executor(),
                                         .push_status = status_}};
};

// Two developers' lanes. One developer puts a link to "/" in their
// workspace's place: that lane alone is refused, with the walk's reason in
// a warning, and the other developer's edit is still pushed.
TEST_F(LaneRoots, AWorkspaceRePointedToTheRootStopsOnlyItsOwnLane) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two developers";
  const fs::path base = fs::canonical(tmp_.path());
  owned(base, 0);
  const fs::path mine = base / "dev/.vesk/dev-light/proj-a/workspace";
  fs::create_directories(mine);
  for (const fs::path& p : {base / "dev", base / "dev/.vesk", base / "dev/.vesk/dev-light", mine.parent_path(), mine}) {
    owned(p, kDev);
  }
  root_ = base / "other/.vesk/dev-light/demo/workspace";
  fs::create_directories(root_);
  for (const fs::path& p : {base / "other", base / "other/.vesk", base / "other/.vesk/dev-light", root_.parent_path(),
                            root_}) {
    owned(p, kOther);
  }
  put("edit.js", "their edit");
  owned(root_ / "edit.js", kOther, 0600);
  const std::vector<records::DesiredModule> desired = {assignment("proj-a", mine), assignment("demo", root_)};
  EXPECT_TRUE(refused(desired).empty());

  ASSERT_TRUE(testing::run_as_user(kDev, kDev, [&] {
    return ::rename(mine.c_str(), (mine.string() + ".mine").c_str()) == 0 && ::symlink("/", mine.c_str()) == 0;
  }));
  testing::LogCapture log;
  const std::string why = "workspace root " + mine.string() + " refused: link " + mine.string() +
                          " is not owned by root";
  EXPECT_EQ(refused(desired), (std::map<ModuleKey, std::string>{{key("proj-a"), why}}));
  EXPECT_EQ(log.count("dev-light lane refused alone: " + why), 1) << log.text();
  EXPECT_EQ(log.count("project=proj-a"), 1) << log.text();
  // The refusal is the lane's push status, not the last push's "no change".
  EXPECT_EQ(status_->copy(), (std::map<std::string, std::string>{{"proj-a", "[proj-a] REJECTED: " + why}}));

  lane_ = make_lane();
  serve_mint();
  serve_latest_base({});
  serve_plain_push();
  auto pushed = testing::run_async(push_now(*lane_, env_, false, false));
  ASSERT_TRUE(pushed.ok()) << pushed.error().message();
  EXPECT_TRUE(std::holds_alternative<PushOutcome::Pushed>(pushed->outcome.value)) << pushed->outcome.display();
  const auto announced = gw_.requests_to("POST", "/up/overlays/announce");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_NE(announced[0].body.find("\"edit.js\""), std::string::npos) << announced[0].body;
}

// Two lanes stop together when they hold the same tree, whatever names lead
// there: equal roots, one inside the other, another name for the same
// folder (a link of root's), a root not made yet below another. Roots
// beside each other, or only alike by name, both go on.
TEST_F(LaneRoots, TwoLanesHoldingTheSameTreeAreBothRefused) {
  const fs::path base = fs::canonical(tmp_.path());
  fs::create_directories(base / "w/a/inner");
  fs::create_directories(base / "w/ab");
  fs::create_directories(base / "sys");
  fs::create_directory_symlink(base / "w/a", base / "sys/to-a");  // root's link: another name for w/a
  struct Case {
    std::string what;
    fs::path first;
    fs::path second;
    bool overlap;
  } cases[] = {
      {"equal roots", base / "w/a", base / "w/a/", true},
      {"one inside the other", base / "w/a", base / "w/a/inner", true},
      {"the same folder by a link", base / "sys/to-a", base / "w/a", true},
      {"a folder inside by a link", base / "sys/to-a/inner", base / "w/a", true},
      {"a missing root inside an existing one", base / "w/a", base / "w/a/new/ws", true},
      {"missing roots, one inside the other", base / "w/new/ws", base / "w/new/ws/sub", true},
      {"the filesystem's root holds everything", base / "w/ab", "/", true},
      {"neighbours sharing a prefix", base / "w/a", base / "w/ab", false},
      {"missing neighbours sharing a prefix", base / "w/new/ws", base / "w/new/ws2", false},
      {"names differing in case", base / "w/new/WS", base / "w/new/ws", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = refused({assignment("p1", c.first), assignment("p2", c.second)});
    if (c.overlap) {
      EXPECT_EQ(got, (std::map<ModuleKey, std::string>{{key("p1"), std::string(kOverlap)},
                                                       {key("p2"), std::string(kOverlap)}}));
      EXPECT_EQ(status_->copy(), (std::map<std::string, std::string>{
                                     {"p1", "[p1] REJECTED: " + std::string(kOverlap)},
                                     {"p2", "[p2] REJECTED: " + std::string(kOverlap)}}));
    } else {
      EXPECT_TRUE(got.empty()) << got.begin()->second;
    }
  }
}

// A refused lane's status goes once its lane is built again; another
// project's refusal stays while its assignment does, and goes with it.
TEST_F(LaneRoots, ARefusalShownInThePushStatusGoesWhenTheLaneIsBuiltAgain) {
  const fs::path base = fs::canonical(tmp_.path());
  fs::create_directories(base / "w/a/inner");
  DevLightLanes lanes{DevLightLanesDeps{.lane_factory = std::make_shared<CountingLaneFactory>(),
                                        .lane_registry = std::make_shared<SharedLaneRegistry>(),
                                        .sleeper = sleeper_,
                                        .blocking = pool_,
                                        .tasks = io_.get_executor(),
                                        .push_status = status_}};
  status_->set("p1", "[p1] no change");
  const auto a = assignment("p1", base / "w/a");
  records::DesiredModule no_root = assignment("p3", "/unused");
  no_root.module_config = json::Object{};
  const std::string no_root_status =
      "[p3] REJECTED: dev-light module has no module_config.workspaceRoot \xE2\x80\x94 cannot build the OverlayPusher";
  EXPECT_EQ(lanes.refused_assignments({a, assignment("p2", base / "w/a/inner"), no_root}).size(), 2u);
  EXPECT_EQ(status_->copy().at("p1"), "[p1] REJECTED: " + std::string(kOverlap));

  // The gateway takes p2's assignment away: its refusal goes with it.
  EXPECT_TRUE(lanes.refused_assignments({a, no_root}).empty());
  EXPECT_EQ(status_->copy(), (std::map<std::string, std::string>{{"p1", "[p1] REJECTED: " + std::string(kOverlap)},
                                                                 {"p3", no_root_status}}));
  ASSERT_NE(testing::run_async(build_dev_light_lane(lanes, a)), nullptr);
  EXPECT_EQ(status_->copy(), (std::map<std::string, std::string>{{"p3", no_root_status}}));
  EXPECT_TRUE(lanes.refused_assignments({a}).empty());
  EXPECT_TRUE(status_->copy().empty());
}

// 64 lanes refused for their way, then withdrawn by the gateway, beside one
// live lane that pushes: the withdrawn refusals go, and the live lane's
// status is among the share of the table that is shown, which shows
// refusals first.
TEST_F(LaneRoots, WithdrawnRefusalsNeverHideALiveLanesStatus) {
  const fs::path base = fs::canonical(tmp_.path());
  const fs::path open = base / "open";
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  constexpr std::size_t kShown = 64;
  std::vector<records::DesiredModule> desired;
  for (std::size_t i = 0; i < kShown; ++i) {
    const std::string project = "stale-" + std::to_string(100 + i);
    fs::create_directories(open / project);
    desired.push_back(assignment(project, open / project));
  }
  ASSERT_EQ(refused(desired).size(), kShown);
  status_->set("live", "[live] pushed (non-promotable draft)");
  EXPECT_EQ(status_->shown(kShown).by_project.count("live"), 0u) << "refusals are shown first";

  EXPECT_TRUE(refused({}).empty());
  const DevLightPushStatusTable::Shown shown = status_->shown(kShown);
  EXPECT_EQ(shown.by_project,
            (std::map<std::string, std::string>{{"live", "[live] pushed (non-promotable draft)"}}));
  EXPECT_EQ(shown.not_shown, 0u);
}

// A push that ends after its lane was refused (it was under way when the
// pass came) leaves the refusal standing; once the lane is built again, the
// next push's outcome shows.
TEST_F(LaneRoots, APushEndingAfterItsLanesRefusalLeavesTheRefusalStanding) {
  DevLightLanes lanes{DevLightLanesDeps{.lane_factory = std::make_shared<CountingLaneFactory>(),
                                        .lane_registry = std::make_shared<SharedLaneRegistry>(),
                                        .sleeper = sleeper_,
                                        .blocking = pool_,
                                        .tasks = io_.get_executor(),
                                        .push_status = push_status_}};
  const auto demo = assignment("demo", root_);
  ASSERT_EQ(lanes.refused_assignments({demo, assignment("p2", root_ / "inner")}).size(), 2u);
  const std::string refused = "[demo] REJECTED: " + std::string(kOverlap);
  serve_mint();
  serve_latest_base({});
  serve_plain_push();
  put("edit.js", "an edit");
  auto pushed = testing::run_async(push_now(*lane_, env_, false, false));
  ASSERT_TRUE(pushed.ok()) << pushed.error().message();
  ASSERT_TRUE(std::holds_alternative<PushOutcome::Pushed>(pushed->outcome.value)) << pushed->outcome.display();
  EXPECT_EQ(push_status_->copy().at("demo"), refused);

  EXPECT_TRUE(lanes.refused_assignments({demo}).empty());
  ASSERT_NE(testing::run_async(build_dev_light_lane(lanes, demo)), nullptr);
  put("edit.js", "another edit");
  ASSERT_TRUE(testing::run_async(push_now(*lane_, env_, false, false)).ok());
  EXPECT_EQ(push_status_->copy().at("demo"), "[demo] pushed (non-promotable draft)");
}

// An assignment no lane can be built for (no root, an empty one, one that is
// no text, no configuration at all) is not refused, its module runs, and
// its project's status says why it does not push.
TEST_F(LaneRoots, AnAssignmentWithoutAUsableRootShowsWhyNoLaneIsBuilt) {
  const std::vector<std::pair<std::string, json::Value>> configs = {
      {"no-root", json::Object{}},
      {"empty-root", json::Object{{"workspaceRoot", ""}}},
      {"number-root", json::Object{{"workspaceRoot", 7}}},
      {"array-root", json::Object{{"workspaceRoot", json::Array{json::Value("/srv/ws")}}}},
      {"no-config", json::Value()},
  };
  std::vector<records::DesiredModule> desired;
  for (const auto& [project, config] : configs) {
    records::DesiredModule m = assignment(project, "/unused");
    m.module_config = config;
    desired.push_back(std::move(m));
  }
  EXPECT_TRUE(refused(desired).empty());
  const std::map<std::string, std::string> statuses = status_->copy();
  ASSERT_EQ(statuses.size(), configs.size());
  for (const auto& [project, config] : configs) {
    EXPECT_EQ(statuses.at(project), "[" + project +
                                        "] REJECTED: dev-light module has no module_config.workspaceRoot "
                                        "\xE2\x80\x94 cannot build the OverlayPusher");
  }
}

// A lane refused for its way is logged when first refused and when its
// reason changes, not at every pass.
TEST_F(LaneRoots, ALanesRefusalIsLoggedOncePerChange) {
  const fs::path base = fs::canonical(tmp_.path());
  const fs::path open = base / "open";
  fs::create_directories(open / "ws");
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::vector<records::DesiredModule> desired = {assignment("p1", open / "ws")};
  testing::LogCapture log;
  for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(refused(desired).size(), 1u);
  EXPECT_EQ(log.count("dev-light lane refused alone: "), 1) << log.text();
  // Another reason: logged again, once.
  fs::remove(open / "ws");
  std::ofstream(open / "ws") << "a file where the workspace was";
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(refused(desired).size(), 1u);
  EXPECT_EQ(log.count("dev-light lane refused alone: "), 2) << log.text();
  // Put right, then refused again: a new refusal.
  ASSERT_TRUE(fs::remove(open / "ws"));
  fs::create_directories(open / "ws");
  EXPECT_TRUE(refused(desired).empty());
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  EXPECT_EQ(refused(desired).size(), 1u);
  EXPECT_EQ(log.count("dev-light lane refused alone: "), 3) << log.text();
}

}  // namespace
}  // namespace vesk::dev_light::lane::test
