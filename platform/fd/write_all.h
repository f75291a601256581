#pragma once
// Writing a whole buffer to a descriptor, however many write(2) calls that
// takes.

#include <cstddef>

namespace vesk::platform::fd {

// Writes all `size` bytes at `data` to `fd`, retrying after interruptions.
// Returns 0, or the errno of the failing write (EIO when a write makes no
// progress).
int write_all(int fd, const void* data, std::size_t size);

}  // namespace vesk::platform::fd
