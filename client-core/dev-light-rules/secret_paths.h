#pragma once
// The secret deny-list of dev-light workspaces: a relative path it refuses
// is never delivered into a workspace.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::dev_light_rules {

// Nothing when the relative path may be delivered; otherwise the reason:
// "segment `<segment>` matches a secret marker" or "segment `<segment>` is a
// credential file".
std::optional<std::string> is_secret_path(std::string_view relative_path);

}  // namespace vesk::dev_light_rules
