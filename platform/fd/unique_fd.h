#pragma once
// An owned file descriptor: closed when dropped or replaced, handed on by
// moving. -1 means none.

#include <utility>

namespace vesk::platform::fd {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Hands the descriptor over; this object no longer closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and returns 0 or the errno of close(2), where a delayed write
  // error can surface. Afterwards the object holds none.
  int close_checked();

 private:
  int fd_ = -1;
};

}  // namespace vesk::platform::fd
