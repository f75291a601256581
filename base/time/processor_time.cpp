#include "base/time/processor_time.h"

#include <time.h>

namespace vesk {

std::chrono::nanoseconds process_processor_time() {
  timespec ts{};
  // With a valid clock id and pointer it cannot fail.
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace vesk
