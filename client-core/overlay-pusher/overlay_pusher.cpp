#include "client-core/overlay-pusher/overlay_pusher.h"

namespace vesk::overlay_pusher {

OverlayPusher::OverlayPusher(std::string project_id, std::string workspace_root,
                             std::optional<ValidationProfile> profile)
    : project_id_(std::move(project_id)), workspace_root_(std::move(workspace_root)), profile_(std::move(profile)) {}

OverlayPusher::OverlayPusher(std::string project_id, std::string workspace_root,
                             std::optional<ValidationProfile> profile, GatewayLinks links)
    : project_id_(std::move(project_id)),
      workspace_root_(std::move(workspace_root)),
      profile_(std::move(profile)),
      links_(std::move(links)) {}

}  // namespace vesk::overlay_pusher
