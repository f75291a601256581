/*
 * Splits a path into views at any of the given separators, then filters those segments into names.
 */
#include "base/text/path_names.h"

namespace vesk::text {

std::vector<std::string_view> path_segments(std::string_view path, std::string_view separators) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t cut = path.find_first_of(separators);
    out.push_back(path.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    // After a trailing separator the path is empty, and one more pass adds the empty last segment.
    path.remove_prefix(cut + 1);
  }
}

std::vector<std::string_view> path_names(std::string_view path, std::string_view separators) {
  std::vector<std::string_view> out;
  for (const std::string_view segment : path_segments(path, separators)) {
    if (!segment.empty() && segment != ".") out.push_back(segment);
  }
  return out;
}

}  // namespace vesk::text
