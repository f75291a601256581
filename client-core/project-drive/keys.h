#pragma once
// The keys of the project drive's bookkeeping. A watch root is known by its
// project and root id wherever it appears (maps, state files, log lines);
// a file by its watch root and its relative path below it ("a/b.png", or the
// allowed file name itself for a non-recursive root).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk::project_drive {

struct WatchKey {
  std::string project_id;
  std::string root_id;

  friend bool operator==(const WatchKey&, const WatchKey&) = default;
  friend std::strong_ordering operator<=>(const WatchKey&, const WatchKey&) = default;
};

struct FileKey {
  std::string project_id;
  std::string root_id;
  std::string relative_path;

  WatchKey watch() const { return {project_id, root_id}; }

  friend bool operator==(const FileKey&, const FileKey&) = default;
  friend std::strong_ordering operator<=>(const FileKey&, const FileKey&) = default;
};

// What a file looked like when it was last observed: its size and its
// last-write time in Unix milliseconds (negative before 1970).
struct FileStamp {
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_ms = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Relative path -> the stamp under which the file counts as already handled.
using SkipMap = std::unordered_map<std::string, FileStamp>;

namespace detail {
inline std::size_t mix_hash(std::size_t seed, std::string_view part) {
  // Boost's hash_combine constant; the length prefix keeps ("ab","c") and
  // ("a","bc") apart.
  seed ^= std::hash<std::size_t>{}(part.size()) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= std::hash<std::string_view>{}(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}
}  // namespace detail

}  // namespace vesk::project_drive

template <>
struct std::hash<vesk::project_drive::WatchKey> {
  std::size_t operator()(const vesk::project_drive::WatchKey& k) const noexcept {
    using vesk::project_drive::detail::mix_hash;
    return mix_hash(mix_hash(0, k.project_id), k.root_id);
  }
};

template <>
struct std::hash<vesk::project_drive::FileKey> {
  std::size_t operator()(const vesk::project_drive::FileKey& k) const noexcept {
    using vesk::project_drive::detail::mix_hash;
    return mix_hash(mix_hash(mix_hash(0, k.project_id), k.root_id), k.relative_path);
  }
};
