#pragma once
// Buffers for secret bytes, wiped before every release (see
// base/secret/wiping_allocator.h).

#include "base/secret/wiping_allocator.h"

namespace vesk::platform::data_protection {

template <typename T>
using WipingAllocator = vesk::WipingAllocator<T>;

using SecretBytes = vesk::WipedBytes;

}  // namespace vesk::platform::data_protection
