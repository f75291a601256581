#pragma once
// The peak resident memory of this process over a stretch of a test, for
// tests that send the agent oversized or compressed answers and must show
// what those cost in memory, not how long they took.
//
//   vesk::testing::ResidentPeak peak;  // starts counting here
//   ... the request ...
//   EXPECT_LT(peak.growth(), 32u << 20);
//
// It asks the kernel to reset the process's high-water mark to what is
// resident now, so the reading covers only what ran since; memory of every
// thread counts.

#include <cstdint>

namespace vesk::testing {

class ResidentPeak {
 public:
  // Whether the kernel lets this process reset its mark; without it a
  // reading would include every earlier peak.
  static bool supported();

  ResidentPeak();
  // Bytes by which the resident memory rose above its level at construction
  // at its highest since then.
  std::uint64_t growth() const;

 private:
  std::uint64_t baseline_ = 0;
};

}  // namespace vesk::testing
