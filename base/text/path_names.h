#pragma once
// The names of a path written with '/' separators, as text: no file system
// is asked.

#include <string_view>
#include <vector>

namespace vesk::text {

// The names between the separators of `path`, in order: empty names (a
// leading, repeated or trailing '/') and "." left out, ".." kept as a name.
// Views into `path`.
std::vector<std::string_view> path_names(std::string_view path);

}  // namespace vesk::text
