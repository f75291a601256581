#include "platform/data-protection/secret_bytes.h"

#include <sodium.h>

namespace vesk::data_protection {

void wipe_memory(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void wipe_string(std::string& text) noexcept {
  // capacity() excludes the terminator; the extra byte is always there.
  wipe_memory(text.data(), text.capacity() + 1);
  text.clear();
}

}  // namespace vesk::data_protection
