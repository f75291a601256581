#include "client-core/dev-light/lane/workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "base/text/path_names.h"
#include "platform/fs/beneath.h"
#include "platform/fs/file_digest.h"

namespace vesk::dev_light::lane {

std::vector<std::string> path_components(std::string_view relative) {
  const std::vector<std::string_view> names = text::path_names(relative);
  return {names.begin(), names.end()};
}

Result<platform::fd::UniqueFd> open_workspace_file(int root_fd, std::string_view relative, struct stat& st) {
  const std::vector<std::string> parts = path_components(relative);
  if (parts.empty()) return Error(WorkspaceFileErrc::Open, std::strerror(EISDIR));
  auto opened = platform::fs::open_beneath(root_fd, parts, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened.ok()) return Error(WorkspaceFileErrc::Open, opened.error().message());
  if (::fstat(opened->get(), &st) != 0) return Error(WorkspaceFileErrc::Read, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Error(WorkspaceFileErrc::Read, std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return Error(WorkspaceFileErrc::Read, "not a regular file");
  return std::move(*opened);
}

namespace {

// Reads what is there up to `room` bytes; 0 only at the end of the file.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t room) {
  while (true) {
    const ssize_t n = ::read(fd, buffer, room);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error(WorkspaceFileErrc::Read, std::strerror(errno));
  }
}

}  // namespace

Result<std::string> hash_workspace_file(int root_fd, std::string_view relative) {
  struct stat st {};
  VESK_ASSIGN_OR_RETURN(platform::fd::UniqueFd fd, open_workspace_file(root_fd, relative, st));
  Result<std::string> digest = platform::fs::sha256_of(fd.get());
  if (!digest.ok()) return Error(WorkspaceFileErrc::Read, digest.error().message());
  return digest;
}

Result<std::unique_ptr<WorkspaceBlobSource>> WorkspaceBlobSource::open(int root_fd, std::string_view relative,
                                                                      std::string sha256,
                                                                      std::optional<snapshot::ContentPieces> pieces,
                                                                      std::uint64_t max_bytes) {
  struct stat st {};
  VESK_ASSIGN_OR_RETURN(platform::fd::UniqueFd fd, open_workspace_file(root_fd, relative, st));
  const auto now = static_cast<std::uint64_t>(st.st_size);
  // A content of one piece is as long as what its piece holds: read below.
  const std::uint64_t size = pieces ? pieces->size : std::min(now, snapshot::kUploadPieceBytes);
  std::unique_ptr<WorkspaceBlobSource> source(new WorkspaceBlobSource(
      std::move(fd), size, std::move(sha256), pieces ? std::move(pieces->prefixes) : std::vector<Sha256Digest>{}));
  if (now > max_bytes || (pieces ? now != pieces->size : now > snapshot::kUploadPieceBytes)) {
    source->size_ = 0;
    source->changed_ = source->stopped_ = true;
    return source;
  }
  Result<void> first = source->next_piece();
  if (!first.ok() && !source->changed_) return std::move(first).error();  // unreadable
  if (!first.ok()) return source;                                         // changed(): nothing goes
  // A one-piece content is what its piece held, however the file's size
  // moved since the query.
  if (source->prefixes_.empty()) source->size_ = source->piece_.size();
  return source;
}

Result<void> WorkspaceBlobSource::next_piece() {
  const bool one_piece = prefixes_.empty() && read_ == 0;
  const std::uint64_t want =
      one_piece ? snapshot::kUploadPieceBytes : std::min<std::uint64_t>(snapshot::kUploadPieceBytes, size_ - read_);
  piece_.resize(static_cast<std::size_t>(want));
  handed_ = 0;
  std::size_t filled = 0;
  while (filled < piece_.size()) {
    Result<std::size_t> n = read_some(fd_.get(), piece_.data() + filled, piece_.size() - filled);
    if (!n.ok()) {
      stopped_ = true;
      piece_.clear();
      return std::move(n).error();
    }
    if (*n == 0) break;
    filled += *n;
  }
  if (filled < piece_.size() && !one_piece) {
    changed_ = stopped_ = true;
    piece_.clear();
    return Error(WorkspaceFileErrc::Read, "the file became shorter while it was sent");
  }
  piece_.resize(filled);
  hash_.update(std::string_view(piece_.data(), piece_.size()));
  const std::size_t index = static_cast<std::size_t>(read_ / snapshot::kUploadPieceBytes);
  read_ += filled;
  // The piece goes only when everything up to its end is what was measured.
  const bool last = index >= prefixes_.size();
  if (last ? hash_.finish_hex() != expected_ : hash_.so_far() != prefixes_[index]) {
    changed_ = stopped_ = true;
    piece_.clear();
    return Error(WorkspaceFileErrc::Read, "the file changed while it was sent");
  }
  return ok();
}

Result<std::size_t> WorkspaceBlobSource::read(char* buffer, std::size_t room) {
  if (stopped_) {
    return Error(WorkspaceFileErrc::Read,
                 changed_ ? "the file changed while it was sent" : "the file could not be read");
  }
  if (handed_ == piece_.size()) {
    if (read_ == size_) return std::size_t{0};
    VESK_TRY(next_piece());
  }
  const std::size_t n = std::min(room, piece_.size() - handed_);
  std::copy_n(piece_.data() + handed_, n, buffer);
  handed_ += n;
  return n;
}

bool WorkspaceBlobSource::rewind() {
  if (stopped_ || ::lseek(fd_.get(), 0, SEEK_SET) != 0) return false;
  hash_ = Sha256();
  piece_.clear();
  handed_ = 0;
  read_ = 0;
  return true;
}

}  // namespace vesk::dev_light::lane
