#pragma once
// The runtime's dev-light lane builder: the dev-light lanes call it
// (through the factory below) for each dev-light assignment they arm, and
// the lane it returns keeps the runtime's gateway base and shared handles
// for the pushes it will run. A lane that could not reach the gateway, that
// names no absolute workspace, or whose workspace the workspace commands
// would refuse as protected, is never built: its doorbells are dropped, and
// the warning says why.

#include <memory>
#include <optional>
#include <string_view>

#include "client-core/client-runtime/session_vocabulary.h"
#include "client-core/dev-light/rules/protected_roots.h"
#include "client-core/dev-light/lane/overlay_pusher.h"
#include "client-core/dev-light/lane/validation_profile.h"

namespace vesk::client_runtime {

// A new lane for `project_id` and `workspace_root` with `profile` unchanged
// and its own copies of `links`, whose gateway base loses every trailing
// "/". Nothing, after the warning "dev-light OverlayPusher build failed
// (<why>) — doorbells will be dropped", when the trimmed base is no URL
// ("invalid gateway_base: <parser's message>"), is no http or https URL
// ("gateway_base must use http or https"), the root is not absolute
// ("workspace_root must be an absolute path"), or the root overlaps a folder
// of `protected_roots` or lies in a key folder ("protected-overlap: <root>
// vs <folder>", the check the workspace commands make); the first of these
// decides. Touches the file system (links on the root's way are resolved).
std::shared_ptr<dev_light::lane::OverlayPusher> build_overlay_pusher(
    const dev_light::lane::GatewayLinks& links, const dev_light::rules::ProtectedSources& protected_roots,
    std::string_view workspace_root, std::string_view project_id,
    std::optional<dev_light::lane::ValidationProfile> profile);

// The lane factory the runtime hands the dev-light lanes: every call runs
// build_overlay_pusher with `links` (the configured gateway base and the
// runtime's shared handles) and `protected_roots` (as read at start).
std::shared_ptr<dev_light::lane::LaneFactory> overlay_pusher_factory(
    dev_light::lane::GatewayLinks links, dev_light::rules::ProtectedSources protected_roots);

}  // namespace vesk::client_runtime
