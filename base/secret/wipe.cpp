#include "base/secret/wipe.h"

#include <sodium.h>

namespace vesk {

void wipe_memory(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void wipe_string(std::string& text) noexcept {
  // Growing to the capacity never reallocates, and makes every byte a
  // shorter text left behind part of the range we may write.
  text.resize(text.capacity());
  wipe_memory(text.data(), text.size());
  text.clear();
}

}  // namespace vesk
