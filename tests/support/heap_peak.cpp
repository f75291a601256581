#include "tests/support/heap_peak.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>

// GCC names an AddressSanitizer build with __SANITIZE_ADDRESS__; clang 14
// answers only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VESK_HEAP_PEAK_COUNTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_HEAP_PEAK_COUNTS 1
#endif
#endif

#if defined(VESK_HEAP_PEAK_COUNTS)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace vesk::testing {
namespace {

std::atomic<bool> g_counting{false};
// Held since the start; below zero when blocks from before it are freed.
std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_highest{0};

#if defined(VESK_HEAP_PEAK_COUNTS)
void on_malloc(const volatile void* p, std::size_t) {
  if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  const auto size = static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
  const std::int64_t held = g_held.fetch_add(size) + size;
  std::int64_t highest = g_highest.load(std::memory_order_relaxed);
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

std::size_t positive(std::int64_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

}  // namespace

bool HeapPeak::available() {
#if defined(VESK_HEAP_PEAK_COUNTS)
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
