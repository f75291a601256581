#pragma once
// Very deep folder chains for tests of walks that must not recurse per
// level: made and removed by descriptor, since their paths are far longer
// than any path call takes.

#include <filesystem>
#include <vector>

namespace vesk::testing {

// `depth` nested folders "d" below `top`; each level in `file_at` gets a
// one-byte file "f" (level 0 is `top` itself). Fails the calling test on
// any error.
void make_chain(const std::filesystem::path& top, int depth, const std::vector<int>& file_at);

// Removes what make_chain made below `top` (the files "f" at every level).
void remove_chain(const std::filesystem::path& top, int depth);

// A folder for a deep chain, on a memory file system where there is one
// (removing 20,000 nested folders from a disk takes a minute), removed
// with everything in it when dropped.
class ChainDir {
 public:
  ChainDir();
  ~ChainDir();
  ChainDir(const ChainDir&) = delete;
  ChainDir& operator=(const ChainDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vesk::testing
