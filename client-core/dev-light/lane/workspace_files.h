#pragma once
// Reaching a file of a dev-light workspace by its relative path without ever
// leaving the workspace: no symbolic link is followed on the way or at the
// end, so a link planted after a walk cannot send a read (of a blob about to
// be uploaded) or a write (of a base file) somewhere else. Blocking; callers
// on the runtime hand these to the blocking pool.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest/digest.h"
#include "base/error/result.h"
#include "client-core/http/http_client.h"
#include "platform/fd/unique_fd.h"

namespace vesk::dev_light::lane {

enum class WorkspaceFileErrc { Open, Read };
constexpr std::string_view error_domain(WorkspaceFileErrc) { return "overlay_pusher::workspace_file"; }

// The "/"-separated components of a relative path, without the empty and "."
// ones, which a path join would drop as well.
std::vector<std::string> path_components(std::string_view relative);

// The workspace root, opened as a folder (it may itself be reached through
// links: it is configured, not found in the tree).
Result<platform::fd::UniqueFd> open_workspace_root(const std::filesystem::path& root);

// The regular file at `relative` below `root_fd`, opened for reading, with
// its metadata. A link, a folder or anything but a regular file is refused;
// a FIFO never blocks the open. The error's message is the system's short
// text.
Result<platform::fd::UniqueFd> open_workspace_file(int root_fd, std::string_view relative, struct stat& st);

// The SHA-256 (hex) of the regular file at `relative` below `root_fd`, read
// in pieces: a file costs one piece of memory whatever its size. Refusals
// and texts as open_workspace_file.
Result<std::string> hash_workspace_file(int root_fd, std::string_view relative);

// A workspace file streamed into a request body, hashed while it is read.
// The last piece is handed over only when everything read hashes to the
// expected content hash, so a file changed since it was measured never
// reaches the server whole; a shorter file ends the body early the same
// way. Memory: one piece, whatever the file's size.
class WorkspaceBlobSource final : public http::BodySource {
 public:
  // The file at `relative` below `root_fd` (as open_workspace_file), to be
  // sent as the content `sha256`. A file larger than `max_bytes` by now
  // (the walk reads none larger) is not what was measured: it is changed()
  // at once and nothing of it is read.
  static Result<std::unique_ptr<WorkspaceBlobSource>> open(
      int root_fd, std::string_view relative, std::string sha256,
      std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read(char* buffer, std::size_t room) override;
  bool rewind() override;

  // Whether what was read is not the expected content (changed since it was
  // measured); the body was then cut before its end.
  bool changed() const { return changed_; }

 private:
  WorkspaceBlobSource(platform::fd::UniqueFd fd, std::uint64_t size, std::string sha256)
      : fd_(std::move(fd)), size_(size), expected_(std::move(sha256)) {}

  platform::fd::UniqueFd fd_;
  std::uint64_t size_;
  std::string expected_;
  Sha256 hash_;
  std::uint64_t given_ = 0;
  bool changed_ = false;
};

}  // namespace vesk::dev_light::lane
