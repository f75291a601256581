/*
 * Test doubles for the dev-light lanes: a factory that records each request before it answers, and
 * a kit that wires fresh lanes into a harness before asking it for a supervisor.
 */
#include "client-core/dev-light/lane/tests/lanes_fixture.h"

#include <string>
#include <utility>

namespace vesk::dev_light::lane::test {

std::shared_ptr<OverlayPusher> CountingLaneFactory::build(std::string_view workspace_root,
                                                          std::string_view project_id,
                                                          std::optional<ValidationProfile> profile) {
  ++calls;
  // Recorded before the root check, so a refused root still counts as a call, and copied here
  // because `profile` is moved from below.
  last_profile = profile;
  if (refuse_relative && !workspace_root.starts_with('/')) return nullptr;
  if (links) {
    return std::make_shared<OverlayPusher>(std::string(project_id), std::string(workspace_root), std::move(profile),
                                           *links);
  }
  return std::make_shared<OverlayPusher>(std::string(project_id), std::string(workspace_root), std::move(profile));
}

std::shared_ptr<module_supervisor::ModuleSupervisor> LaneKit::supervisor(module_supervisor::test::Harness& h,
                                                                         bool wired) {
  // Each call replaces `lanes` but keeps the kit's factory and registry, so call counts and
  // registered lanes carry over.
  lanes = std::make_shared<DevLightLanes>(DevLightLanesDeps{wired ? lane_factory : nullptr, lane_registry, h.sleeper,
                                                            h.pool, h.background_tasks.get_executor(),
                                                            reconcile_push});
  h.hooks = lanes;
  return h.supervisor(wired);
}

}  // namespace vesk::dev_light::lane::test
