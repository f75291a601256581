#include "client-core/dev-light/base/shown_path.h"

#include "base/text/utf8.h"

namespace vesk::dev_light::base {

std::string shown_path_text(std::string_view path) {
  return text::cut_shown(text::to_utf8_lossy(path), kShownPathChars);
}

std::string shown_path(const std::filesystem::path& root, std::string_view relative) {
  if (relative.empty()) return shown_path_text(root.native());
  return shown_path_text((root / std::filesystem::path(std::string(relative))).native());
}

}  // namespace vesk::dev_light::base
