#include "base/text/path_names.h"

namespace vesk::text {

std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (!name.empty() && name != ".") out.push_back(name);
  }
  return out;
}

}  // namespace vesk::text
