#pragma once
// A bucket of units that a stream spends and time earns back: at most
// `burst` units, `per_interval` more for every whole `interval` that passes.
// What paces a peer's stream by what it costs the agent (lines, bytes,
// values parsed) keeps one of these per unit. Not thread-safe: its owner
// serialises the calls.

#include <chrono>
#include <cstdint>

namespace vesk {

class TokenBucket {
 public:
  // Full at `now`.
  TokenBucket(std::int64_t burst, std::int64_t per_interval, std::chrono::steady_clock::duration interval,
              std::chrono::steady_clock::time_point now)
      : burst_(burst), per_interval_(per_interval), interval_(interval), level_(burst), counted_(now) {}

  // Adds what the whole intervals since the last count earned, up to the
  // burst. A clock that went back earns nothing; counting starts again from
  // `now`.
  void refill(std::chrono::steady_clock::time_point now);
  // Zero while units are left; else how long from `now` (just refilled)
  // until `resume` units are back.
  std::chrono::steady_clock::duration until(std::int64_t resume, std::chrono::steady_clock::time_point now) const;
  // Takes `units`. With `debt` the level may go below zero (a cost learned
  // only after it was paid, such as a line's size once it is read), and the
  // debt is earned back before until() lets the next take through; without,
  // it stops at zero.
  void take(std::int64_t units, bool debt);

  std::int64_t level() const { return level_; }

 private:
  std::int64_t burst_;
  std::int64_t per_interval_;
  std::chrono::steady_clock::duration interval_;
  std::int64_t level_;
  // When the units in the bucket were last counted: units are added for
  // every whole interval since.
  std::chrono::steady_clock::time_point counted_;
};

}  // namespace vesk
