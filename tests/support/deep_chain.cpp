/*
 * Builds and removes very deep directory chains, and holds temporary changes to the process for as
 * long as an object lives: a scratch folder, a file-descriptor limit, a tmpfs mount. The chain
 * functions move by descriptor, one name at a time, so path length does not bound the depth. Each
 * limit or mount destructor undoes its change only if the constructor recorded success.
 */
#include "tests/support/deep_chain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vesk::testing {

namespace fs = std::filesystem;

void make_chain(const fs::path& top, int depth, const std::vector<int>& file_at) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Files are placed before the depth check, so the deepest folder can have one too: depth 2 with
  // file_at {0, 2} gives top/f, top/d/d and top/d/d/f.
  for (int level = 0;; ++level) {
    if (std::find(file_at.begin(), file_at.end(), level) != file_at.end()) {
      const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(f, 0);
      ASSERT_EQ(::write(f, "x", 1), 1);
      ::close(f);
    }
    if (level == depth) break;
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

void remove_chain(const fs::path& top, int depth) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < depth && fd >= 0; ++level) {
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  // Climbs back through "..", since a folder must be empty before its parent can remove it; top
  // itself stays.
  for (int level = depth; level > 0 && fd >= 0; --level) {
    ::unlinkat(fd, "f", 0);
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = parent;
    if (fd >= 0) ::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  if (fd >= 0) {
    ::unlinkat(fd, "f", 0);
    ::close(fd);
  }
}

ChainDir::ChainDir() {
  // mkdtemp writes the chosen name over the X's in place, so tmpl ends up as the real path.
  std::string tmpl = "/dev/shm/vesk-chain-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    tmpl = (fs::temp_directory_path() / "vesk-chain-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  }
  path_ = tmpl;
}

ChainDir::~ChainDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

RaisedFileLimit::RaisedFileLimit(rlim_t limit) {
  if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) return;
  // The hard limit is never lowered: asking 4096 under a hard limit of 1024 requests 4096 for
  // both.
  const struct rlimit wanted {limit, std::max(limit, before_.rlim_max)};
  raised_ = ::setrlimit(RLIMIT_NOFILE, &wanted) == 0;
}

RaisedFileLimit::~RaisedFileLimit() {
  if (raised_) ::setrlimit(RLIMIT_NOFILE, &before_);
}

ScopedTmpfs::ScopedTmpfs(const fs::path& where, const std::string& size) : where_(where) {
  // Nothing mounted in a namespace of its own travels back to the one it
  // came from.
  if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

ScopedTmpfs::~ScopedTmpfs() {
  // MNT_DETACH lets the unmount succeed while files there are still open.
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
}

}  // namespace vesk::testing
