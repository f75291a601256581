#pragma once
// Reaching a file of a dev-light workspace by its relative path without ever
// leaving the workspace: no symbolic link is followed on the way or at the
// end, so a link planted after a walk cannot send a read (of a blob about to
// be uploaded) or a write (of a base file) somewhere else. Blocking; callers
// on the runtime hand these to the blocking pool (an upload's body is read
// on the HTTP client's transfer thread).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest/digest.h"
#include "base/error/result.h"
#include "client-core/dev-light/snapshot/pieces.h"
#include "client-core/http/http_client.h"
#include "platform/fd/unique_fd.h"

namespace vesk::dev_light::lane {

enum class WorkspaceFileErrc { Open, Read };
constexpr std::string_view error_domain(WorkspaceFileErrc) { return "overlay_pusher::workspace_file"; }

// The "/"-separated components of a relative path, without the empty and "."
// ones, which a path join would drop as well.
std::vector<std::string> path_components(std::string_view relative);

// The regular file at `relative` below `root_fd`, opened for reading, with
// its metadata. A link, a folder or anything but a regular file is refused;
// a FIFO never blocks the open. The error's message is the system's short
// text.
Result<platform::fd::UniqueFd> open_workspace_file(int root_fd, std::string_view relative, struct stat& st);

// The SHA-256 (hex) of the regular file at `relative` below `root_fd`, read
// in pieces: a file costs one piece of memory whatever its size. Refusals
// and texts as open_workspace_file.
Result<std::string> hash_workspace_file(int root_fd, std::string_view relative);

// A workspace file streamed into a request body, piece by piece
// (snapshot::kUploadPieceBytes), each piece read whole and checked against
// what the walk read before any byte of it is handed over: a file changed
// since it was measured sends none of its changed bytes, and the body is
// cut before the first piece that differs. Memory: one piece, whatever the
// file's size.
class WorkspaceBlobSource final : public http::BodySource {
 public:
  // The file at `relative` below `root_fd` (as open_workspace_file), to be
  // sent as the content `sha256`: `pieces` as the walk noted them for a
  // content longer than one piece, nothing for a shorter one. Its first
  // piece is read and checked here, so a file changed there is changed()
  // before any request is made. A file no longer of the content's size, or
  // larger than `max_bytes` by now (the walk reads none larger), is
  // changed() at once and nothing of it is read.
  static Result<std::unique_ptr<WorkspaceBlobSource>> open(
      int root_fd, std::string_view relative, std::string sha256, std::optional<snapshot::ContentPieces> pieces,
      std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read(char* buffer, std::size_t room) override;
  bool rewind() override;

  // Whether what was read is not the expected content (changed since it was
  // measured); the body was then cut before the piece that differs.
  bool changed() const { return changed_; }

 private:
  WorkspaceBlobSource(platform::fd::UniqueFd fd, std::uint64_t size, std::string sha256,
                      std::vector<Sha256Digest> prefixes)
      : fd_(std::move(fd)), size_(size), expected_(std::move(sha256)), prefixes_(std::move(prefixes)) {}

  // Reads the next piece whole into piece_ and checks it; a piece that is
  // not the measured one is an error, and the source is changed(). After
  // any error the source is stopped: it hands over nothing more.
  Result<void> next_piece();

  platform::fd::UniqueFd fd_;
  std::uint64_t size_;
  std::string expected_;
  std::vector<Sha256Digest> prefixes_;  // the measured content up to each piece's end but the last
  Sha256 hash_;                         // of the pieces read so far
  std::vector<char> piece_;             // the piece being handed over, checked
  std::size_t handed_ = 0;              // bytes of piece_ handed over
  std::uint64_t read_ = 0;              // bytes of the file read into pieces
  bool changed_ = false;
  bool stopped_ = false;
};

}  // namespace vesk::dev_light::lane
