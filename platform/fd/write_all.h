#pragma once
// Writing a whole buffer to a descriptor, however many write(2) calls that
// takes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::platform::fd {

// Writes all `size` bytes at `data` to `fd`, retrying after interruptions.
// Returns 0, or the errno of the failing write (EIO when a write makes no
// progress).
int write_all(int fd, const void* data, std::size_t size);

// Pieces gathered into writes of a few hundred KB on their way to `fd`, so
// a file made of many small pieces takes few system calls and never its
// whole size in memory. The first failing write's errno is kept: every
// later piece is counted but dropped, and add and flush return it.
class PieceWriter {
 public:
  explicit PieceWriter(int fd) : fd_(fd) {}
  int add(std::string_view piece);
  int flush();
  // Every byte added, written or not.
  std::uint64_t added() const { return added_; }

 private:
  static constexpr std::size_t kPiece = 256 * 1024;
  int fd_;
  std::string buffer_;
  std::uint64_t added_ = 0;
  int error_number_ = 0;
};

}  // namespace vesk::platform::fd
