/*
 * Checks how the path of the floor file is derived from the path of the policy cache: the last
 * component is replaced by a fixed file name, and a path without one is an error.
 */
#include <gtest/gtest.h>

#include "client-core/decision-gate/floor_store.h"

namespace vesk::decision_gate {
namespace {

TEST(FloorPathFor, FloorSitsBesideThePolicyCache) {
  struct Case {
    const char* cache;
    const char* floor;
  };
  // In "state/sub/" the trailing slash does not make "sub" the folder: it is dropped like a file
  // name, which leaves "state".
  const Case cases[] = {
      {"/var/lib/vesk/drovane-policy-cache.json", "/var/lib/vesk/admission-floor.json"},
      {"state/cache.json", "state/admission-floor.json"},
      {"/cache.json", "/admission-floor.json"},
      // A bare file name lives in the current folder, and so does the floor.
      {"cache.json", "admission-floor.json"},
      {"state/sub/", "state/admission-floor.json"},
  };
  for (const auto& c : cases) {
    auto floor = floor_path_for(c.cache);
    ASSERT_TRUE(floor.ok()) << c.cache;
    EXPECT_EQ(floor->string(), c.floor) << c.cache;
  }
}

TEST(FloorPathFor, NoFolderIsAnErrorNotASilentSkip) {
  for (const char* cache : {"", "/"}) {
    auto floor = floor_path_for(cache);
    ASSERT_FALSE(floor.ok()) << cache;
    EXPECT_TRUE(floor.error().is(AdmissionErrc::NoFloorFolder));
  }
}

}  // namespace
}  // namespace vesk::decision_gate
