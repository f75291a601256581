#pragma once
// The allocator hooks of AddressSanitizer, for the test helpers that watch
// every block the program takes or gives back. VESK_ADDRESS_SANITIZER is
// defined only in a build under it; elsewhere the hooks do not exist.

#include <cstddef>

// GCC names an AddressSanitizer build with __SANITIZE_ADDRESS__; clang 14
// answers only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VESK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(VESK_ADDRESS_SANITIZER)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif
