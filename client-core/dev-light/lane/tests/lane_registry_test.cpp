#include <gtest/gtest.h>

#include "client-core/dev-light/lane/lane_registry.h"
#include "tests/support/run_async.h"

namespace vesk::dev_light::lane {
namespace {

using testing::run_async;

std::shared_ptr<OverlayPusher> lane(std::string project, std::string root) {
  return std::make_shared<OverlayPusher>(std::move(project), std::move(root), std::nullopt);
}

TEST(LaneRegistry, RegisterReplacesAndReleasesTheEarlierLane) {
  SharedLaneRegistry registry;
  auto first = lane("p1", "/w/a");
  auto second = lane("p1", "/w/b");
  run_async(register_lane(registry, "p1", first));
  EXPECT_EQ(first.use_count(), 2);
  run_async(register_lane(registry, "p1", second));
  EXPECT_EQ(first.use_count(), 1);

  const auto lanes = run_async(registry.snapshot());
  ASSERT_EQ(lanes.size(), 1u);
  EXPECT_EQ(run_async(lookup_lane(registry, "p1")), second);
}

TEST(LaneRegistry, LookupMatchesTheSlugByteForByte) {
  SharedLaneRegistry registry;
  auto a = lane("p1", "/w/a");
  run_async(register_lane(registry, "p1", a));
  EXPECT_EQ(run_async(lookup_lane(registry, "p1")), a);
  for (const char* other : {"P1", " p1", "p1 ", "p", "p10", ""}) {
    EXPECT_EQ(run_async(lookup_lane(registry, other)), nullptr) << other;
  }
}

TEST(LaneRegistry, ALaneFoundBeforeItIsUnregisteredStaysUsable) {
  SharedLaneRegistry registry;
  run_async(register_lane(registry, "p1", lane("p1", "/w/a")));
  std::shared_ptr<OverlayPusher> found = run_async(lookup_lane(registry, "p1"));
  run_async(unregister_lane(registry, "p1"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found.use_count(), 1);
  EXPECT_EQ(found->workspace_root(), "/w/a");
  EXPECT_EQ(run_async(lookup_lane(registry, "p1")), nullptr);
}

TEST(LaneRegistry, UnregisterRemovesOnlyThatProjectAndIgnoresAnUnknownOne) {
  SharedLaneRegistry registry;
  auto a = lane("p1", "/w/a");
  auto b = lane("p2", "/w/b");
  run_async(register_lane(registry, "p1", a));
  run_async(register_lane(registry, "p2", b));
  run_async(unregister_lane(registry, "p3"));
  run_async(unregister_lane(registry, "p1"));
  EXPECT_EQ(a.use_count(), 1);
  const auto lanes = run_async(registry.snapshot());
  ASSERT_EQ(lanes.size(), 1u);
  EXPECT_EQ(lanes.at("p2"), b);
}

}  // namespace
}  // namespace vesk::dev_light::lane
