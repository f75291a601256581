#pragma once
// What a push takes from the agent's runtime besides the lane itself: the
// blocking pool its walks and file work run on, and the sleeper its timers
// (the push task's quiet time, the build-job waiter's polls) sleep on. Both
// are the runtime's and outlive every push and every detached task. And the
// settings read at start that bound what a push measures and writes.

#include <cstdint>

#include "client-core/dev-light/base/base_records.h"

namespace vesk::runtime {
class BlockingPool;
class Sleeper;
}

namespace vesk::dev_light::lane {

// Largest base blob taken while materialising a base into a workspace.
inline constexpr std::uint64_t kMaxBaseBlobBytes = 268'435'456;

struct PushEnv {
  runtime::BlockingPool& blocking;
  runtime::Sleeper& sleeper;
  // Tests lower it to show the cap without moving 256 MiB.
  std::uint64_t max_base_blob_bytes = kMaxBaseBlobBytes;
  // How deep and how long a workspace path may be: the walk goes no
  // further, and a base naming a path beyond them is refused.
  base::PathLimits path_limits{};
};

}  // namespace vesk::dev_light::lane
