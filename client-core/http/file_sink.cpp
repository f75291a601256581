/*
 * Writes a response body to a file with plain POSIX calls: create opens or empties the file, write
 * appends chunks, and finish flushes and closes it. Destroying the sink without finish still
 * closes the descriptor, but without the fsync and without reporting an error.
 */
#include "client-core/http/http_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>


namespace vesk::http {

Result<std::unique_ptr<FileSink>> FileSink::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error(HttpErrc::Body, "cannot create " + path.string() + ": " + std::strerror(errno));
  }
  return std::unique_ptr<FileSink>(new FileSink(fd, path));
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileSink::write(std::string_view chunk) {
  if (fd_ < 0) return Error(HttpErrc::Body, "cannot write " + path_.string() + ": already finished");
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(HttpErrc::Body, "cannot write " + path_.string() + ": " + std::strerror(errno));
    }
    // The kernel may take only part of a chunk: if 4 of 10 bytes went out, the loop goes round
    // again with the remaining 6.
    chunk.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return ok();
}

Result<void> FileSink::finish() {
  if (fd_ < 0) return ok();
  const int fd = fd_;
  // Cleared before the calls that can fail, so the destructor can't close the same descriptor
  // twice.
  fd_ = -1;
  if (::fsync(fd) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Error(HttpErrc::Body, "cannot flush " + path_.string() + ": " + std::strerror(err));
  }
  if (::close(fd) != 0) {
    return Error(HttpErrc::Body, "cannot close " + path_.string() + ": " + std::strerror(errno));
  }
  return ok();
}

}  // namespace vesk::http
