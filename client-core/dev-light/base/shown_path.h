#pragma once
// How a place in a workspace is named in texts (push statuses, command
// answers, logs): the workspace root as configured, joined with the path
// relative to it. Never the name the agent reaches it by (a descriptor's
// "/proc/self/fd/..." path), and never longer than a reader can take in.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::dev_light::base {

inline constexpr std::size_t kShownPathChars = 200;

// `root` joined with `relative` (the root alone when it is empty), shown as
// any peer's text is (text::shown_text): beyond 200 characters, the first
// 200 followed by "…", then made valid UTF-8.
std::string shown_path(const std::filesystem::path& root, std::string_view relative = {});

// The same cut for a path already joined.
std::string shown_path_text(std::string_view path);

}  // namespace vesk::dev_light::base
