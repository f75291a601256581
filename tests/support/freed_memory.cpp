/*
 * Scans blocks for the given byte strings and word runs just before their memory goes back to the
 * allocator. Frees arrive through the sanitizer's hook or, without it, through the replaced
 * operator delete; both lead to on_free, which counts matches in process-wide atomics. start()
 * publishes the watch and joins the caller, while other threads join themselves. The patterns are
 * read without a lock, so they must be set before start(), and the watch must outlive any scan
 * still using it.
 */
#include "tests/support/freed_memory.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "tests/support/sanitizer_hooks.h"

namespace vesk::testing {
namespace {

// Null when no watch runs. The release store in start() makes the patterns visible to the acquire
// load in on_free.
std::atomic<const FreedMemoryWatch*> g_watch{nullptr};
std::atomic<std::size_t> g_hits{0};
// A fixed array, so that recording a hit allocates nothing in the middle of a free.
constexpr std::size_t kKeptSizes = 8;
std::array<std::atomic<std::size_t>, kKeptSizes> g_sizes{};
thread_local bool t_joined = false;

}  // namespace

// Reads the block as raw bytes: under AddressSanitizer the block is still
// allocated, but the scan must not trip over its own reads.
__attribute__((no_sanitize("address"))) bool freed_block_matches(const FreedMemoryWatch& w, const unsigned char* p,
                                                                 std::size_t n) {
  for (const std::string& needle : w.needles_) {
    // An empty needle would match at any place, and one longer than the block cannot lie in it.
    if (needle.empty() || needle.size() > n) continue;
    for (std::size_t i = 0; i + needle.size() <= n; ++i) {
      if (p[i] == static_cast<unsigned char>(needle[0]) && std::memcmp(p + i, needle.data(), needle.size()) == 0) {
        return true;
      }
    }
  }
  // Skipped when no run was set, or when there are fewer values than one run needs.
  if (w.run_ > 0 && w.words_.size() >= w.run_) {
    // Put together byte by byte, lowest first, so that the machine's byte order does not matter.
    auto word = [&](std::size_t at) {
      std::uint64_t v = 0;
      for (std::size_t b = 0; b < 8; ++b) v |= static_cast<std::uint64_t>(p[at + b]) << (8 * b);
      return v;
    };
    for (std::size_t at = 0; at + 8 <= n; at += 8) {
      const std::uint64_t first = word(at);
      // Any stretch of the values may match: with 5 values and a run of 3, k goes from 0 to 2.
      for (std::size_t k = 0; k + w.run_ <= w.words_.size(); ++k) {
        if (first != w.words_[k]) continue;
        for (std::size_t stride = 8; stride <= 64; stride += 8) {
          // The last word of the run must end inside the block: a run of 4 at stride 16 starts its
          // last word at + 48 and ends at + 56. Wider strides reach further still, so the loop
          // stops here.
          if (at + (w.run_ - 1) * stride + 8 > n) break;
          std::size_t j = 1;
          while (j < w.run_ && word(at + j * stride) == w.words_[k + j]) ++j;
          if (j == w.run_) return true;
        }
      }
    }
  }
  return false;
}

namespace {

// Neither this nor the scan allocates or frees, so a call from within a free does not lead back
// here.
void on_free(const void* p, std::size_t n) {
  if (p == nullptr || !t_joined) return;
  const FreedMemoryWatch* w = g_watch.load(std::memory_order_acquire);
  if (w == nullptr) return;
  if (freed_block_matches(*w, static_cast<const unsigned char*>(p), n)) {
    // fetch_add gives the count before this hit, so threads that hit at once get different slots.
    const std::size_t i = g_hits.fetch_add(1);
    if (i < kKeptSizes) g_sizes[i] = n;
  }
}

}  // namespace

#if !defined(VESK_ADDRESS_SANITIZER)
void on_free_for_operator_delete(const void* p, std::size_t n) { on_free(p, n); }
#endif

namespace {

#if defined(VESK_ADDRESS_SANITIZER)
void asan_free_hook(const volatile void* p) {
  // Checked before on_free does so again, so that the size is asked for only when the block will
  // be scanned.
  if (p == nullptr || !t_joined || g_watch.load(std::memory_order_acquire) == nullptr) return;
  on_free(const_cast<const void*>(p), __sanitizer_get_allocated_size(p));
}

void asan_malloc_hook(const volatile void*, std::size_t) {}

// The static keeps a second watch from installing the hooks again, which would count each free
// twice.
void install_hooks() {
  // Both hooks must be given; only frees matter here.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(asan_malloc_hook, asan_free_hook) != 0;
  if (!installed) throw std::runtime_error("freed memory watch: cannot install the allocator hook");
}
#else
void install_hooks() {}
#endif

}  // namespace

FreedMemoryWatch::~FreedMemoryWatch() {
  // Withdraws the pointer, so that later frees do not reach a destroyed watch.
  if (running_) stop();
}

void FreedMemoryWatch::look_for_bytes(std::string needle) { needles_.push_back(std::move(needle)); }

// A second call replaces the values, where look_for_bytes adds to its list.
void FreedMemoryWatch::look_for_words(std::vector<std::uint8_t> values, std::size_t run) {
  words_ = std::move(values);
  run_ = run;
}

void FreedMemoryWatch::start() {
  // First, since it may throw: the watch is then neither running nor published.
  install_hooks();
  g_hits = 0;
  for (auto& s : g_sizes) s = 0;
  running_ = true;
  g_watch.store(this, std::memory_order_release);
  t_joined = true;
}

void FreedMemoryWatch::join_this_thread() { t_joined = true; }
void FreedMemoryWatch::leave_this_thread() { t_joined = false; }

// Clears the flag of the calling thread only: a worker that joined and did not leave is counted
// again by the next watch. The counters stay, so the hits can be read after stopping.
void FreedMemoryWatch::stop() {
  t_joined = false;
  g_watch.store(nullptr, std::memory_order_release);
  running_ = false;
}

std::size_t FreedMemoryWatch::hits() const { return g_hits.load(); }

std::vector<std::size_t> FreedMemoryWatch::hit_sizes() const {
  std::vector<std::size_t> out;
  // The count may pass the sizes kept: 11 hits give 8 sizes.
  for (std::size_t i = 0; i < std::min(kKeptSizes, g_hits.load()); ++i) out.push_back(g_sizes[i]);
  return out;
}

}  // namespace vesk::testing

#if !defined(VESK_ADDRESS_SANITIZER)
// Without AddressSanitizer's allocator hook, the watch sees the frees that
// go through operator delete: every allocation of this test program is
// routed through malloc so its size can be asked for when it is freed.
void* operator new(std::size_t n) {
  // malloc(0) may return null, which would read as out of memory, so an empty request takes one
  // byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new(std::size_t n, std::align_val_t a) {
  const std::size_t align = static_cast<std::size_t>(a);
  // The size is rounded up to a multiple of the alignment: 100 bytes aligned to 64 become 128.
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  const std::size_t align = static_cast<std::size_t>(a);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
  return ::operator new(n, a, t);
}

namespace {
void release(void* p) noexcept {
  if (p == nullptr) return;
  // Before the free, while the contents can still be read. The usable size may exceed what was
  // asked for, so the scan covers the spare bytes at the end too.
  vesk::testing::on_free_for_operator_delete(p, ::malloc_usable_size(p));
  std::free(p);
}
}  // namespace

// All forms of delete end in release(): the operators above take their memory from malloc or
// aligned_alloc, and free() accepts both.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
#endif
