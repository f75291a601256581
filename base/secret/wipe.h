#pragma once
// Zeroing memory that held a secret, in a way the compiler may not drop as a
// dead store.

#include <cstddef>
#include <string>

namespace vesk {

// Overwrites `size` bytes at `data` with zeros. A null or empty range is a
// no-op.
void wipe_memory(void* data, std::size_t size) noexcept;

// Wipes a std::string's whole buffer (its capacity, not only its length, and
// the inline buffer of a short string) and leaves it empty. The allocation
// itself is kept: it is freed, already zeroed, when the string goes.
void wipe_string(std::string& text) noexcept;

}  // namespace vesk
