#pragma once
// The dev-light lanes plugged, as hooks, into supervisors of the module
// supervisor's own test harness: a counting lane factory, the lane
// registry, the push entry of the startup reconcile, and the lanes object
// of the last supervisor built.

#include <memory>
#include <optional>
#include <string_view>

#include "client-core/dev-light/lane/lane_registry.h"
#include "client-core/dev-light/lane/lanes.h"
#include "client-core/dev-light/lane/overlay_pusher.h"
#include "client-core/dev-light/lane/startup_reconcile.h"
#include "client-core/module-supervisor/supervisor.h"
#include "client-core/module-supervisor/tests/supervisor_fixture.h"

namespace vesk::dev_light::lane::test {

// Counts its calls and builds a plain lane for each.
class CountingLaneFactory final : public LaneFactory {
 public:
  std::shared_ptr<OverlayPusher> build(std::string_view workspace_root, std::string_view project_id,
                                       std::optional<ValidationProfile> profile) override;

  int calls = 0;
  // Absent: the profile of the last call (for tests that look at it).
  std::optional<std::optional<ValidationProfile>> last_profile;
  // Roots this factory refuses, as the runtime's refuses a relative root.
  bool refuse_relative = true;
  // What the lanes reach the gateway through; absent: nothing (their pushes
  // fail before any request).
  std::optional<GatewayLinks> links;
};

// What a supervisor test adds for the lanes.
struct LaneKit {
  // A supervisor of `h` with new lanes as its hooks; the lanes get the
  // factory only when `wired`, as the runtime gives them one only with its
  // outbox wiring.
  std::shared_ptr<module_supervisor::ModuleSupervisor> supervisor(module_supervisor::test::Harness& h,
                                                                  bool wired = true);

  std::shared_ptr<CountingLaneFactory> lane_factory = std::make_shared<CountingLaneFactory>();
  // The push entry handed to the lanes; empty: none.
  ReconcilePush reconcile_push;
  std::shared_ptr<SharedLaneRegistry> lane_registry = std::make_shared<SharedLaneRegistry>();
  // The lanes of the last supervisor built.
  std::shared_ptr<DevLightLanes> lanes;
};

// The supervisor harness with the lanes' kit.
class LanesHarness : public module_supervisor::test::Harness, public LaneKit {
 public:
  std::shared_ptr<module_supervisor::ModuleSupervisor> supervisor(bool wired = true) {
    return LaneKit::supervisor(*this, wired);
  }
};

}  // namespace vesk::dev_light::lane::test
