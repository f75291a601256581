#pragma once
// Buffers for secret bytes: every allocation is overwritten with zeros before
// it is returned to the heap, including the old buffer a growing vector leaves
// behind, so a secret never lingers in freed memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk::data_protection {

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not
// elide.
void wipe_memory(void* data, std::size_t size) noexcept;

// Wipes the whole allocation of `text` (capacity, not just size, and the
// inline buffer of a short string) and leaves it empty.
void wipe_string(std::string& text) noexcept;

template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_memory(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace vesk::data_protection
