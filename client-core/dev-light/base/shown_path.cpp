/*
 * Joins a path to its root and cuts the text for display.
 */
#include "client-core/dev-light/base/shown_path.h"

#include "base/text/shown_text.h"

namespace vesk::dev_light::base {

std::string shown_path_text(std::string_view path) {
  return text::shown_text(path, kShownPathChars);
}

std::string shown_path(const std::filesystem::path& root, std::string_view relative) {
  // Joining an empty path would add a slash: "/w" would show as "/w/".
  if (relative.empty()) return shown_path_text(root.native());
  return shown_path_text((root / std::filesystem::path(std::string(relative))).native());
}

}  // namespace vesk::dev_light::base
