#include "client-core/dev-light/base/shown_path.h"

#include "base/text/utf8.h"

namespace vesk::dev_light::base {

std::string shown_path_text(std::string_view path) {
  const std::string text = text::to_utf8_lossy(path);
  const std::string_view kept = text::utf8_prefix(text, kShownPathChars);
  if (kept.size() == text.size()) return text;
  return std::string(kept) + "\xE2\x80\xA6";
}

std::string shown_path(const std::filesystem::path& root, std::string_view relative) {
  if (relative.empty()) return shown_path_text(root.native());
  return shown_path_text((root / std::filesystem::path(std::string(relative))).native());
}

}  // namespace vesk::dev_light::base
