#include "client-core/dev-light/lane/lane_factory.h"

#include <filesystem>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "client-core/dev-light/lane/push_status.h"
#include "client-core/http/url.h"

namespace vesk::dev_light::lane {
namespace {

// The lane builder's lines go with the runtime's, which makes the factory.
constexpr std::string_view kTarget = "vesk_drovane_client_core::runtime";

// Why no lane can be built from `base` (already trimmed) and `root`.
std::optional<std::string> build_problem(std::string_view base, std::string_view root,
                                         const rules::ProtectedSources& protected_roots) {
  // Any scheme is read, so that one the HTTP library does not speak gets
  // the scheme message below rather than a parser error.
  const http::UrlReading any{.guess_scheme = false, .any_scheme = true};
  if (auto failure = http::url_parse_failure(base, any)) return "invalid gateway_base: " + *failure;
  const auto parsed = http::ParsedUrl::parse(base, any);
  const std::optional<std::string> scheme = parsed ? parsed->part(http::UrlPart::Scheme) : std::nullopt;
  if (scheme != "http" && scheme != "https") return std::string("gateway_base must use http or https");
  if (!std::filesystem::path(root).is_absolute()) return std::string("workspace_root must be an absolute path");
  // A lane would upload every file of the root and pin or materialise a base
  // into it: the same folders as the workspace commands are out of bounds.
  if (Result<void> allowed = rules::check_protected_roots(std::filesystem::path(root), protected_roots);
      !allowed.ok()) {
    return allowed.error().message();
  }
  return std::nullopt;
}

class OverlayPusherFactory final : public LaneFactory {
 public:
  OverlayPusherFactory(GatewayLinks links, rules::ProtectedSources protected_roots)
      : links_(std::move(links)), protected_roots_(std::move(protected_roots)) {}

  std::shared_ptr<OverlayPusher> build(std::string_view workspace_root, std::string_view project_id,
                                       std::optional<ValidationProfile> profile) override {
    return build_overlay_pusher(links_, protected_roots_, workspace_root, project_id, std::move(profile));
  }

 private:
  const GatewayLinks links_;
  const rules::ProtectedSources protected_roots_;
};

}  // namespace

std::shared_ptr<OverlayPusher> build_overlay_pusher(const GatewayLinks& links,
                                                    const rules::ProtectedSources& protected_roots,
                                                    std::string_view workspace_root, std::string_view project_id,
                                                    std::optional<ValidationProfile> profile) {
  GatewayLinks own = links;
  own.gateway_base = std::string(http::trim_trailing_slashes(links.gateway_base));
  const std::string project(project_id);
  if (auto problem = build_problem(own.gateway_base, workspace_root, protected_roots)) {
    log::warn(kTarget, "dev-light OverlayPusher build failed (" + *problem + ") \u2014 doorbells will be dropped");
    if (links.push_status) links.push_status->refuse(project, *problem);
    return nullptr;
  }
  if (links.push_status) links.push_status->lift_refusal(project);
  return std::make_shared<OverlayPusher>(project, std::string(workspace_root), std::move(profile),
                                         std::move(own), protected_roots);
}

std::shared_ptr<LaneFactory> overlay_pusher_factory(GatewayLinks links, rules::ProtectedSources protected_roots) {
  return std::make_shared<OverlayPusherFactory>(std::move(links), std::move(protected_roots));
}

}  // namespace vesk::dev_light::lane
