#pragma once
// Containers for secret bytes: every allocation is overwritten with zeros
// before it is returned to the heap, including the old buffer a growing
// vector leaves behind, so a secret never lingers in freed memory. Use a
// vector, not a string: a short string keeps its bytes inside the object,
// where no allocator sees them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/secret/wipe.h"

namespace vesk {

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

using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using WipedChars = std::vector<char, WipingAllocator<char>>;

}  // namespace vesk
