#pragma once
// Random bytes from the system for secrets and nonces: getrandom(2), and
// /dev/urandom where that call is refused (an old kernel or a seccomp
// filter). Callers keep it behind a function they can replace in tests.

#include <cstdint>
#include <span>

namespace vesk {

// Fills `out` completely; false when no source delivered every byte.
bool system_random(std::span<std::uint8_t> out);

}  // namespace vesk
