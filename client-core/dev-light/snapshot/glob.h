#pragma once
// The glob dialect of the walk's exclusions and of governed validation
// profiles. Bytes compared case-sensitively, the whole path consumed:
//   "**/" matches the empty text or any text ending in "/" (several folders);
//   "**" not followed by "/" matches any text, "/" included;
//   "*" matches a run of bytes without "/";
//   every other byte ("?", "[", "\" included) matches only itself.
// An empty pattern matches only the empty path.

#include <span>
#include <string>
#include <string_view>

namespace vesk::dev_light::snapshot {

bool glob_match_one(std::string_view path, std::string_view pattern);

// True when any of `patterns` matches `path`; false for none.
bool glob_match(std::string_view path, std::span<const std::string_view> patterns);
bool glob_match(std::string_view path, std::span<const std::string> patterns);

}  // namespace vesk::dev_light::snapshot
