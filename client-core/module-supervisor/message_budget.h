#pragma once
// A module session's budget over everything the module writes on its
// standard output, counted in messages and in bytes: every line read,
// whatever message it holds (a `log`, a `health`, a proposal, a result, or
// no message at all), spends one message and its bytes (blank lines skipped
// before it included) before it is handled. The budget is two buckets: one
// of kMessageBurst messages, refilled by one every kMessageInterval (200 a
// second), and one of kByteBurst bytes, refilled by kBytesPerInterval every
// kByteInterval (1,000 KiB a second). A line may take the byte bucket below
// zero (it is read whole before its size is known); the debt is paid back
// before the next read. Once either bucket is empty the session stops
// reading until kMessagesPerResume messages and kBytesPerResume bytes are
// back: the module's output then waits in the pipe, and the full pipe holds
// the module up, not the agent. A module that writes as fast as the pipe
// takes costs the agent at most 200 handled messages and about 1 MiB of
// lines a second, whether its lines are short or 256 KiB long, and about
// ten wake-ups a second; an ordinary module (a health report now and then,
// a result per command, a few log lines) never sees the budget at all.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/time/clock.h"

namespace vesk::module_supervisor {

inline constexpr std::size_t kMessageBurst = 400;
inline constexpr std::chrono::milliseconds kMessageInterval{5};
inline constexpr std::size_t kMessagesPerResume = 20;
inline constexpr std::int64_t kByteBurst = std::int64_t{4} << 20;
inline constexpr std::int64_t kBytesPerInterval = 1024;
inline constexpr std::chrono::milliseconds kByteInterval{1};
inline constexpr std::int64_t kBytesPerResume = std::int64_t{128} << 10;

// One session's buckets; used from the session's strand only.
class MessageBudget {
 public:
  // Full at the start.
  explicit MessageBudget(const Clock& clock);

  // Zero when a message may be read now; else how long until
  // kMessagesPerResume messages and kBytesPerResume bytes may be.
  std::chrono::steady_clock::duration until_room();
  // Spends one message (nothing when that bucket is empty) and `bytes`, the
  // size of what was read for it.
  void spend(std::size_t bytes);

 private:
  // A bucket of at most `burst` units that earns `per_interval` of them for
  // every whole `interval`.
  class Bucket {
   public:
    Bucket(std::int64_t burst, std::int64_t per_interval, std::chrono::steady_clock::duration interval,
           std::chrono::steady_clock::time_point now)
        : burst_(burst), per_interval_(per_interval), interval_(interval), level_(burst), counted_(now) {}
    void refill(std::chrono::steady_clock::time_point now);
    // Zero while units are left; else how long from `now` (refilled) until
    // `resume` units are back.
    std::chrono::steady_clock::duration until(std::int64_t resume, std::chrono::steady_clock::time_point now) const;
    // Takes `units`; a bucket that allows no debt stops at zero.
    void take(std::int64_t units, bool debt);

   private:
    std::int64_t burst_;
    std::int64_t per_interval_;
    std::chrono::steady_clock::duration interval_;
    // Below zero after a take bigger than what was left, where debt is allowed.
    std::int64_t level_;
    // When the units in the bucket were last counted: units are added for
    // every whole interval since.
    std::chrono::steady_clock::time_point counted_;
  };

  const Clock& clock_;
  Bucket messages_;
  Bucket bytes_;
};

}  // namespace vesk::module_supervisor
