#pragma once
// The dev-light lane builder: the lanes of a supervisor run call it
// (through the factory below, which the client runtime makes and hands to
// the module supervisor) for each dev-light assignment they arm, and the
// lane it returns keeps the runtime's gateway base and shared handles for
// the pushes it will run. A lane that could not reach the gateway, that
// names no absolute workspace, or whose workspace the workspace commands
// would refuse as protected, is never built: its doorbells are dropped, and
// the warning says why. The warning logs under the runtime's target
// (`vesk_drovane_client_core::runtime`), beside the runtime's other
// dev-light lines, not the lanes' own.

#include <memory>
#include <optional>
#include <string_view>

#include "client-core/dev-light/lane/overlay_pusher.h"
#include "client-core/dev-light/lane/validation_profile.h"
#include "client-core/dev-light/rules/protected_roots.h"

namespace vesk::dev_light::lane {

// A new lane for `project_id` and `workspace_root` with `profile` unchanged
// and its own copies of `links`, whose gateway base loses every trailing
// "/". Nothing, after the warning "dev-light OverlayPusher build failed
// (<why>) — doorbells will be dropped", when the trimmed base is no URL
// ("invalid gateway_base: <parser's message>"), is no http or https URL
// ("gateway_base must use http or https"), the root is not absolute
// ("workspace_root must be an absolute path"), or the root overlaps a folder
// of `protected_roots` or lies in a key folder ("protected-overlap: <root>
// vs <folder>", the check the workspace commands make); the first of these
// decides. The refusal is also the project's push status ("[<project>]
// REJECTED: <why>") in `links.push_status`, lifted by the next build that
// succeeds. Touches the file system (links on the root's way are resolved).
std::shared_ptr<OverlayPusher> build_overlay_pusher(const GatewayLinks& links,
                                                    const rules::ProtectedSources& protected_roots,
                                                    std::string_view workspace_root, std::string_view project_id,
                                                    std::optional<ValidationProfile> profile);

// The lane factory the runtime hands the lanes of a supervisor run: every
// call runs build_overlay_pusher with `links` (the configured gateway base
// and the runtime's shared handles) and `protected_roots` (as read at
// start).
std::shared_ptr<LaneFactory> overlay_pusher_factory(GatewayLinks links, rules::ProtectedSources protected_roots);

}  // namespace vesk::dev_light::lane
