#pragma once
// The runtime's dev-light lane builder: the module supervisor calls it
// (through the factory below) for each dev-light assignment it arms, and
// the lane it returns keeps the runtime's gateway base and shared handles
// for the pushes it will run. A lane that could not reach the gateway, or
// that names no absolute workspace, is never built: its doorbells are
// dropped, and the warning says why.

#include <memory>
#include <optional>
#include <string_view>

#include "client-core/client-runtime/session_vocabulary.h"
#include "client-core/overlay-pusher/overlay_pusher.h"
#include "client-core/overlay-pusher/validation_profile.h"

namespace vesk::client_runtime {

// A new lane for `project_id` and `workspace_root` with `profile` unchanged
// and its own copies of `links`, whose gateway base loses every trailing
// "/". Nothing, after the warning "dev-light OverlayPusher build failed
// (<why>) — doorbells will be dropped", when the trimmed base is no URL
// ("invalid gateway_base: <parser's message>"), is no http or https URL
// ("gateway_base must use http or https"), or the root is not absolute
// ("workspace_root must be an absolute path"); the first of these decides.
std::shared_ptr<overlay_pusher::OverlayPusher> build_overlay_pusher(
    const overlay_pusher::GatewayLinks& links, std::string_view workspace_root, std::string_view project_id,
    std::optional<overlay_pusher::ValidationProfile> profile);

// The lane factory the runtime hands the module supervisor: every call runs
// build_overlay_pusher with `links` (the configured gateway base and the
// runtime's shared handles).
std::shared_ptr<overlay_pusher::LaneFactory> overlay_pusher_factory(overlay_pusher::GatewayLinks links);

}  // namespace vesk::client_runtime
