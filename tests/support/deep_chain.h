#pragma once
// Very deep folder chains for tests of walks that must not recurse per
// level: made and removed by descriptor, since their paths are far longer
// than any path call takes.

#include <sys/resource.h>

#include <filesystem>
#include <string>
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

// Raises this process's open-file limit to `limit` (as root, the hard limit
// too) for the scope of a test: a walk holding a descriptor per level then
// goes deep enough to exhaust its stack instead of failing cleanly for want
// of descriptors. `raised()` says whether the process could.
class RaisedFileLimit {
 public:
  explicit RaisedFileLimit(rlim_t limit);
  ~RaisedFileLimit();
  RaisedFileLimit(const RaisedFileLimit&) = delete;
  RaisedFileLimit& operator=(const RaisedFileLimit&) = delete;
  bool raised() const { return raised_; }

 private:
  struct rlimit before_ {};
  bool raised_ = false;
};

// A small memory file system (`size`, as tmpfs takes it) mounted on the
// existing folder `where`, in a mount namespace this process enters for it
// so that nothing outside sees the mount; a process already running threads
// cannot enter one, and mounts where it is. Unmounted when dropped. A test
// that makes files claiming terabytes keeps them on one, so that a copy
// that filled their holes would run out of room at once instead of filling
// the machine's disk or memory. `mounted()` is false where the process may
// not mount (the calling test skips).
class ScopedTmpfs {
 public:
  explicit ScopedTmpfs(const std::filesystem::path& where, const std::string& size = "4m");
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

}  // namespace vesk::testing
