#include "base/runtime/memory.h"

#include <malloc.h>

#include <cstddef>

namespace vesk::runtime {

namespace {
// Below this much free memory held, trimming is not worth its walk.
constexpr std::size_t kHandBackFromBytes = 4 * 1024 * 1024;
}  // namespace

void hand_back_memory() {
  const struct mallinfo2 info = ::mallinfo2();
  // Under a sanitizer's allocator the counts are zero: it hands memory back
  // on its own.
  if (info.fordblks + info.fsmblks < kHandBackFromBytes && info.keepcost < kHandBackFromBytes) return;
  ::malloc_trim(0);
}

}  // namespace vesk::runtime
