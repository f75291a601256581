/*
 * Decides whether a whole path fits a glob pattern. A pattern without a star is a plain
 * comparison; any other goes to a Matcher, whose match() and compute() call each other from
 * position (0, 0) while memo_ keeps settled answers. The list forms stop at the first pattern that
 * fits.
 */
#include "client-core/dev-light/snapshot/glob.h"

#include <cstdint>
#include <vector>

namespace vesk::dev_light::snapshot {
namespace {

// Memoised match of pattern[p..] against path[s..]; each (p, s) pair is
// settled once, so the work is bounded by pattern length times path length
// however many stars the pattern holds.
class Matcher {
 public:
  // One extra row and column, because either position may stand at the end of its text.
  Matcher(std::string_view path, std::string_view pattern)
      : path_(path), pattern_(pattern), memo_((pattern.size() + 1) * (path.size() + 1), kUnknown) {}

  bool match(std::size_t p, std::size_t s) {
    // The reference stays valid through the recursion: memo_ is never resized, and each nested
    // call has a larger p, so it uses another slot.
    std::int8_t& slot = memo_[p * (path_.size() + 1) + s];
    if (slot == kUnknown) slot = compute(p, s) ? kYes : kNo;
    return slot == kYes;
  }

 private:
  static constexpr std::int8_t kUnknown = -1, kNo = 0, kYes = 1;

  bool compute(std::size_t p, std::size_t s) {
    if (p == pattern_.size()) return s == path_.size();
    const std::string_view rest = pattern_.substr(p);
    if (rest.starts_with("**/")) {
      if (match(p + 3, s)) return true;
      for (std::size_t i = s; i < path_.size(); ++i) {
        if (path_[i] == '/' && match(p + 3, i + 1)) return true;
      }
      return false;
    }
    if (rest.starts_with("**")) {
      for (std::size_t k = s; k <= path_.size(); ++k) {
        if (match(p + 2, k)) return true;
      }
      return false;
    }
    if (rest.front() == '*') {
      for (std::size_t k = s;; ++k) {
        if (match(p + 1, k)) return true;
        // Checked after the attempt, so the star may end right before a "/" but not cross it.
        if (k == path_.size() || path_[k] == '/') return false;
      }
    }
    return s < path_.size() && path_[s] == pattern_[p] && match(p + 1, s + 1);
  }

  std::string_view path_;
  std::string_view pattern_;
  std::vector<std::int8_t> memo_;
};

bool has_star(std::string_view pattern) { return pattern.find('*') != std::string_view::npos; }

}  // namespace

bool glob_match_one(std::string_view path, std::string_view pattern) {
  if (!has_star(pattern)) return path == pattern;
  return Matcher(path, pattern).match(0, 0);
}

bool glob_match(std::string_view path, std::span<const std::string_view> patterns) {
  for (const std::string_view pattern : patterns) {
    if (glob_match_one(path, pattern)) return true;
  }
  return false;
}

bool glob_match(std::string_view path, std::span<const std::string> patterns) {
  for (const std::string& pattern : patterns) {
    if (glob_match_one(path, pattern)) return true;
  }
  return false;
}

}  // namespace vesk::dev_light::snapshot
