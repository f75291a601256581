#pragma once
// What a push takes from the agent's runtime besides the lane itself: the
// blocking pool its walks and file work run on, and the sleeper its timers
// (the push task's quiet time, the build-job waiter's polls) sleep on. Both
// are the runtime's and outlive every push and every detached task.

#include <cstdint>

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
};

}  // namespace vesk::dev_light::lane
