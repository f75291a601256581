#include "client-core/dev-light/base/base_records.h"

#include <algorithm>

namespace vesk::dev_light::base {

Result<BaseRef> read_base_ref(std::string_view text) { return json::read_text<BaseRef>(text); }

std::optional<std::string> beyond_path_limits(std::string_view path, const PathLimits& limits) {
  const std::size_t depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
  if (depth > limits.max_depth) {
    return std::to_string(depth) + " components deep, beyond the limit of " + std::to_string(limits.max_depth);
  }
  if (path.size() > limits.max_bytes) {
    return std::to_string(path.size()) + " bytes long, beyond the limit of " + std::to_string(limits.max_bytes);
  }
  return std::nullopt;
}

bool check_server_path(std::string_view path, const PathLimits& limits) {
  if (path.empty() || path.front() == '/') return false;
  if (beyond_path_limits(path, limits)) return false;
  const auto is_ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return false;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c < 0x20 || c == 0x7F || c == ':') return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (path.substr(start, end - start) == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace vesk::dev_light::base
