#pragma once
// The pace the coding tool's output is read at, whoever starts the tool (a
// turn, the start-up check): each stream through a byte budget of its own,
// a burst of kOutputBurstBytes, then kOutputBytesPerInterval every
// kOutputInterval (512 KiB a second), reading resumed once
// kOutputBytesPerResume are back. A tool that writes faster than that
// blocks on its full pipe, so one that writes without end costs the agent a
// few percent of a core rather than all of it; a real tool writes far less.
// Every read is charged at least kOutputReadFloorBytes, however little it
// brought: a read costs the agent a wake-up and a few system calls whatever
// it brings, so a tool writing a byte at a time is read some 64 times a
// second past the burst (each read taking all that waits), not once per
// byte.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/runtime/read_charge.h"
#include "base/runtime/sleep.h"
#include "base/time/token_bucket.h"

namespace vesk::coding_agent {

inline constexpr std::int64_t kOutputBurstBytes = std::int64_t{8} << 20;
inline constexpr std::int64_t kOutputBytesPerInterval = 512;
inline constexpr std::chrono::milliseconds kOutputInterval{1};
inline constexpr std::int64_t kOutputBytesPerResume = std::int64_t{64} << 10;
inline constexpr std::int64_t kOutputReadFloorBytes = 8 * 1024;

// One stream's budget: before_read() before each read, charge() after it.
class OutputPace {
 public:
  explicit OutputPace(runtime::Sleeper& sleeper)
      : sleeper_(sleeper),
        budget_(kOutputBurstBytes, kOutputBytesPerInterval, kOutputInterval, sleeper.clock().steady_now()) {}

  // Waits until the budget allows a read, or until `stop` (when given) is
  // set: past that the stream is read as fast as it comes.
  boost::asio::awaitable<void> before_read(runtime::AsyncEvent* stop = nullptr) {
    auto pacing = runtime::until_budget(budget_, kOutputBytesPerResume, sleeper_, stop);
    co_await std::move(pacing);
  }
  void charge(std::size_t got) { runtime::charge_read(budget_, got, kOutputReadFloorBytes); }

 private:
  runtime::Sleeper& sleeper_;
  TokenBucket budget_;
};

}  // namespace vesk::coding_agent
