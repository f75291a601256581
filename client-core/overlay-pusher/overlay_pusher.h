#pragma once
// OverlayPusher: the dev-light lane of one project, shared by the module
// supervisor (which builds it once per module assignment and run), the lane
// registry (where the align handler finds it) and the push tasks that its
// doorbell starts. What it holds today is what the supervisor and the
// module sessions use of it: the project, the workspace root, the governed
// validation profile, the doorbell generation and what a push will reach the
// gateway through (its base address, the gateway connection, the session and
// the shared push-status table). The push itself (sandbox resolution,
// overlays, uploads) comes with the dev-light overlay subsystem.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client-core/overlay-pusher/validation_profile.h"

// Held by shared handle only, so named here without their definitions (the
// runtime that builds lanes depends on this folder, not the other way).
namespace vesk::runtime {
template <typename T>
class Shared;
}
namespace vesk::session {
struct GatewaySession;
class DevLightPushStatusTable;
}  // namespace vesk::session
namespace vesk::transport {
struct GatewayTransport;
}

namespace vesk::overlay_pusher {

// What a lane reaches the gateway through, fixed when it is built. The
// handles are the runtime's own, shared by every lane.
struct GatewayLinks {
  // The gateway base address without any trailing "/".
  std::string gateway_base;
  std::shared_ptr<const transport::GatewayTransport> transport;
  std::shared_ptr<runtime::Shared<session::GatewaySession>> session;
  std::shared_ptr<session::DevLightPushStatusTable> push_status;
};

class OverlayPusher {
 public:
  // `profile` absent: the assignment named none.
  OverlayPusher(std::string project_id, std::string workspace_root, std::optional<ValidationProfile> profile);
  // A lane that can reach the gateway through `links`.
  OverlayPusher(std::string project_id, std::string workspace_root, std::optional<ValidationProfile> profile,
                GatewayLinks links);
  OverlayPusher(const OverlayPusher&) = delete;
  OverlayPusher& operator=(const OverlayPusher&) = delete;

  const std::string& project_id() const { return project_id_; }
  const std::string& workspace_root() const { return workspace_root_; }
  const std::optional<ValidationProfile>& validation_profile() const { return profile_; }
  // Empty handles for a lane built without them (tests).
  const GatewayLinks& links() const { return links_; }

  // One admitted doorbell: adds exactly 1 to the generation in one atomic
  // step and returns the value after the addition, which the push task it
  // starts compares later to see whether a newer ring has superseded it.
  std::uint64_t ring_doorbell() { return generation_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  std::uint64_t doorbell_generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  std::string project_id_;
  std::string workspace_root_;
  std::optional<ValidationProfile> profile_;
  GatewayLinks links_;
  std::atomic<std::uint64_t> generation_{0};
};

// Builds the lane of one dev-light assignment. The client runtime supplies
// the real one (it checks the gateway address and that the root is absolute,
// logs why when it refuses, and gives the lane its gateway handles); tests
// supply their own. Returns null when no lane can be built.
class LaneFactory {
 public:
  virtual ~LaneFactory() = default;
  virtual std::shared_ptr<OverlayPusher> build(std::string_view workspace_root, std::string_view project_id,
                                               std::optional<ValidationProfile> profile) = 0;
};

}  // namespace vesk::overlay_pusher
