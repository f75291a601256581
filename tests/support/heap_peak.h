#pragma once
// The most heap a stretch of code held at once, as the address sanitizer's
// allocator counts it (every block, C and C++ alike, on every thread): a
// test that a load does not hold more than it keeps.
//
//   HeapPeak peak;                    // counts from here
//   auto state = load(...);
//   EXPECT_LT(peak.highest(), 2 * peak.now());
//
// Without the sanitizer there is no count: available() is false.

#include <cstddef>

namespace vesk::testing {

class HeapPeak {
 public:
  static bool available();

  // Starts counting from what is held now. One at a time.
  HeapPeak();
  ~HeapPeak();
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  // Bytes held now beyond what was held at the start (0 when fewer).
  std::size_t now() const;
  // The most held beyond the start at any moment since.
  std::size_t highest() const;
};

}  // namespace vesk::testing
