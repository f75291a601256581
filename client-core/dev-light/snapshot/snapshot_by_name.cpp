// The snapshot's walks of a folder named by its path, for tests and tools
// and for a caller that holds no descriptor of its root: the folder is
// opened by that name once, then walked by its descriptor. Every road of
// the agent that holds its root hands the walk the descriptor itself.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/error/errno_text.h"
#include "client-core/dev-light/snapshot/manifest_hash.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "platform/fd/unique_fd.h"

namespace vesk::dev_light::snapshot {
namespace {

Result<platform::fd::UniqueFd> open_root(const std::filesystem::path& root) {
  platform::fd::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    const int err = errno;
    return Error(SnapshotErrc::Walk, "readdir : " + errno_text(err)).with_detail(err);
  }
  return folder;
}

WorkspaceSnapshot unopened(const Error& error) {
  WorkspaceSnapshot out;
  out.manifest_hash = manifest_hash(out.files);
  out.error = error.message();
  return out;
}

}  // namespace

WorkspaceSnapshot snapshot_workspace(const std::filesystem::path& root, const base::PathLimits& limits) {
  Result<platform::fd::UniqueFd> folder = open_root(root);
  if (!folder.ok()) return unopened(folder.error());
  return snapshot_workspace(folder->get(), limits);
}

WorkspaceSnapshot snapshot_workspace_for_test(const std::filesystem::path& root,
                                              const std::function<void(const std::string&)>& after_read,
                                              const base::PathLimits& limits) {
  Result<platform::fd::UniqueFd> folder = open_root(root);
  if (!folder.ok()) return unopened(folder.error());
  return snapshot_workspace_for_test(folder->get(), after_read, limits);
}

Result<bool> measures_any_file(const std::filesystem::path& root, const base::PathLimits& limits) {
  Result<platform::fd::UniqueFd> folder = open_root(root);
  if (!folder.ok()) {
    const int* err = folder.error().detail<int>();
    if (err != nullptr && *err == ENOENT) return false;
    return std::move(folder).error();
  }
  return measures_any_file(folder->get(), limits);
}

}  // namespace vesk::dev_light::snapshot
