/*
 * Counts heap bytes through the sanitizer's allocator hooks in process-wide atomics: an allocation
 * raises the total held and perhaps the peak, a free lowers the total. The constructor clears both
 * before it turns counting on, and the destructor only turns it off, leaving the hooks installed.
 */
#include "tests/support/heap_peak.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "tests/support/sanitizer_hooks.h"

namespace vesk::testing {
namespace {

std::atomic<bool> g_counting{false};
// Held since the start; below zero when blocks from before it are freed.
std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_highest{0};

#if defined(VESK_ADDRESS_SANITIZER)
void on_malloc(const volatile void* p, std::size_t) {
  if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  const auto size = static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
  // fetch_add gives the total before this block, so the size is added again to get the total with
  // it.
  const std::int64_t held = g_held.fetch_add(size) + size;
  std::int64_t highest = g_highest.load(std::memory_order_relaxed);
  // A failed exchange reloads `highest`, so the loop ends once this total is stored or another
  // thread's is at least as high.
  while (held > highest && !g_highest.compare_exchange_weak(highest, held)) {
  }
}

void on_free(const volatile void* p) {
  if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  g_held.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}

void install_hooks() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  if (!installed) throw std::runtime_error("heap peak: cannot install the allocator hook");
}
#else
void install_hooks() {}
#endif

// Keeps a negative total from turning into a huge unsigned number.
std::size_t positive(std::int64_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

}  // namespace

bool HeapPeak::available() {
#if defined(VESK_ADDRESS_SANITIZER)
  return true;
#else
  return false;
#endif
}

HeapPeak::HeapPeak() {
  install_hooks();
  g_held = 0;
  g_highest = 0;
  g_counting = true;
}

HeapPeak::~HeapPeak() { g_counting = false; }

std::size_t HeapPeak::now() const { return positive(g_held.load()); }

std::size_t HeapPeak::highest() const { return positive(g_highest.load()); }

}  // namespace vesk::testing
