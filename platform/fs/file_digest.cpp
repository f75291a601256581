/*
 * Hashes in file order until a read returns nothing, and gives up on the first read error other
 * than an interruption.
 */
#include "platform/fs/file_digest.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/digest/digest.h"
#include "base/error/errno_text.h"

namespace vesk::platform::fs {

Result<std::string> sha256_of(int fd) {
  std::vector<char> piece(256 * 1024);
  Sha256 hash;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, piece.data(), piece.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return Error(DigestErrc::Read, errno_text(err)).with_detail(err);
    }
    if (n == 0) return hash.finish_hex();
    hash.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    // A short read moves on by what arrived: 100 bytes at 0 continue at 100.
    at += n;
  }
}

}  // namespace vesk::platform::fs
