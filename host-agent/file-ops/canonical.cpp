/*
 * Decides containment on resolved paths: realpath removes links and ".." first, then the
 * components are compared one by one. canonicalize_root resolves the root and hands it to
 * canonicalize_path, which expects a root that is already resolved.
 */
#include "host-agent/file-ops/canonical.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host-agent/file-ops/errors.h"

namespace vesk::file_ops {
namespace {

// The path with every link resolved, or the errno of the failure.
bool resolve(const std::filesystem::path& path, std::filesystem::path& out, int& err) {
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    err = errno;
    return false;
  }
  out = resolved.get();
  return true;
}

// Whole components are compared, so /srv/docs2 is not within /srv/docs, as a text prefix test
// would say; the root itself is.
bool within(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> canonicalize_root(const std::filesystem::path& root,
                                                const std::filesystem::path& target) {
  std::filesystem::path canonical;
  int err = 0;
  if (!resolve(root, canonical, err)) return file_ops::file_op_io("canonicalize root: " + std::string(std::strerror(err)));
  VESK_TRY(canonicalize_path(canonical, target));
  return canonical;
}

Result<void> canonicalize_path(const std::filesystem::path& canonical_root, const std::filesystem::path& path) {
  std::filesystem::path canonical;
  int err = 0;
  if (!resolve(path, canonical, err)) return file_ops::file_op_io("canonicalize path: " + std::string(std::strerror(err)));
  if (!within(canonical_root, canonical)) return file_ops::root_escape(canonical.string());
  return ok();
}

}  // namespace vesk::file_ops
