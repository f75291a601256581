#pragma once
// The names of a path written with '/' separators (or another set of them),
// as text: no file system is asked.

#include <string_view>
#include <vector>

namespace vesk::text {

// Every text between the separators of `path`, in order, the empty ones (a
// leading, repeated or trailing separator) and "." included: what a check of
// each segment judges. At least one (the empty path gives one empty segment).
// `separators` lists the bytes that separate: "/" for the system's paths,
// "/\\" for a path another system may take either way. Views into `path`.
std::vector<std::string_view> path_segments(std::string_view path, std::string_view separators = "/");

// The names between the separators of `path`, in order: its segments without
// the empty ones and ".", ".." kept as a name. Views into `path`.
std::vector<std::string_view> path_names(std::string_view path, std::string_view separators = "/");

}  // namespace vesk::text
