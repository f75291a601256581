/*
 * Loops over write(2) until a buffer is out; small pieces pile up in memory and take that same
 * loop at 256 KB, the remainder only when the caller flushes.
 */
#include "platform/fd/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace vesk::platform::fd {

int write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Retrying here could spin forever, as `size` would not shrink.
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int PieceWriter::add(std::string_view piece) {
  added_ += piece.size();
  if (error_number_ != 0) return error_number_;
  buffer_ += piece;
  return buffer_.size() >= kPiece ? flush() : 0;
}

int PieceWriter::flush() {
  if (error_number_ == 0 && !buffer_.empty()) error_number_ = write_all(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  return error_number_;
}

}  // namespace vesk::platform::fd
