#include "client-core/dev-light/lane/workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/fs/beneath.h"

namespace vesk::dev_light::lane {

std::vector<std::string> path_components(std::string_view relative) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    const std::string_view part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

Result<platform::fd::UniqueFd> open_workspace_root(const std::filesystem::path& root) {
  platform::fd::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error(WorkspaceFileErrc::Open, std::strerror(errno));
  return fd;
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

constexpr std::size_t kPieceBytes = 256 * 1024;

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
  std::vector<char> piece(kPieceBytes);
  Sha256 hash;
  while (true) {
    VESK_ASSIGN_OR_RETURN(std::size_t n, read_some(fd.get(), piece.data(), piece.size()));
    if (n == 0) return hash.finish_hex();
    hash.update(std::string_view(piece.data(), n));
  }
}

Result<std::unique_ptr<WorkspaceBlobSource>> WorkspaceBlobSource::open(int root_fd, std::string_view relative,
                                                                      std::string sha256, std::uint64_t max_bytes) {
  struct stat st {};
  VESK_ASSIGN_OR_RETURN(platform::fd::UniqueFd fd, open_workspace_file(root_fd, relative, st));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    std::unique_ptr<WorkspaceBlobSource> grown(new WorkspaceBlobSource(std::move(fd), 0, std::move(sha256)));
    grown->changed_ = true;
    return grown;
  }
  const bool empty = st.st_size == 0;
  const bool empty_expected = empty && sha256 == sha256_hex("");
  std::unique_ptr<WorkspaceBlobSource> source(
      new WorkspaceBlobSource(std::move(fd), static_cast<std::uint64_t>(st.st_size), std::move(sha256)));
  // An empty body has no last piece to hold back.
  source->changed_ = empty && !empty_expected;
  return source;
}

Result<std::size_t> WorkspaceBlobSource::read(char* buffer, std::size_t room) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, size_ - given_));
  if (want == 0) return std::size_t{0};
  VESK_ASSIGN_OR_RETURN(std::size_t n, read_some(fd_.get(), buffer, want));
  if (n == 0) {
    changed_ = true;
    return Error(WorkspaceFileErrc::Read, "the file became shorter while it was sent");
  }
  hash_.update(std::string_view(buffer, n));
  given_ += n;
  // The last piece goes only when all of it is the content asked for.
  if (given_ == size_ && hash_.finish_hex() != expected_) {
    changed_ = true;
    return Error(WorkspaceFileErrc::Read, "the file changed while it was sent");
  }
  return n;
}

bool WorkspaceBlobSource::rewind() {
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return false;
  hash_ = Sha256();
  given_ = 0;
  changed_ = false;
  return true;
}

}  // namespace vesk::dev_light::lane
