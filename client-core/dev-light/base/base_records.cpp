/*
 * Turns outside text into base records and path limits, and tests paths against those limits. Each
 * setting falls back to its default alone, and a server's path is held to the limits first and to
 * the rules of form after. No state is kept and the disk is not touched.
 */
#include "client-core/dev-light/base/base_records.h"

#include <algorithm>

#include "base/text/decimal.h"
#include "base/text/path_names.h"

namespace vesk::dev_light::base {

Result<BaseRef> read_base_ref(std::string_view text) { return json::read_text<BaseRef>(text); }

namespace {

// Only spaces and tabs are trimmed, and the rest must read as one number: " +64\t" gives 64, while
// "0" or, for a depth, "5000" (the largest is 4096) gives nothing and leaves the default standing.
std::optional<std::uint64_t> count_setting(const std::optional<std::string>& text, std::uint64_t largest) {
  if (!text) return std::nullopt;
  std::string_view v = *text;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  const std::optional<std::uint64_t> value = text::plus_whole_decimal(v);
  if (!value || *value == 0 || *value > largest) return std::nullopt;
  return value;
}

}  // namespace

PathLimits path_limits_from(const std::optional<std::string>& max_depth, const std::optional<std::string>& max_bytes,
                            const std::optional<std::string>& max_file_bytes) {
  PathLimits limits;
  limits.max_depth = count_setting(max_depth, kLargestPathLimits.max_depth).value_or(limits.max_depth);
  limits.max_bytes = count_setting(max_bytes, kLargestPathLimits.max_bytes).value_or(limits.max_bytes);
  limits.max_file_bytes =
      count_setting(max_file_bytes, kLargestPathLimits.max_file_bytes).value_or(limits.max_file_bytes);
  return limits;
}

std::optional<std::string> beyond_path_limits(std::string_view path, const PathLimits& limits) {
  // Every "/" counts, so "a//b" and "a/b/" are both 3 deep. A path exactly at the limit passes.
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
    // A plain char may be signed: the bytes of non-ASCII text would then be negative and be
    // refused as control bytes.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c < 0x20 || c == 0x7F || c == ':') return false;
  }
  // Whole segments are compared, so "a..b" passes and "a/../b" does not.
  for (const std::string_view segment : text::path_segments(path)) {
    if (segment == "..") return false;
  }
  return true;
}

}  // namespace vesk::dev_light::base
